// Movement: bounds, walls, zones, the JSON move throttle, binary motion frames and the
// motion task, spawn placement.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

#include "hub_test_peer.h"

namespace velmora::hub {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Spells a frame as hex values. Taking ints avoids a cast on each byte above 0x7F, and zero bytes
// are kept, where a plain string literal would end at the first one.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Numbers in a frame are big-endian, high byte first: 17 becomes 00 11.
void PutU16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xFF));
}

// Same byte order over four bytes: 49601 becomes 00 00 C1 C1.
void PutU32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A relative entry takes 6 bytes: slot, dx and dy, in sixteenths of a map unit. The casts keep the
// two's complement bits, so -16 is written as FF F0.
std::string Rel(std::uint16_t slot, std::int16_t dx, std::int16_t dy) {
  std::string s;
  PutU16(s, slot);
  PutU16(s, static_cast<std::uint16_t>(dx));
  PutU16(s, static_cast<std::uint16_t>(dy));
  return s;
}

// An absolute entry takes 10 bytes: slot, x and y, the coordinates in sixteenths of a unit. The
// top bit of the slot marks the kind, so slot 2 is written as 80 02, and slots themselves have to
// stay below 0x8000.
std::string Abs(std::uint16_t slot, std::int32_t x, std::int32_t y) {
  std::string s;
  PutU16(s, static_cast<std::uint16_t>(slot | 0x8000));
  PutU32(s, static_cast<std::uint32_t>(x));
  PutU32(s, static_cast<std::uint32_t>(y));
  return s;
}

// One marker byte followed by the entries back to back. There is no entry count, so a reader has
// to find each boundary from the slot's top bit.
std::string Frame(std::initializer_list<std::string> entries) {
  std::string s(1, static_cast<char>(0xD1));
  for (const auto& e : entries) s += e;
  return s;
}

// The slots of the entries of a motion frame, checking the layout on the way.
std::vector<std::uint16_t> FrameSlots(const std::string& frame) {
  std::vector<std::uint16_t> slots;
  EXPECT_TRUE(IsMotionFrame(frame));
  std::size_t at = 1;
  while (at < frame.size()) {
    // Read as unsigned: where char is signed, a byte such as 0x80 would be sign-extended and spoil
    // the slot number.
    auto hi = static_cast<unsigned char>(frame[at]), lo = static_cast<unsigned char>(frame[at + 1]);
    std::uint16_t slot = static_cast<std::uint16_t>(hi << 8 | lo);
    // The top bit decides how far to step: 2 + 4 + 4 bytes for an absolute entry, 2 + 2 + 2 for a
    // relative one.
    std::size_t size = (slot & 0x8000) ? 10 : 6;
    EXPECT_LE(at + size, frame.size());
    slots.push_back(slot & 0x7FFF);
    at += size;
  }
  return slots;
}

// The move message as other clients receive it, with type first. The id doubles as the name
// because the joins in these tests set no name of their own. The correction sent to a mover has a
// different shape and is written out where it is tested.
std::string MoveJSON(const std::string& id, double x, double y, const std::string& zone, bool muted) {
  JsonWriter w;
  w.BeginObject()
      .Key("type").String("move")
      .Key("id").String(id)
      .Key("name").String(id)
      .Key("x").Number(x)
      .Key("y").Number(y)
      .Key("zone").String(zone)
      .Key("muted").Bool(muted)
      .EndObject();
  return w.Take();
}

// The default map is 5000 units wide so that a jump can pass the relative range, which ends at
// 32767 / 16, just under 2048 units.
struct MotionTest : ::testing::Test {
  HubFixture f;
  void SetUp() override { Install("m", PlainMap(5000, 5000)); }
  void Install(const std::string& id, const config::MapSpec& spec) { f.hub->UpdateRoom(id, &spec); }
  // With batch off the client is a legacy receiver: it gets JSON moves instead of binary frames.
  ClientPtr Join(const std::string& id, double x, double y, bool batch = true) {
    JoinSpec s;
    s.id = id;
    s.at = config::Point{x, y};
    s.batch = batch;
    return f.Join(s);
  }
  // Empties the whole queue and keeps only the motion frames. JSON messages taken with them are
  // lost, so a test that needs both has to take the queue itself.
  std::vector<std::string> Frames(const ClientPtr& c) { return MotionFrames(HubTestPeer::Out(c).Take()); }
};

// --- binary frames

TEST_F(MotionTest, RelativeEntriesAgainstTheJoinBase) {
  auto r = Join("u-r", 10, 10);
  auto p = Join("u-p", 100, 100);
  ASSERT_EQ(r->user.slot, 1);
  ASSERT_EQ(p->user.slot, 2);
  f.Drain({r, p});

  // 101.03125 * 16 = 1616.5 rounds away from zero to 1617: dx 17; 99 * 16 - 1600 = -16.
  f.hub->applyMove(p, true, 101.03125, 99);
  f.peer->FlushMotion(1);
  EXPECT_EQ(Frames(r), std::vector<std::string>{Bytes({0xD1, 0x00, 0x02, 0x00, 0x11, 0xFF, 0xF0})});
  // What r is assumed to know of p. The version records which state was last sent, and x and y are
  // the base that r's browser adds deltas to, so the two sides must agree on it.
  auto base = f.peer->Seen(r, p);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->version, 1u);
  EXPECT_EQ(base->x, 1600);  // a relative entry leaves the base where it was
  EXPECT_EQ(base->y, 1600);

  // The next delta is again against the join base, not against the previous entry.
  f.hub->applyMove(p, true, 102, 100);
  f.peer->FlushMotion(2);
  // 102 * 16 - 1600 = 32. Measured from the previous entry it would be 15.
  EXPECT_EQ(Frames(r), std::vector<std::string>{Frame({Rel(2, 32, 0)})});

  // Nothing new: no frame at all, not an empty one.
  f.peer->FlushMotion(3);
  EXPECT_TRUE(Frames(r).empty());
  // p itself never hears of r, which has not moved since joining.
  EXPECT_TRUE(Frames(p).empty());
}

TEST_F(MotionTest, FarJumpIsAbsoluteThenRelativeToTheNewBase) {
  auto r = Join("u-r", 10, 10);
  auto p = Join("u-p", 100, 100);
  f.Drain({r, p});

  // 3100.03125 * 16 = 49600.5 -> 49601 (0xC1C1); 0.96875 * 16 = 15.5 -> 16.
  f.hub->applyMove(p, true, 3100.03125, 0.96875);
  f.peer->FlushMotion(1);
  // dx would be 49601 - 1600 = 48001, beyond a signed 16-bit value, so the entry carries both
  // coordinates in full and becomes the new base.
  EXPECT_EQ(Frames(r), std::vector<std::string>{Bytes({0xD1, 0x80, 0x02, 0x00, 0x00, 0xC1, 0xC1, 0x00, 0x00, 0x00, 0x10})});
  auto base = f.peer->Seen(r, p);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->version, 1u);
  EXPECT_EQ(base->x, 49601);
  EXPECT_EQ(base->y, 16);

  f.hub->applyMove(p, true, 3101, 1);
  f.peer->FlushMotion(2);
  // 3101 * 16 = 49616, which is 15 more than the rounded base 49601; y is 16 in both.
  EXPECT_EQ(Frames(r), std::vector<std::string>{Frame({Rel(2, 15, 0)})});
}

// Each pair sits on either side of a signed 16-bit limit. 2147.9375 * 16 = 34367, and less 1600
// that is 32767, the last dx that fits; one sixteenth further needs an absolute entry. Downwards,
// 952 * 16 - 48000 = -32768 still fits. One axis out of range turns the whole entry absolute.
TEST(MotionFrame, RelativeRangeLimits) {
  struct Case {
    const char* name;
    double fromX, fromY, toX, toY;
    std::string want;  // the entry for slot 2
  } cases[] = {
      {"dx 32767", 100, 100, 2147.9375, 100, Rel(2, 32767, 0)},
      {"dx 32768", 100, 100, 2148, 100, Abs(2, 34368, 1600)},
      {"dy -32768", 100, 3000, 100, 952, Rel(2, 0, -32768)},
      {"dy -32769", 100, 3000, 100, 951.9375, Abs(2, 1600, 15231)},
  };
  for (const auto& c : cases) {
    // A new hub for each case, so that p gets slot 2 again and its base is the position it joined
    // at.
    HubFixture f;
    config::MapSpec map = PlainMap(5000, 5000);
    f.hub->UpdateRoom("m", &map);
    JoinSpec rs{.id = "u-r", .at = config::Point{10, 10}};
    JoinSpec ps{.id = "u-p", .at = config::Point{c.fromX, c.fromY}};
    auto r = f.Join(rs);
    auto p = f.Join(ps);
    f.hub->applyMove(p, true, c.toX, c.toY);
    f.peer->FlushMotion(1);
    EXPECT_EQ(MotionFrames(HubTestPeer::Out(r).Take()), std::vector<std::string>{Frame({c.want})}) << c.name;
  }
}

TEST_F(MotionTest, PeersThatNeverMovedOrDidNotChangeAreSkipped) {
  auto r = Join("u-r", 10, 10);
  auto still = Join("u-still", 20, 20);
  auto p = Join("u-p", 30, 30);
  auto legacy = Join("u-l", 40, 40, false);
  JoinSpec away{.id = "u-away", .mapID = "n", .at = config::Point{30, 30}};
  auto elsewhere = f.Join(away);
  f.Drain({r, still, p, legacy, elsewhere});
  // A move on another map: if maps were mixed, this would show up as a second entry in r's frame.
  f.hub->applyMove(elsewhere, true, 32, 30);
  f.hub->applyMove(p, true, 31, 30);
  // Tick 9 is r's full tick (9 + slot 1): every peer is considered.
  f.peer->FlushMotion(9);
  EXPECT_EQ(Frames(r), std::vector<std::string>{Frame({Rel(p->user.slot, 16, 0)})});
  // Again a full tick for r, yet p has not changed since the last frame, so being considered is
  // not enough to be sent.
  f.peer->FlushMotion(19);
  EXPECT_TRUE(Frames(r).empty());
  // This queue was not read after tick 9, so a single frame here covers both ticks.
  EXPECT_EQ(Frames(still), std::vector<std::string>{Frame({Rel(p->user.slot, 16, 0)})});
  // Legacy receivers never get frames; other maps have their own.
  f.peer->FlushMotion(29);
  EXPECT_TRUE(Frames(legacy).empty());
  EXPECT_TRUE(Frames(elsewhere).empty());
}

TEST_F(MotionTest, NearestThirtyTwoOnOrdinaryTicksAndAllOnTheFullTick) {
  auto r = Join("u-r", 1000, 1000);
  ASSERT_EQ(r->user.slot, 1);
  std::vector<ClientPtr> peers;
  // Peer i stands 10 * i units to the right of r, so its index is also its rank by distance and
  // the nearest 32 are peers 1 to 32.
  for (int i = 1; i <= 39; ++i) peers.push_back(Join("u-" + std::to_string(i), 1000 + 10 * i, 1000));
  for (int i = 1; i <= 39; ++i) f.hub->applyMove(peers[i - 1], true, 1000 + 10 * i, 1001);
  f.Drain({r});

  f.peer->FlushMotion(1);  // (1 + 1) % 10 != 0: an ordinary tick for r
  auto frames = Frames(r);
  ASSERT_EQ(frames.size(), 1u);
  std::set<std::uint16_t> got;
  for (auto s : FrameSlots(frames[0])) got.insert(s);
  std::set<std::uint16_t> nearest;
  for (int i = 1; i <= 32; ++i) nearest.insert(peers[i - 1]->user.slot);
  EXPECT_EQ(got, nearest);
  // The marker byte and 32 relative entries of 6 bytes: 193 bytes.
  EXPECT_EQ(frames[0].size(), 1u + 32 * 6);

  // Everyone moves again; otherwise the near 32 would be up to date and the full tick would carry
  // only the other seven.
  for (int i = 1; i <= 39; ++i) f.hub->applyMove(peers[i - 1], true, 1000 + 10 * i, 1002);
  f.peer->FlushMotion(9);  // (9 + 1) % 10 == 0: r's full tick
  frames = Frames(r);
  ASSERT_EQ(frames.size(), 1u);
  got.clear();
  for (auto s : FrameSlots(frames[0])) got.insert(s);
  EXPECT_EQ(got.size(), 39u);
  // The far peers had no base yet beyond the join one: still relative.
  EXPECT_EQ(frames[0].size(), 1u + 39 * 6);

  // Back on an ordinary tick a far peer's move waits for the next full tick.
  f.hub->applyMove(peers[38], true, 1390, 1003);
  f.hub->applyMove(peers[0], true, 1010, 1003);
  f.peer->FlushMotion(10);
  frames = Frames(r);
  ASSERT_EQ(frames.size(), 1u);
  // Both peers moved, but number 39 is outside the nearest 32, and tick 10 is an ordinary one for
  // r since (10 + 1) % 10 is 1.
  EXPECT_EQ(FrameSlots(frames[0]), std::vector<std::uint16_t>{peers[0]->user.slot});
  f.peer->FlushMotion(19);
  frames = Frames(r);
  ASSERT_EQ(frames.size(), 1u);
  // (19 + 1) % 10 is 0, so the delayed move goes out now. The near peer is missing because its
  // move was already sent on tick 10.
  EXPECT_EQ(FrameSlots(frames[0]), std::vector<std::uint16_t>{peers[38]->user.slot});
}

TEST_F(MotionTest, NearestTiesGoToTheLowerSlot) {
  auto r = Join("u-r", 1000, 1000);
  std::vector<ClientPtr> peers;
  // One peer more than the limit, all at the same spot, so distance cannot decide who is left out.
  for (int i = 1; i <= 33; ++i) peers.push_back(Join("u-" + std::to_string(i), 1100, 1000));
  for (auto& p : peers) f.hub->applyMove(p, true, 1100, 1000.5);
  f.Drain({r});
  f.peer->FlushMotion(1);
  auto frames = Frames(r);
  ASSERT_EQ(frames.size(), 1u);
  std::set<std::uint16_t> got;
  for (auto s : FrameSlots(frames[0])) got.insert(s);
  EXPECT_EQ(got.size(), 32u);
  // Slots were handed out in join order here, so the last to join has the highest one.
  EXPECT_FALSE(got.contains(peers.back()->user.slot));  // the highest slot is left out
}

TEST_F(MotionTest, HalfFullReceiverIsSkippedAndTheTailKeptUp) {
  auto r = Join("u-r", 10, 10);
  auto other = Join("u-o", 20, 10);
  auto p = Join("u-p", 30, 10);
  f.Drain({r, other, p});
  // From half full on a receiver is passed over, which leaves the rest of its queue to other
  // messages. Skipping must not close the connection.
  HubTestPeer::Out(r).padding = kSendQueueCapacity / 2;

  f.hub->applyMove(p, true, 31, 10);
  f.tasks->FirePeriodic();  // tail 12 -> 11, then raised again for the skipped receiver
  EXPECT_TRUE(Frames(r).empty());
  EXPECT_EQ(HubTestPeer::Out(r).connectionCloses, 0);
  EXPECT_EQ(Frames(other).size(), 1u);  // others are served on time
  // The tail is the number of ticks the task goes on flushing. Without raising it again, a
  // receiver that stays busy could miss the last position for good once the tail ran out.
  EXPECT_EQ(f.peer->MotionTail(), 12);

  // One below half is enough to be served. The late frame carries the same delta the first would
  // have: (31 - 30) * 16 = 16.
  HubTestPeer::Out(r).padding = kSendQueueCapacity / 2 - 1;
  f.tasks->FirePeriodic();
  EXPECT_EQ(Frames(r), std::vector<std::string>{Frame({Rel(p->user.slot, 16, 0)})});
  EXPECT_EQ(f.peer->MotionTail(), 11);
}

TEST_F(MotionTest, MotionTaskRunsTwelveTicksAfterTheLastMove) {
  auto r = Join("u-r", 10, 10);
  auto p = Join("u-p", 30, 10);
  // One motion task, started at the first join, every 100 ms.
  EXPECT_EQ(f.tasks->ArmedPeriodic(), std::vector<std::chrono::nanoseconds>{milliseconds(100)});
  f.Drain({r, p});

  // Idle: the task ticks but flushes nothing.
  f.tasks->FirePeriodic();
  EXPECT_EQ(f.peer->MotionTail(), 0);

  f.hub->applyMove(p, true, 31, 10);
  EXPECT_TRUE(f.peer->MotionDirty());
  // A position change that does not mark the hub dirty is only seen while the tail runs.
  auto sneak = [&] { f.peer->Edit([&] { ++p->version; }); };
  for (int tick = 1; tick <= 12; ++tick) {
    // On the first tick the real move is still waiting to be sent; later ticks need a new change
    // to have something to show.
    if (tick > 1) sneak();
    f.tasks->FirePeriodic();
    EXPECT_EQ(Frames(r).size(), 1u) << "tick " << tick;
    // The first tick picks up the dirty mark, sets the tail to 12 and uses one, leaving 11; the
    // twelfth leaves 0.
    EXPECT_EQ(f.peer->MotionTail(), 12 - tick);
  }
  // The thirteenth tick finds the tail at 0, so this change goes unnoticed.
  sneak();
  f.tasks->FirePeriodic();
  EXPECT_TRUE(Frames(r).empty());
  EXPECT_FALSE(f.peer->MotionDirty());

  f.hub->Close();
  EXPECT_TRUE(f.tasks->ArmedPeriodic().empty());
}

TEST_F(MotionTest, LeavingPeerIsForgottenByEveryReceiver) {
  auto r = Join("u-r", 10, 10);
  auto p = Join("u-p", 30, 10);
  f.hub->applyMove(p, true, 31, 10);
  f.peer->FlushMotion(1);
  // Makes sure r holds something about p, both a base and a near entry, before checking that the
  // leave removes them.
  ASSERT_TRUE(f.peer->Seen(r, p));
  ASSERT_EQ(f.peer->NearCount(r), 1u);
  f.hub->removeClient(p);
  EXPECT_FALSE(f.peer->Seen(r, p));
  EXPECT_EQ(f.peer->NearCount(r), 0u);
  EXPECT_EQ(OfType(HubTestPeer::Out(r).Take(), "leave"), std::vector<std::string>{R"({"type":"leave","id":"u-p"})"});

  // The next client takes over the freed motion index but none of the old bases: in
  // another map nobody here has a base for it, in this map only the one from its join.
  config::MapSpec other = PlainMap(400, 400);
  f.hub->UpdateRoom("other", &other);
  auto q = f.Join({.id = "u-q", .mapID = "other", .at = config::Point{50, 50}});
  // Only a client that really gets the same index can expose a base left behind by its
  // predecessor. The removed client object is still held here, so its index can be compared.
  EXPECT_EQ(q->motionIndex, p->motionIndex);
  EXPECT_FALSE(f.peer->Seen(r, q));
  f.hub->removeClient(q);
  auto s = Join("u-s", 200, 10);
  EXPECT_EQ(s->motionIndex, p->motionIndex);
  auto base = f.peer->Seen(r, s);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->x, 200 * 16);
  // Version 0 marks the join state, so the first move, version 1, counts as news.
  EXPECT_EQ(base->version, 0u);
  f.hub->applyMove(s, true, 201, 10);
  f.peer->FlushMotion(2);
  auto frames = Frames(r);
  ASSERT_EQ(frames.size(), 1u);
  // One relative entry: slot, dx = 16, dy = 0.
  EXPECT_EQ(frames[0].size(), 7u);
  // Skips the marker and the two slot bytes. The explicit length is needed because the expected
  // bytes contain zeros.
  EXPECT_EQ(frames[0].substr(3), std::string("\x00\x10\x00\x00", 4));
}

// --- JSON moves and the throttle

TEST_F(MotionTest, LegacyReceiversGetOneMovePerIntervalAndTheLastOfABurst) {
  EXPECT_EQ(f.peer->MoveInterval(), std::chrono::nanoseconds(66'666'666));
  // A long interval keeps the test independent of how fast it runs.
  f.peer->SetMoveInterval(hours(1));
  auto legacy = Join("u-l", 10, 10, false);
  auto batch = Join("u-b", 20, 10);
  auto mover = Join("u-m", 100, 100);
  f.Drain({legacy, batch, mover});

  // Nothing was sent for this mover within the interval, so its first move goes out directly. The
  // next two fall inside the interval and are held back.
  f.hub->applyMove(mover, true, 110, 100);
  EXPECT_EQ(HubTestPeer::Out(legacy).Take(), std::vector<std::string>{MoveJSON("u-m", 110, 100, "", true)});
  f.hub->applyMove(mover, true, 120, 100);
  f.hub->applyMove(mover, true, 130, 100);
  EXPECT_TRUE(HubTestPeer::Out(legacy).Take().empty());
  auto armed = f.tasks->ArmedOnce();
  ASSERT_EQ(armed.size(), 1u);  // one flush timer for the whole burst
  // The timer waits only for what is left of the interval since the last send, so never longer
  // than the interval itself.
  EXPECT_GT(armed[0], std::chrono::nanoseconds(0));
  EXPECT_LE(armed[0], std::chrono::nanoseconds(hours(1)));

  EXPECT_EQ(f.tasks->FireOnce(), 1);
  // Only the newest position is sent; 120 was overtaken by 130 while waiting.
  EXPECT_EQ(HubTestPeer::Out(legacy).Take(), std::vector<std::string>{MoveJSON("u-m", 130, 100, "", true)});
  // Batch clients learn of plain moves through motion frames, so JSON here would tell them twice.
  EXPECT_TRUE(OfType(HubTestPeer::Out(batch).Take(), "move").empty());
  EXPECT_TRUE(HubTestPeer::Out(mover).Take().empty());

  // The flush counts as a send: the next move waits again.
  f.hub->applyMove(mover, true, 140, 100);
  EXPECT_TRUE(HubTestPeer::Out(legacy).Take().empty());
  // The new move waits behind a timer of its own, which gives the removal below something to
  // cancel.
  ASSERT_EQ(f.tasks->ArmedOnce().size(), 1u);
  // Leaving stops the timer: the pending position is not sent after the leave.
  f.hub->removeClient(mover);
  EXPECT_TRUE(f.tasks->ArmedOnce().empty());
  EXPECT_EQ(f.tasks->FireOnce(), 0);
  EXPECT_EQ(HubTestPeer::Out(legacy).Take(), std::vector<std::string>{R"({"type":"leave","id":"u-m"})"});
}

TEST_F(MotionTest, OnlyBatchClientsMeansNoJSONForPlainMoves) {
  auto a = Join("u-a", 10, 10);
  auto b = Join("u-b", 20, 10);
  f.Drain({a, b});
  f.hub->applyMove(a, true, 15, 10);
  EXPECT_TRUE(HubTestPeer::Out(b).Take().empty());
  // With no legacy receiver on the map there is nobody to flush for, so no timer is armed either.
  EXPECT_TRUE(f.tasks->ArmedOnce().empty());
  f.peer->FlushMotion(1);
  EXPECT_EQ(Frames(b).size(), 1u);
}

TEST_F(MotionTest, Clamping) {
  config::MapSpec odd = PlainMap(1200, 800);
  // Gives one map an impossible width while its height stays normal, to show that each axis is
  // clamped on its own.
  odd.Width = -5;
  Install("small", PlainMap(1200, 800));
  Install("negative", odd);
  struct Case {
    const char* name;
    const char* map;
    double x, y, wantX, wantY;
  } cases[] = {
      {"below zero and beyond the height", "small", -5, 9999, 0, 800},
      {"beyond the width, above zero", "small", 1300, -1, 1200, 0},
      {"inside stays", "small", 600.25, 400.5, 600.25, 400.5},
      {"map not loaded uses 1200 x 800", "gone", 5000, 5000, 1200, 800},
      {"negative width clamps to 0", "negative", 300, 300, 0, 300},
  };
  int n = 0;
  for (const auto& c : cases) {
    JoinSpec s{.id = "u-" + std::to_string(++n), .mapID = c.map, .at = config::Point{10, 10}};
    auto cl = f.Join(s);
    f.hub->applyMove(cl, true, c.x, c.y);
    EXPECT_EQ(cl->user.x, c.wantX) << c.name;
    EXPECT_EQ(cl->user.y, c.wantY) << c.name;
    // A clamped move is still an accepted one and raises the version, unlike the refused moves in
    // the next test.
    EXPECT_EQ(cl->version, 1u) << c.name;
  }
}

TEST_F(MotionTest, BadMovesAreIgnored) {
  auto m = Join("u-m", 10, 10);
  // A bad field spoils the whole message: x and y are not applied when only the muted value has
  // the wrong type. The number 1e400 is valid JSON syntax but does not fit a double.
  const std::string bad[] = {
      R"({"type":"move","x":"5","y":5})",
      R"({"type":"move","x":5,"y":1e400})",
      R"({"type":"move","x":5,"y":5,"muted":"no"})",
      R"(not json)",
      R"([1,2])",
  };
  for (const auto& b : bad) {
    f.hub->handleMove(m, b);
    EXPECT_EQ(m->version, 0u) << b;
  }
  // Not a number and infinity cannot be written in JSON, so they are passed in directly to test
  // the check in the move itself.
  f.hub->applyMove(m, true, std::nan(""), 5);
  f.hub->applyMove(m, true, 5, INFINITY);
  EXPECT_EQ(m->version, 0u);
  EXPECT_EQ(m->user.x, 10);

  // The zone comes from the map and the position, not from the client. This map has no zones, so
  // the claimed one is dropped.
  f.hub->handleMove(m, R"({"type":"move","x":42.5,"y":7,"zone":"ignored","muted":true})");
  EXPECT_EQ(m->version, 1u);
  EXPECT_EQ(m->user.x, 42.5);
  EXPECT_EQ(m->user.zone, "");
}

TEST_F(MotionTest, BinaryMoves) {
  // Frames from a client have a type byte and a muted byte, then two 16-bit deltas for 0xD2 (6
  // bytes) or two 32-bit positions for 0xD3 (10 bytes), in sixteenths of a unit. 0x0640 is 1600,
  // that is 100 units.
  auto m = Join("u-m", 10, 10);
  // Relative before any absolute frame: ignored.
  f.hub->handleBinaryMove(m, Bytes({0xD2, 0, 0x00, 0x10, 0x00, 0x10}));
  EXPECT_EQ(m->version, 0u);
  // Absolute (100, 100), unmuted.
  f.hub->handleBinaryMove(m, Bytes({0xD3, 0, 0, 0, 0x06, 0x40, 0, 0, 0x06, 0x40}));
  EXPECT_EQ(m->user.x, 100);
  EXPECT_EQ(m->user.y, 100);
  EXPECT_FALSE(m->user.muted);
  // Relative dx 16, dy -16, muted by any non-zero byte.
  f.hub->handleBinaryMove(m, Bytes({0xD2, 7, 0x00, 0x10, 0xFF, 0xF0}));
  EXPECT_EQ(m->user.x, 101);
  EXPECT_EQ(m->user.y, 99);
  EXPECT_TRUE(m->user.muted);
  // Again against the absolute base, not the last position.
  f.hub->handleBinaryMove(m, Bytes({0xD2, 1, 0x00, 0x20, 0x00, 0x00}));
  // 0x20 is 32 sixteenths, so 100 + 2 = 102. Counted from the last position it would be 103.
  EXPECT_EQ(m->user.x, 102);
  EXPECT_EQ(m->user.y, 100);
  const std::uint64_t version = m->version;
  // Too short, one byte too long, one byte short of an absolute frame, the type that only
  // receivers get, and empty. The length has to match exactly; none of these may touch the state.
  for (const auto& frame : {Bytes({0xD2}), Bytes({0xD2, 0, 0, 0x10, 0, 0x10, 0}), Bytes({0xD3, 0, 0, 0, 0, 0x10, 0, 0, 0}),
                            Bytes({0xD1, 0, 0, 0x10, 0, 0x10}), std::string()}) {
    f.hub->handleBinaryMove(m, frame);
  }
  EXPECT_EQ(m->version, version);
}

TEST_F(MotionTest, WallRefusalKeepsThePositionAndCorrectsTheMover) {
  config::MapSpec map = PlainMap(1200, 800);
  map.Zones = {
      RectZone("exhibit", config::kZoneIframe, 300, 300, 200, 200),
      RectZone("wall", config::kZoneWall, 500, 0, 50, 800),
  };
  Install("walled", map);
  JoinSpec ms{.id = "u-m", .mapID = "walled", .at = config::Point{400, 400}};
  JoinSpec os{.id = "u-o", .mapID = "walled", .at = config::Point{100, 100}};
  auto m = f.Join(ms);
  auto o = f.Join(os);
  ASSERT_EQ(m->user.zone, "exhibit");
  f.Drain({m, o});

  // The target lies behind the wall, which spans x 500 to 550 over the full height of the map, so
  // the path matters and not just the end point.
  f.hub->applyMove(m, false, 600, 400);
  EXPECT_EQ(HubTestPeer::Out(m).Take(),
            std::vector<std::string>{R"({"id":"u-m","muted":false,"type":"move","x":400,"y":400,"zone":"exhibit"})"});
  EXPECT_EQ(m->user.x, 400);
  EXPECT_EQ(m->user.y, 400);
  // Position and mute are judged separately: the step is refused, the unmute carried by the same
  // message is kept.
  EXPECT_FALSE(m->user.muted);
  // The mute change still goes out at once.
  EXPECT_EQ(HubTestPeer::Out(o).Take(), std::vector<std::string>{MoveJSON("u-m", 400, 400, "exhibit", false)});

  // A move ending inside the wall is refused too.
  f.hub->applyMove(m, false, 520, 400);
  EXPECT_EQ(HubTestPeer::Out(m).Take().size(), 1u);
  EXPECT_EQ(m->user.x, 400);
}

TEST_F(MotionTest, ZoneChangesGoToEveryoneAtOnce) {
  config::MapSpec map = PlainMap(1200, 800);
  map.Zones = {
      RectZone("hall", config::kZoneIframe, 0, 0, 600, 600),
      RectZone("table", config::kZoneDiscussion, 100, 100, 100, 100),
      RectZone("booth", config::kZoneIframe, 800, 100, 100, 100),
  };
  Install("zones", map);
  // The long interval holds back plain JSON moves, so what gets through during the steps is there
  // because of a zone change.
  f.peer->SetMoveInterval(hours(1));
  JoinSpec ms{.id = "u-m", .mapID = "zones", .at = config::Point{700, 150}};
  JoinSpec bs{.id = "u-b", .mapID = "zones", .at = config::Point{1000, 700}};
  JoinSpec ls{.id = "u-l", .mapID = "zones", .at = config::Point{1100, 700}, .batch = false};
  auto m = f.Join(ms);
  auto b = f.Join(bs);
  auto l = f.Join(ls);
  f.Drain({m, b, l});

  // Each step starts where the one before it ended, so the order matters. The table lies inside
  // the hall but comes after it in the list: the displayed zone stays hall, yet stepping on or off
  // the table changes the discussion zone and has to be announced.
  struct Step {
    const char* name;
    double x, y;
    const char* zone;
    bool immediate;
  } steps[] = {
      {"into a zone", 850, 150, "booth", true},
      {"within the zone", 860, 150, "booth", false},
      {"into another zone", 50, 50, "hall", true},
      {"onto a table under the same display zone", 150, 150, "hall", true},
      {"across the table", 160, 160, "hall", false},
      {"off the table, still in the hall", 300, 300, "hall", true},
  };
  for (const auto& s : steps) {
    f.hub->applyMove(m, true, s.x, s.y);
    EXPECT_EQ(m->user.zone, s.zone) << s.name;
    auto toBatch = OfType(HubTestPeer::Out(b).Take(), "move");
    if (s.immediate) {
      EXPECT_EQ(toBatch, std::vector<std::string>{MoveJSON("u-m", s.x, s.y, s.zone, true)}) << s.name;
    } else {
      EXPECT_TRUE(toBatch.empty()) << s.name;
    }
    // The mover gets no echo of an accepted move; it only hears back when a move is refused.
    EXPECT_TRUE(HubTestPeer::Out(m).Take().empty()) << s.name;
    HubTestPeer::Out(l).Take();
  }
}

TEST_F(MotionTest, MuteLockedClientStaysMuted) {
  auto m = Join("u-m", 10, 10);
  auto b = Join("u-b", 20, 10);
  // Sets the lock directly, without the messages and the account record that the administrator's
  // path brings.
  f.peer->Edit([&] { m->user.muteLocked = true; });
  f.Drain({m, b});
  f.hub->handleMove(m, R"({"type":"move","x":12,"y":10,"muted":false})");
  EXPECT_TRUE(m->user.muted);
  EXPECT_EQ(m->user.x, 12);
  // The refused unmute must not count as the start of speaking, while the position from the same
  // message is taken.
  EXPECT_EQ(m->voiceOrder, 0u);
  EXPECT_TRUE(HubTestPeer::Out(b).Take().empty());  // nothing changed but the position
}

// --- spawn points

TEST(Spawn, FirstAtTheInteriorPointThenTheFirstFreeSpiralPoint) {
  HubFixture f;
  config::MapSpec map = PlainMap(1200, 800);
  // Interior (190, 200). Spiral points for the second client (n = 1): i = 1..3 are closer
  // than 32 to the first, i = 4 (x 220.375) lies outside the zone, i = 5 is the answer.
  map.Zones = {RectZone("entry", config::kZoneSpawn, 160, 160, 60, 80)};
  f.hub->UpdateRoom("m", &map);
  auto first = f.Join({.id = "u-1"});
  EXPECT_EQ(first->user.x, 190);
  EXPECT_EQ(first->user.y, 200);
  // A client on another map at the spot does not count.
  f.Join({.id = "u-x", .mapID = "elsewhere", .at = config::Point{179.55, 238.87}});
  auto second = f.Join({.id = "u-2"});
  // The angle factor is n + i = 1 + 5, and the radius 18 * sqrt(5) is about 40.2, the first beyond
  // 32 that also stays inside the zone.
  const double angle = 6 * 2.399963, radius = 18 * std::sqrt(5.0);
  EXPECT_DOUBLE_EQ(second->user.x, 190 + radius * std::cos(angle));
  EXPECT_DOUBLE_EQ(second->user.y, 200 + radius * std::sin(angle));
  EXPECT_GE(std::hypot(second->user.x - 190, second->user.y - 200), 32);
}

TEST(Spawn, SpawnZonesTakenInTurnAndTheFallback) {
  HubFixture f;
  config::MapSpec map = PlainMap(1200, 800);
  // A zone too small for two clients 32 apart.
  map.Zones = {RectZone("a", config::kZoneSpawn, 100, 100, 20, 20), RectZone("b", config::kZoneSpawn, 500, 500, 20, 20)};
  f.hub->UpdateRoom("m", &map);
  auto p1 = f.Join({.id = "u-1"});  // n = 0: zone a
  auto p2 = f.Join({.id = "u-2"});  // n = 1: zone b
  auto p3 = f.Join({.id = "u-3"});  // n = 2: zone a is full, zone b too: interior of zone n % 2 = a
  EXPECT_EQ(std::make_pair(p1->user.x, p1->user.y), std::make_pair(110.0, 110.0));
  EXPECT_EQ(std::make_pair(p2->user.x, p2->user.y), std::make_pair(510.0, 510.0));
  EXPECT_EQ(std::make_pair(p3->user.x, p3->user.y), std::make_pair(110.0, 110.0));
}

// The spawn is pulled to at least 20 units from the edges: 5 becomes 20, and 1500 becomes 1200 -
// 20 = 1180. On a map 30 wide both limits cannot hold, and the lower one wins with 20. If the
// pulled point falls in a wall, the spawn is used as it was given.
TEST(Spawn, BasePointWithoutSpawnZones) {
  struct Case {
    const char* name;
    double width, height;
    config::Point spawn;
    bool wallAt20;
    config::Point want;
  } cases[] = {
      {"spawn near the corner", 1200, 800, {5, 5}, false, {20, 20}},
      {"base point in a wall", 1200, 800, {5, 5}, true, {5, 5}},
      {"beyond the right edge", 1200, 800, {1500, 300}, false, {1180, 300}},
      {"map narrower than 40", 30, 800, {15, 300}, false, {20, 300}},
      {"plain spawn", 1200, 800, {600, 400}, false, {600, 400}},
  };
  for (const auto& c : cases) {
    HubFixture f;
    config::MapSpec map = PlainMap(c.width, c.height);
    map.Spawn = c.spawn;
    if (c.wallAt20) map.Zones = {RectZone("w", config::kZoneWall, 15, 15, 10, 10)};
    f.hub->UpdateRoom("m", &map);
    // Only asks for the point; nobody joins, so no occupied spot affects the result.
    EXPECT_EQ(f.peer->PickSpawn("m"), c.want) << c.name;
  }
}

// Once the base point is taken, a newcomer gets a point on a ring at angle k * pi / 4, where k
// counts the clients of the whole hub. The division by 8 drops the remainder, so eight clients
// share a ring before the radius grows by 36. There is one try only: if that point is in a wall,
// the result is the base point, occupied or not.
TEST(Spawn, RingAroundAnOccupiedBasePoint) {
  struct Case {
    const char* name;
    config::Point spawn;
    int elsewhere;  // clients on another map (counted in k)
    bool wall;      // a wall over the ring point
    config::Point want;
  } cases[] = {
      // k = 1: angle pi/4, radius 36: (600 + 25.46, 400 + 25.46) rounded.
      {"k 1", {600, 400}, 0, false, {625, 425}},
      // k = 2: angle pi/2.
      {"k 2", {600, 400}, 1, false, {600, 436}},
      // k = 9: angle 9 pi/4, radius 36 * (8 / 8 + 1) = 72.
      {"k 9", {600, 400}, 8, false, {651, 451}},
      // k = 8: angle 2 pi, radius 36 * (7 / 8 + 1) = 36.
      {"k 8", {600, 400}, 7, false, {636, 400}},
      {"clamped to width - 20", {1180, 400}, 0, false, {1180, 425}},
      {"ring point in a wall", {600, 400}, 0, true, {600, 400}},
  };
  for (const auto& c : cases) {
    HubFixture f;
    config::MapSpec map = PlainMap(1200, 800);
    map.Spawn = c.spawn;
    if (c.wall) map.Zones = {RectZone("w", config::kZoneWall, 620, 420, 10, 10)};
    f.hub->UpdateRoom("m", &map);
    // These join first so that k is already raised when the point is picked: k is their number
    // plus the one client on the map.
    for (int i = 0; i < c.elsewhere; ++i) f.Join({.id = "u-e" + std::to_string(i), .mapID = "other"});
    auto first = f.Join({.id = "u-1"});
    // The ring is used only when the base point is occupied, so the case means nothing unless the
    // first client stands there.
    ASSERT_EQ(first->user.x, c.spawn.X) << c.name;
    EXPECT_EQ(f.peer->PickSpawn("m"), c.want) << c.name;
  }
}

TEST(Spawn, BasePointIsFreeAtEighteenUnits) {
  HubFixture f;
  config::MapSpec map = PlainMap(1200, 800);
  f.hub->UpdateRoom("m", &map);
  // Exactly 18 units away still counts as free; the second client, at 17.9, blocks the point.
  f.Join({.id = "u-1", .at = config::Point{618, 400}});
  EXPECT_EQ(f.peer->PickSpawn("m"), (config::Point{600, 400}));
  f.Join({.id = "u-2", .at = config::Point{600, 417.9}});
  EXPECT_NE(f.peer->PickSpawn("m"), (config::Point{600, 400}));
}

TEST(Spawn, MapNotLoaded) {
  HubFixture f;
  // A missing map is treated as 1200 x 800 with its spawn in the middle, and the ring works there
  // as well: with one client it gives the same point as the k = 1 case above.
  EXPECT_EQ(f.peer->PickSpawn("gone"), (config::Point{600, 400}));
  f.Join({.id = "u-1", .mapID = "gone"});
  EXPECT_EQ(f.peer->PickSpawn("gone"), (config::Point{625, 425}));
}

// The order of the list decides, not size or nesting. The point (60, 60) lies in all four zones:
// spawn and wall are passed over and the discussion zone comes before the iframe. At (400, 400)
// only the spawn zone is left, which gives no zone, as does a missing map.
TEST(DetectZone, FirstNonSpawnNonWallZone) {
  config::MapSpec map = PlainMap(1200, 800);
  map.Zones = {
      RectZone("s", config::kZoneSpawn, 0, 0, 500, 500),
      RectZone("w", config::kZoneWall, 0, 0, 100, 100),
      RectZone("talk", config::kZoneDiscussion, 50, 50, 200, 200),
      RectZone("show", config::kZoneIframe, 0, 0, 300, 300),
  };
  EXPECT_EQ(HubTestPeer::DetectZone(&map, 60, 60), "talk");
  EXPECT_EQ(HubTestPeer::DetectZone(&map, 20, 20), "show");
  EXPECT_EQ(HubTestPeer::DetectZone(&map, 400, 400), "");
  EXPECT_EQ(HubTestPeer::DetectZone(nullptr, 60, 60), "");
}

}  // namespace
}  // namespace velmora::hub
