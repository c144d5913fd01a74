// Speaker and podium limits: the newest speakers are muted again, with a message.
#include <gtest/gtest.h>

#include "hub_test_peer.h"

namespace velmora::hub {
namespace {

// Tests compare these texts byte for byte with what the hub queued, so key order, spacing and the
// false "locked" value are all part of the expectation.
const std::string kFloorFull =
    R"({"locked":false,"message":"この範囲の発話枠が満員です。空いてからマイクをオンにしてください","type":"force_mute"})";
const std::string kPodiumFull =
    R"({"locked":false,"message":"演台の発話枠が満員です。空いてからマイクをオンにしてください","type":"force_mute"})";

// Starts from the default configuration so that the two limits are the sole difference from an
// ordinary hub.
config::Config Limits(int speakers, int podium) {
  config::Config c = config::Default();
  c.Server.SpeakerLimit = speakers;
  c.Server.PodiumLimit = podium;
  return c;
}

// The "move" that tells the others a speaker was muted: the full participant record.
std::string MutedRecord(const ClientPtr& c) {
  // Works on a copy, so building the expectation leaves the client as it is. The position and the
  // other fields are read at the time of the call, so call it before the client moves again.
  User u = c->user;
  u.muted = true;
  JsonWriter w;
  w.BeginObject().Key("type").String("move");
  u.WriteMembers(w);
  w.EndObject();
  return w.Take();
}

// Two floor places and one podium place. cfg must stay declared before f: members are built in
// declaration order, and f is given the address of cfg.
struct SpeakerTest : ::testing::Test {
  config::Config cfg = Limits(2, 1);
  HubFixture f{&cfg};

  void Install(const std::string& id, const config::MapSpec& map) { f.hub->UpdateRoom(id, &map); }
  void SetUp() override {
    config::MapSpec map = PlainMap(3000, 3000, 150);
    // The stage covers 2500 to 2700 on both axes, far beyond the 150 radius of the floor speakers
    // placed near (100, 100).
    map.Zones = {RectZone("stage", config::kZoneAnnouncement, 2500, 2500, 200, 200)};
    Install("m", map);
  }
  ClientPtr Join(const std::string& id, double x, double y, const std::string& mapID = "m") {
    return f.Join({.id = id, .mapID = mapID, .at = config::Point{x, y}});
  }
  // Sends a move to the place where the client already stands, so nothing but the microphone state
  // changes.
  void Talk(const ClientPtr& c) { f.hub->applyMove(c, false, c->user.x, c->user.y); }
  void Silence(const ClientPtr& c) { f.hub->applyMove(c, true, c->user.x, c->user.y); }
  // Taking empties the queue: a second call returns just what was queued since the first one.
  // Several tests rely on this to tell an old refusal from a new one.
  static std::vector<std::string> Taken(const ClientPtr& c) { return HubTestPeer::Out(c).Take(); }
};

TEST_F(SpeakerTest, ThirdSpeakerInRangeIsMutedAndTold) {
  auto p1 = Join("u-1", 100, 100), p2 = Join("u-2", 110, 100), p3 = Join("u-3", 120, 100);
  Talk(p1);
  Talk(p2);
  // Throws away the messages from joining and from the first two unmutes, so that the exact
  // comparison of p3's queue below sees the refusal alone.
  f.Drain({p1, p2, p3});
  Talk(p3);
  EXPECT_FALSE(p1->user.muted);
  EXPECT_FALSE(p2->user.muted);
  EXPECT_TRUE(p3->user.muted);
  // The refusal mutes without locking, which is why p3 can simply try again further down.
  EXPECT_FALSE(p3->user.muteLocked);
  // P3 hears only the refusal.
  EXPECT_EQ(Taken(p3), std::vector<std::string>{kFloorFull});
  for (const auto& other : {p1, p2}) {
    auto moves = OfType(Taken(other), "move");
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves[0], MutedRecord(p3));
    // Covers all the move records, not just the first: the others must not be told, even briefly,
    // that p3 was unmuted.
    for (const auto& m : TextMessages(moves)) EXPECT_EQ(m.at("muted"), true);
  }

  // P1 mutes; P3 unmutes again and now talks next to P2, with a newer number.
  Silence(p1);
  // With p1 silent, p2 holds one of the two places and p3 takes the other. The unmute gives p3 a
  // higher voiceOrder than p2, and that order decides who counts as newest.
  Talk(p3);
  EXPECT_FALSE(p2->user.muted);
  EXPECT_FALSE(p3->user.muted);
  EXPECT_GT(p3->voiceOrder, p2->voiceOrder);
  EXPECT_TRUE(OfType(Taken(p3), "force_mute").empty());
  // P1 comes back last and is the one refused.
  Talk(p1);
  // p1 was the first to speak in this test, but muting gave that rank up. On its return it is the
  // newest of three and loses to p2 and p3.
  EXPECT_TRUE(p1->user.muted);
  // Filtered by type because p1's queue also holds the move records of p3's second unmute.
  EXPECT_EQ(OfType(Taken(p1), "force_mute"), std::vector<std::string>{kFloorFull});
}

TEST_F(SpeakerTest, SpeakerBetweenTwoOthersIsRefused) {
  config::MapSpec wide = PlainMap(3000, 3000, 600);
  Install("wide", wide);
  // With a radius of 600, p1 and p2 are 1000 apart and do not hear each other, while p3 stands 500
  // from both. Three voices meet at p3's place alone; at p1 or p2 there would be two, which the
  // limit allows. The count therefore has to be made at the place of a listener, here p3 itself.
  auto p1 = Join("u-1", 100, 100, "wide"), p2 = Join("u-2", 1100, 100, "wide"), p3 = Join("u-3", 600, 100, "wide");
  Talk(p1);
  Talk(p2);
  ASSERT_FALSE(p1->user.muted);
  ASSERT_FALSE(p2->user.muted);
  f.Drain({p1, p2, p3});
  Talk(p3);  // hears both itself
  EXPECT_TRUE(p3->user.muted);
  EXPECT_EQ(Taken(p3), std::vector<std::string>{kFloorFull});
}

TEST_F(SpeakerTest, ListenerWalkingIntoRangeMutesTheNewestSpeaker) {
  // Three speakers 200 apart (out of each other's range); their centre is 115.5 from each.
  struct Case {
    const char* name;
    // The three orders are rotations, so every speaker is the newest in exactly one case. This
    // shows that neither the id nor the join order picks the one to mute.
    int order[3];  // who unmutes first, second, third (0-based)
  } cases[] = {{"1 2 3", {0, 1, 2}}, {"3 1 2", {2, 0, 1}}, {"2 3 1", {1, 2, 0}}};
  for (const auto& c : cases) {
    // A fresh hub for each case keeps mutes and speaking order from carrying over. cfg2 is
    // declared first because g holds on to its address.
    config::Config cfg2 = Limits(2, 1);
    HubFixture g{&cfg2};
    config::MapSpec map = PlainMap(3000, 3000, 150);
    g.hub->UpdateRoom("m", &map);
    std::vector<ClientPtr> p = {
        g.Join({.id = "u-1", .at = config::Point{100, 300}}),
        g.Join({.id = "u-2", .at = config::Point{300, 300}}),
        g.Join({.id = "u-3", .at = config::Point{200, 126.8}}),
    };
    auto listener = g.Join({.id = "u-l", .at = config::Point{1000, 1000}});
    for (int i : c.order) g.hub->applyMove(p[i], false, p[i]->user.x, p[i]->user.y);
    for (const auto& s : p) ASSERT_FALSE(s->user.muted) << c.name;
    g.Drain({p[0], p[1], p[2], listener});

    // The listener stays muted and adds no voice, yet its arrival creates a place where three
    // voices are heard. The newest speaker pays for it, although that speaker did nothing.
    g.hub->applyMove(listener, true, 200, 242.3);
    const int newest = c.order[2];
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(p[i]->user.muted, i == newest) << c.name << " speaker " << i + 1;
      EXPECT_EQ(OfType(HubTestPeer::Out(p[i]).Take(), "force_mute").size(), i == newest ? 1u : 0u) << c.name;
    }
    auto moves = OfType(HubTestPeer::Out(listener).Take(), "move");
    // The comparison is with the whole list: the listener gets one record for the muted speaker
    // and no echo of its own move.
    EXPECT_EQ(moves, std::vector<std::string>{MutedRecord(p[newest])}) << c.name;
  }
}

TEST_F(SpeakerTest, PodiumTakesOneSpeaker) {
  auto s1 = Join("u-s1", 2550, 2550), s2 = Join("u-s2", 2650, 2650);
  auto floor1 = Join("u-f1", 100, 100), floor2 = Join("u-f2", 110, 100);
  // Fills both floor places before anybody speaks on the stage. A stage voice carries across the
  // whole map, so if it were counted with the floor voices, s1 would be the third one and be
  // muted.
  Talk(floor1);
  Talk(floor2);
  Talk(s1);
  EXPECT_FALSE(s1->user.muted);
  f.Drain({s1, s2, floor1, floor2});
  Talk(s2);
  EXPECT_TRUE(s2->user.muted);
  EXPECT_EQ(Taken(s2), std::vector<std::string>{kPodiumFull});
  // Stage speakers do not take the floor's places.
  EXPECT_FALSE(s1->user.muted);
  EXPECT_FALSE(floor1->user.muted);
  EXPECT_FALSE(floor2->user.muted);
  // Takes the first move since the drain, so a record showing s2 unmuted beforehand would fail the
  // test.
  EXPECT_EQ(OfType(Taken(floor1), "move")[0], MutedRecord(s2));
}

TEST_F(SpeakerTest, TwoFloorSpeakersNeverTrigger) {
  auto p1 = Join("u-1", 100, 100), p2 = Join("u-2", 110, 100), l = Join("u-l", 105, 105);
  Talk(p1);
  Talk(p2);
  f.Drain({p1, p2, l});
  // Listener and p2 go together to a place beside p1, then far away, then back. Two voices are
  // exactly the limit, which is allowed; the extra EnforceSpeakers call shows that a repeated
  // check mutes nobody either.
  for (auto at : {config::Point{105, 100}, config::Point{2000, 2000}, config::Point{100, 100}}) {
    f.hub->applyMove(l, true, at.X, at.Y);
    f.hub->applyMove(p2, false, at.X + 1, at.Y);
    f.peer->EnforceSpeakers("m");
    EXPECT_FALSE(p1->user.muted);
    EXPECT_FALSE(p2->user.muted);
    EXPECT_TRUE(OfType(Taken(p1), "force_mute").empty());
    EXPECT_TRUE(OfType(Taken(p2), "force_mute").empty());
  }
}

TEST_F(SpeakerTest, SpeakersMutedByEveryRouteStopCounting) {
  // Refused by the limit, muted by a moderator, muted by a lock, gone from the room: none
  // of them may still take a place from the next speakers.
  auto p1 = Join("u-1", 100, 100), p2 = Join("u-2", 110, 100), p3 = Join("u-3", 120, 100);
  auto p4 = Join("u-4", 130, 100);
  Talk(p1);
  Talk(p2);
  Talk(p3);
  ASSERT_TRUE(p3->user.muted);
  // The result is 4 although p3 was already muted and p4 had never spoken, so it is not a count of
  // microphones that were turned off.
  EXPECT_EQ(f.hub->ForceMuteAll(), 4);
  for (const auto& c : {p1, p2, p3, p4}) {
    EXPECT_TRUE(c->user.muted);
    // The mute is checked before the lock is lifted. The lock has to go so that the Talk calls
    // below can open the microphones again.
    f.hub->SetMuteLock(c->user.id, false);
  }
  // p3 and p4 can fill both places because the earlier turns of p1 and p2 no longer count.
  Talk(p3);
  Talk(p4);
  EXPECT_FALSE(p3->user.muted);
  EXPECT_FALSE(p4->user.muted);
  // Removes p4 while it is speaking. Its place must become free at once, or p1 would be refused as
  // the third voice.
  f.hub->removeClient(p4);
  Talk(p1);
  EXPECT_FALSE(p1->user.muted);
  EXPECT_FALSE(p3->user.muted);
  f.Drain({p1, p2, p3});
  Talk(p2);  // the third voice again
  EXPECT_TRUE(p2->user.muted);
  EXPECT_EQ(OfType(Taken(p2), "force_mute"), std::vector<std::string>{kFloorFull});
  EXPECT_FALSE(p1->user.muted);
  EXPECT_FALSE(p3->user.muted);
}

TEST_F(SpeakerTest, OtherMapsNeverCount) {
  config::MapSpec other = PlainMap(3000, 3000, 150);
  Install("n", other);
  auto p1 = Join("u-1", 100, 100), p2 = Join("u-2", 110, 100);
  // q and r stand between p1 and p2 by coordinates. If maps were mixed, four voices would meet
  // here against a limit of two.
  auto q = Join("u-q", 105, 100, "n"), r = Join("u-r", 106, 100, "n");
  Talk(p1);
  Talk(p2);
  Talk(q);
  Talk(r);
  EXPECT_FALSE(p1->user.muted);
  EXPECT_FALSE(p2->user.muted);
  EXPECT_FALSE(q->user.muted);
  EXPECT_FALSE(r->user.muted);
}

TEST(SpeakerLimits, LoweringMutesTheNewestOnEveryMapRaisingUnmutesNobody) {
  HubFixture f;  // defaults: 4 and 1
  EXPECT_EQ(f.hub->SpeakerLimit(), 4);
  EXPECT_EQ(f.hub->PodiumLimit(), 1);
  config::MapSpec map = PlainMap(3000, 3000, 150);
  map.Zones = {RectZone("stage", config::kZoneAnnouncement, 2500, 2500, 200, 200)};
  f.hub->UpdateRoom("m", &map);
  f.hub->UpdateRoom("n", &map);
  // Joins and unmutes in one step, so the order of the calls below is also the speaking order on
  // each map.
  auto join = [&](const std::string& id, const std::string& mapID, double x, double y) {
    auto c = f.Join({.id = id, .mapID = mapID, .at = config::Point{x, y}});
    f.hub->applyMove(c, false, x, y);
    return c;
  };
  auto a1 = join("u-a1", "m", 100, 100), a2 = join("u-a2", "m", 110, 100), a3 = join("u-a3", "m", 120, 100);
  auto stage = join("u-s", "m", 2600, 2600);
  auto b1 = join("u-b1", "n", 100, 100), b2 = join("u-b2", "n", 110, 100);
  for (const auto& c : {a1, a2, a3, stage, b1, b2}) ASSERT_FALSE(c->user.muted);
  f.Drain({a1, a2, a3, stage, b1, b2});

  // Nobody moves or unmutes here, so the setter itself has to recheck the rooms. On "m" the floor
  // goes from three voices to one, which takes two mutes in the same pass, and "n" loses b2. A
  // podium limit of 0 means no stage speaker at all, not an unlimited number.
  f.hub->SetSpeakerLimit(1, 0);
  EXPECT_EQ(f.hub->SpeakerLimit(), 1);
  EXPECT_EQ(f.hub->PodiumLimit(), 0);
  EXPECT_FALSE(a1->user.muted);
  EXPECT_TRUE(a2->user.muted);
  EXPECT_TRUE(a3->user.muted);
  EXPECT_TRUE(stage->user.muted);
  EXPECT_FALSE(b1->user.muted);
  EXPECT_TRUE(b2->user.muted);
  EXPECT_EQ(OfType(HubTestPeer::Out(stage).Take(), "force_mute"), std::vector<std::string>{kPodiumFull});
  EXPECT_EQ(OfType(HubTestPeer::Out(b2).Take(), "force_mute"), std::vector<std::string>{kFloorFull});
  f.Drain({a1, a2, a3, stage, b1, b2});

  // Free places are not handed back: those muted stay muted and get no message until they unmute
  // themselves.
  f.hub->SetSpeakerLimit(4, 1);
  for (const auto& c : {a2, a3, stage, b2}) EXPECT_TRUE(c->user.muted) << c->user.id;
  for (const auto& c : {a1, a2, a3, stage, b1, b2}) EXPECT_TRUE(OfType(HubTestPeer::Out(c).Take(), "force_mute").empty());
}

TEST_F(SpeakerTest, MapUpdateBringingSpeakersTogetherRechecks) {
  auto p1 = Join("u-1", 100, 100), p2 = Join("u-2", 1000, 100), p3 = Join("u-3", 2000, 100);
  Talk(p1);
  Talk(p2);
  Talk(p3);
  ASSERT_FALSE(p3->user.muted);
  // The speakers start at least 900 apart. Shrinking the map to 150 by 150 pulls p3 from x 2000 to
  // the edge at 150, so all three end up within one radius without any client sending a move.
  config::MapSpec small = PlainMap(150, 150, 150);
  f.hub->UpdateRoom("m", &small);
  EXPECT_EQ(p3->user.x, 150);
  EXPECT_FALSE(p1->user.muted);
  EXPECT_FALSE(p2->user.muted);
  EXPECT_TRUE(p3->user.muted);
}

}  // namespace
}  // namespace velmora::hub
