// Movement through the real server: JSON moves and their throttle for legacy browsers,
// bounds and walls, immediate zone changes, and the binary frames of batch browsers byte
// for byte.
#include <gtest/gtest.h>

#include "room_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

std::string moveJSON(double x, double y, bool muted = true) {
  return R"({"type":"move","x":)" + boost::json::serialize(boost::json::value(x)) + R"(,"y":)" +
         boost::json::serialize(boost::json::value(y)) + R"(,"muted":)" + (muted ? "true" : "false") + "}";
}

class RoomMotionTest : public ::testing::Test {
 protected:
  RoomMotionTest() : s({}, layOpenMap) {}
  Joined join(const std::string& name, bool batch) { return joinMap(s, name, kOpenMapID, {.batch = batch}); }
  RoomServer s;
};

TEST_F(RoomMotionTest, LegacyMovesAreThrottledAndTheLastPositionArrives) {
  Joined mover = join("走る人", true);
  Joined legacy = join("古い端末", false);
  Joined batch = join("新しい端末", true);
  const int n = 30;
  auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= n; ++i) mover.ws->SendText(moveJSON(600 + i, 500));
  auto sendTime = std::chrono::steady_clock::now() - start;
  const double last = 600 + n;
  auto seen = readThrough(*legacy.ws, [&](const WsMessage& m) {
    return isType("move", mover.id)(m) && num(parseObject(m.data).at("x")) == last;
  });
  auto moves = ofType(seen, "move", mover.id);
  // One broadcast at once, then at most one per 66.7 ms while the burst lasts, then the last.
  auto bound = 2 + static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::microseconds>(sendTime).count() / 66'666);
  EXPECT_LE(moves.size(), bound) << "burst sent in " << std::chrono::duration_cast<std::chrono::milliseconds>(sendTime).count()
                                 << " ms";
  EXPECT_LT(moves.size(), static_cast<std::size_t>(n));
  double previous = 600;
  for (const auto& m : moves) {
    EXPECT_EQ(keysOf(boost::json::serialize(m)),
              (std::vector<std::string>{"type", "id", "name", "x", "y", "zone", "muted"}));
    EXPECT_GT(num(m.at("x")), previous);
    previous = num(m.at("x"));
    EXPECT_EQ(num(m.at("y")), 500);
    EXPECT_EQ(str(m.at("name")), "走る人");
    EXPECT_TRUE(m.at("muted").as_bool());
  }
  // Batch browsers get no JSON for plain moves, only position frames.
  auto batchSeen = readThrough(*batch.ws, [&](const WsMessage& m) {
    if (!m.binary) return false;
    for (const auto& e : motionEntries(m.data))
      if (e.slot == mover.slot && !e.absolute && e.x == wire(last) - wire(mover.x)) return true;
    return false;
  });
  EXPECT_TRUE(ofType(batchSeen, "move", mover.id).empty());
  // The mover is not told about its own moves.
  EXPECT_TRUE(ofType(mark(mover, {&mover})[0], "move").empty());
}

TEST_F(RoomMotionTest, PositionsAreClampedIntoTheMap) {
  Joined mover = join("走る人", false);
  Joined legacy = join("古い端末", false);
  Joined batch = join("新しい端末", true);
  // (-5, 9999) ends in the corner (0, 1000), which lies in the stage: a zone change reaches
  // everybody at once, batch browsers included.
  mover.ws->SendText(moveJSON(-5, 9999));
  for (Joined* r : {&legacy, &batch}) {
    auto move = parseObject(readThrough(*r->ws, isType("move", mover.id)).back().data);
    EXPECT_EQ(num(move.at("x")), 0);
    EXPECT_EQ(num(move.at("y")), 1000);
    EXPECT_EQ(str(move.at("zone")), "stage");
  }
  // Huge numbers clamp the same way.
  mover.ws->SendText(moveJSON(1e300, 1e300));
  auto far = parseObject(readThrough(*batch.ws, isType("move", mover.id)).back().data);
  EXPECT_EQ(num(far.at("x")), 4000);
  EXPECT_EQ(num(far.at("y")), 1000);
  EXPECT_EQ(str(far.at("zone")), "");
}

TEST_F(RoomMotionTest, WallsRefuseMovesAndTheMoverIsCorrected) {
  Joined mover = join("走る人", true);
  Joined batch = join("新しい端末", true);
  struct Case {
    const char* name;
    double x, y;
  } cases[] = {
      {"into the wall", 1020, 100},
      {"through the wall", 1100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mover.ws->SendText(moveJSON(c.x, c.y, true));
    auto raw = readThrough(*mover.ws, isType("move")).back().data;
    EXPECT_EQ(keysOf(raw), (std::vector<std::string>{"id", "muted", "type", "x", "y", "zone"}));
    auto fix = parseObject(raw);
    EXPECT_EQ(str(fix.at("id")), mover.id);
    EXPECT_EQ(num(fix.at("x")), mover.x);
    EXPECT_EQ(num(fix.at("y")), mover.y);
    EXPECT_EQ(str(fix.at("zone")), "");
    EXPECT_TRUE(fix.at("muted").as_bool());
  }
  // The position stayed where it was: a step to the side is a small relative entry.
  mover.ws->SendText(moveJSON(mover.x + 2, mover.y));
  MotionEntry e = nextEntryFor(*batch.ws, mover.slot);
  EXPECT_EQ(e, (MotionEntry{mover.slot, false, wire(mover.x + 2) - wire(mover.x), 0}));
}

TEST_F(RoomMotionTest, BinaryFramesBetweenBatchBrowsers) {
  Joined receiver = join("受け手", true);
  Joined mover = join("動く人", true);
  // The receiver's base for the mover is the position of the "join" message.
  auto joinNote = parseObject(readThrough(*receiver.ws, isType("join", mover.id)).back().data);
  ASSERT_EQ(num(joinNote.at("x")), mover.x);
  const std::int32_t baseX = wire(mover.x), baseY = wire(mover.y);

  auto frameFor = [&](std::initializer_list<MotionEntry> entries) {
    std::string f(1, static_cast<char>(0xD1));
    for (const auto& e : entries) {
      if (e.absolute) {
        putBE(f, static_cast<std::uint32_t>(e.slot) | 0x8000, 2);
        putBE(f, static_cast<std::uint32_t>(e.x), 4);
        putBE(f, static_cast<std::uint32_t>(e.y), 4);
      } else {
        putBE(f, static_cast<std::uint32_t>(e.slot), 2);
        putBE(f, static_cast<std::uint16_t>(e.x), 2);
        putBE(f, static_cast<std::uint16_t>(e.y), 2);
      }
    }
    return f;
  };
  auto nextFrame = [&] {
    return readThrough(*receiver.ws, [](const WsMessage& m) { return m.binary; }).back().data;
  };

  // Absolute input (700, 450.5): a relative entry against the join position.
  mover.ws->SendBinary(absoluteFrame(true, 700 * 16, 450 * 16 + 8));
  EXPECT_EQ(nextFrame(), frameFor({{mover.slot, false, 700 * 16 - baseX, 450 * 16 + 8 - baseY}}));
  // Relative input (+1, -1) from the last absolute input: still against the join position.
  mover.ws->SendBinary(relativeFrame(true, 16, -16));
  EXPECT_EQ(nextFrame(), frameFor({{mover.slot, false, 701 * 16 - baseX, 449 * 16 + 8 - baseY}}));
  // A far jump no longer fits 16 bits: an absolute entry, which becomes the new base.
  mover.ws->SendBinary(absoluteFrame(true, 3500 * 16, 450 * 16));
  EXPECT_EQ(nextFrame(), frameFor({{mover.slot, true, 3500 * 16, 450 * 16}}));
  mover.ws->SendBinary(relativeFrame(true, 32, -48));
  EXPECT_EQ(nextFrame(), frameFor({{mover.slot, false, 32, -48}}));
  // The mover itself is never in its own frames.
  Joined third = join("三人目", true);
  third.ws->SendBinary(absoluteFrame(true, 3600 * 16, 800 * 16));
  auto own = readThrough(*mover.ws, [&](const WsMessage& m) {
    if (!m.binary) return false;
    for (const auto& e : motionEntries(m.data))
      if (e.slot == third.slot) return true;
    return false;
  });
  for (const auto& m : own)
    if (m.binary)
      for (const auto& e : motionEntries(m.data)) EXPECT_NE(e.slot, mover.slot);
}

TEST_F(RoomMotionTest, IgnoredBinaryFrames) {
  Joined mover = join("動く人", true);
  Joined legacy = join("古い端末", false);
  Joined legacyMover = join("古い動く人", false);
  std::string absolute = absoluteFrame(true, 650 * 16, 450 * 16);
  std::vector<std::string> ignored = {
      relativeFrame(true, 160, 160),  // before any absolute frame
      absolute.substr(0, 9),
      absolute + '\0',
      relativeFrame(true, 1, 1).substr(0, 5),
      std::string(1, static_cast<char>(0xD3)),
      std::string(),
      std::string(10, static_cast<char>(0xD4)),
      std::string(6, static_cast<char>(0xD1)),
  };
  for (const auto& f : ignored) mover.ws->SendBinary(f);
  // Binary frames from a browser that did not ask for them are not moves either.
  legacyMover.ws->SendBinary(absolute);
  auto seen = mark(mover, {&legacy})[0];
  auto seenLegacy = mark(legacyMover, {&legacy})[0];
  EXPECT_TRUE(ofType(seen, "move").empty());
  EXPECT_TRUE(ofType(seenLegacy, "move").empty());

  // The first real absolute frame moves the browser exactly there.
  mover.ws->SendBinary(absolute);
  auto move = parseObject(readThrough(*legacy.ws, isType("move", mover.id)).back().data);
  EXPECT_EQ(num(move.at("x")), 650);
  EXPECT_EQ(num(move.at("y")), 450);
  // After it, frames of the wrong length still change nothing; a good relative one does.
  std::this_thread::sleep_for(100ms);  // past the legacy throttle, so a move would go out at once
  mover.ws->SendBinary(relativeFrame(true, 16, 16) + "x");
  mover.ws->SendBinary(absolute.substr(0, 6));
  EXPECT_TRUE(ofType(mark(mover, {&legacy})[0], "move").empty());
  mover.ws->SendBinary(relativeFrame(true, 16, 16));
  move = parseObject(readThrough(*legacy.ws, isType("move", mover.id)).back().data);
  EXPECT_EQ(num(move.at("x")), 651);
  EXPECT_EQ(num(move.at("y")), 451);
}

TEST_F(RoomMotionTest, ZoneAndMuteChangesReachEveryoneAtOnce) {
  Joined mover = join("動く人", true);
  Joined batch = join("新しい端末", true);
  Joined legacy = join("古い端末", false);
  struct Case {
    const char* name;
    double x, y;
    bool muted;
    const char* zone;
  } cases[] = {
      {"into the discussion corner", 1600, 500, true, "huddle"},
      {"unmuted in place", 1600, 500, false, "huddle"},
      {"out again", 1400, 500, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mover.ws->SendText(moveJSON(c.x, c.y, c.muted));
    for (Joined* r : {&batch, &legacy}) {
      auto m = parseObject(readThrough(*r->ws, isType("move", mover.id)).back().data);
      EXPECT_EQ(num(m.at("x")), c.x);
      EXPECT_EQ(str(m.at("zone")), c.zone);
      EXPECT_EQ(m.at("muted").as_bool(), c.muted);
    }
  }
}

TEST_F(RoomMotionTest, OtherMapsSeeNothing) {
  Joined mover = join("動く人", true);
  Joined same = join("同じマップ", true);
  Joined other = joinMap(s, "別のマップ", "01-round", {.batch = true});
  Joined otherLegacy = joinMap(s, "別のマップの古い端末", "01-round", {.batch = false});
  mover.ws->SendBinary(absoluteFrame(true, 650 * 16, 450 * 16));
  nextEntryFor(*same.ws, mover.slot);
  mover.ws->SendText(moveJSON(1600, 500));  // into the discussion corner: a zone change
  readThrough(*same.ws, isType("move", mover.id));
  mover.ws->SendText(R"({"type":"chat","text":"内緒"})");
  readThrough(*same.ws, isType("activity", mover.id));  // outside the corner: only the activity
  mover.ws->Close();
  readThrough(*same.ws, isType("leave", mover.id));
  for (Joined* r : {&other, &otherLegacy}) {
    SCOPED_TRACE(r->name);
    auto seen = mark(*r, {r})[0];
    for (const auto& m : seen) {
      if (m.binary) {
        for (const auto& e : motionEntries(m.data)) EXPECT_NE(e.slot, mover.slot);
        continue;
      }
      EXPECT_EQ(m.data.find(mover.id), std::string::npos) << m.data;
    }
  }
}

}  // namespace
}  // namespace velmora::testing
