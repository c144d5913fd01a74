// The administrator's interventions: list, mute locks, force mute, kicks, and the kicks
// that follow a change of the room password or the authentication mode.
#include <gtest/gtest.h>

#include "hub_test_peer.h"

namespace velmora::hub {
namespace {

using std::chrono::milliseconds;

// The tests compare whole queues as strings, so these texts pin key order, wording and spacing as
// well as content. A change to any of the three messages has to be made here too.
const std::string kLocked = R"({"locked":true,"message":"管理者によりマイクがミュートされました","type":"force_mute"})";
const std::string kReleased = R"({"locked":false,"message":"管理者が発言制限を解除しました","type":"force_mute"})";
const std::string kKicked = R"({"type":"error","code":"kicked","message":"管理者により退室させられました"})";

// Builds the move message that a lock or a release is expected to send to the others on the map.
// It reads the client's live position and zone, so call it after the action under test. The muted
// flag is fixed to true because a release lifts the lock but leaves the participant muted.
std::string MuteBroadcast(const ClientPtr& c) {
  JsonWriter w;
  w.BeginObject()
      .Key("id").String(c->user.id)
      .Key("muted").Bool(true)
      .Key("name").String(c->user.name)
      .Key("type").String("move")
      .Key("x").Number(c->user.x)
      .Key("y").Number(c->user.y)
      .Key("zone").String(c->user.zone)
      .EndObject();
  return w.Take();
}

// The id is pasted in without JSON escaping, which is enough for the plain ids used here.
std::string Leave(const std::string& id) { return R"({"type":"leave","id":")" + id + R"("})"; }

// Two maps of the same size are loaded so that a test can tell a broadcast to one map from one to
// the whole hub.
struct ModerationTest : ::testing::Test {
  HubFixture f;
  void SetUp() override {
    config::MapSpec map = PlainMap(1200, 800);
    f.hub->UpdateRoom("m", &map);
    f.hub->UpdateRoom("n", &map);
  }
  // Taking empties the queue, so a second call returns only what arrived after the first. Several
  // tests use this to show that a later step sent nothing.
  static std::vector<std::string> Taken(const ClientPtr& c) { return HubTestPeer::Out(c).Take(); }
};

TEST_F(ModerationTest, AccountLockCoversEveryConnectionAndIsRemembered) {
  auto a1 = f.Join({.id = "u-a1", .at = config::Point{10.25, 20.5}, .login = "alice"});
  auto a2 = f.Join({.id = "u-a2", .mapID = "n", .at = config::Point{30, 40}, .login = "alice"});
  auto bystander = f.Join({.id = "u-b", .at = config::Point{100, 100}});
  // Unmutes a1 without moving it, so the lock has a real mute to impose on it, while a2 is still
  // muted from its join.
  f.hub->applyMove(a1, false, 10.25, 20.5);
  ASSERT_FALSE(a1->user.muted);
  f.Drain({a1, a2, bystander});

  EXPECT_TRUE(f.hub->SetMuteLock("u-a1", true));
  for (const auto& c : {a1, a2}) {
    EXPECT_TRUE(c->user.muteLocked);
    EXPECT_TRUE(c->user.muted);
    EXPECT_EQ(Taken(c), std::vector<std::string>{kLocked});
  }
  // Unrounded position in the broadcast, and only to the locked client's own map.
  EXPECT_EQ(MuteBroadcast(a1), R"({"id":"u-a1","muted":true,"name":"u-a1","type":"move","x":10.25,"y":20.5,"zone":""})");
  // One message only: a2 was locked as well, but its broadcast belongs to map n.
  EXPECT_EQ(Taken(bystander), std::vector<std::string>{MuteBroadcast(a1)});
  EXPECT_FALSE(bystander->user.muteLocked);
  EXPECT_TRUE(f.peer->MutedAccount("alice"));
  // One entry for each locked connection, and each entry counts the participants of both maps.
  ASSERT_EQ(f.logger.entries.size(), 2u);
  for (const auto& e : f.logger.entries) {
    EXPECT_EQ(e.event, "force_mute");
    EXPECT_EQ(e.userCount, 3);
    EXPECT_EQ(e.loginID, "alice");
  }

  // The lock outlives the connections.
  f.hub->removeClient(a1);
  f.hub->removeClient(a2);
  // Both earlier connections are gone, so the lock can only come from the remembered account. It
  // also overrides the unmuted state this join asks for.
  auto again = f.Join({.id = "u-a3", .muted = false, .login = "alice"});
  EXPECT_TRUE(again->user.muted);
  EXPECT_TRUE(again->user.muteLocked);
}

TEST_F(ModerationTest, SharedModeLockIsPerConnection) {
  auto g1 = f.Join({.id = "u-g1"});
  auto g2 = f.Join({.id = "u-g2"});
  f.Drain({g1, g2});
  // An unknown id is reported by the return value and has no side effect on those present.
  EXPECT_FALSE(f.hub->SetMuteLock("u-nobody", true));
  EXPECT_TRUE(Taken(g1).empty());
  EXPECT_TRUE(f.hub->SetMuteLock("u-g1", true));
  EXPECT_TRUE(g1->user.muteLocked);
  EXPECT_FALSE(g2->user.muteLocked);
  EXPECT_EQ(Taken(g1), std::vector<std::string>{kLocked});
  EXPECT_EQ(Taken(g2), std::vector<std::string>{MuteBroadcast(g1)});
  // Participants without a login all share the empty name, so a lock on one of them must not be
  // stored as an account lock.
  EXPECT_FALSE(f.peer->MutedAccount(""));
}

TEST_F(ModerationTest, ReleaseLeavesTheParticipantMuted) {
  auto a = f.Join({.id = "u-a", .login = "alice"});
  auto other = f.Join({.id = "u-o"});
  ASSERT_TRUE(f.hub->SetMuteLock("u-a", true));
  f.Drain({a, other});
  f.logger.entries.clear();

  // The administrator gives back the right to speak but does not open the microphone. The
  // broadcast therefore still says muted, and it takes the participant's own move below to unmute.
  ASSERT_TRUE(f.hub->SetMuteLock("u-a", false));
  EXPECT_FALSE(a->user.muteLocked);
  EXPECT_TRUE(a->user.muted);
  EXPECT_FALSE(f.peer->MutedAccount("alice"));
  EXPECT_EQ(Taken(a), std::vector<std::string>{kReleased});
  EXPECT_EQ(Taken(other), std::vector<std::string>{MuteBroadcast(a)});
  ASSERT_EQ(f.logger.entries.size(), 1u);
  EXPECT_EQ(f.logger.entries[0].event, "release_mute");

  f.hub->handleMove(a, R"({"type":"move","x":5,"y":5,"muted":false})");
  EXPECT_FALSE(a->user.muted);
}

TEST_F(ModerationTest, ForceMuteAllTwice) {
  auto c1 = f.Join({.id = "u-1"});
  auto c2 = f.Join({.id = "u-2", .mapID = "n"});
  auto c3 = f.Join({.id = "u-3"});
  ASSERT_TRUE(f.hub->SetMuteLock("u-3", true));
  f.Drain({c1, c2, c3});

  // The result counts the newly locked, not those present: three are connected, u-3 is locked
  // already, so 2.
  EXPECT_EQ(f.hub->ForceMuteAll(), 2);
  for (const auto& c : {c1, c2, c3}) EXPECT_TRUE(c->user.muteLocked);
  // Filtered by type because clients on the same map also receive each other's mute broadcasts.
  EXPECT_EQ(OfType(Taken(c1), "force_mute"), std::vector<std::string>{kLocked});
  EXPECT_EQ(OfType(Taken(c2), "force_mute"), std::vector<std::string>{kLocked});
  EXPECT_TRUE(OfType(Taken(c3), "force_mute").empty());  // already locked: passed over

  EXPECT_EQ(f.hub->ForceMuteAll(), 0);
  for (const auto& c : {c1, c2, c3}) EXPECT_TRUE(Taken(c).empty());
}

TEST_F(ModerationTest, KickClearsTheQueueSendsOnlyTheErrorAndTellsTheMap) {
  // A legacy client (batch off) with a login, so the kick has to undo the legacy count, the active
  // account and the registration together.
  auto victim = f.Join({.id = "u-v", .batch = false, .login = "vic", .ip = "198.51.100.7"});
  auto other = f.Join({.id = "u-o"});
  auto elsewhere = f.Join({.id = "u-e", .mapID = "n"});
  ASSERT_EQ(f.peer->Legacy(), 1);
  HubTestPeer::Out(victim).queue = {"stale 1", "stale 2"};
  f.Drain({other, elsewhere});
  f.logger.entries.clear();
  *f.clock += std::chrono::seconds(90) + milliseconds(900);

  EXPECT_TRUE(f.hub->KickUser("u-v"));
  FakeOutbox& out = HubTestPeer::Out(victim);
  // The two stale messages are gone: the queue is emptied before the error goes in, so the error
  // is the only thing left to write.
  EXPECT_EQ(out.queue, std::vector<std::string>{kKicked});
  EXPECT_TRUE(out.sendClosed);
  EXPECT_EQ(out.connectionCloses, 0);  // the writer closes after the error
  EXPECT_FALSE(f.peer->Registered(victim));
  EXPECT_FALSE(f.peer->ActiveAccount("vic", victim));
  EXPECT_EQ(f.peer->Legacy(), 0);
  EXPECT_EQ(Taken(other), std::vector<std::string>{Leave("u-v")});
  EXPECT_TRUE(Taken(elsewhere).empty());
  ASSERT_EQ(f.logger.entries.size(), 1u);
  const LogEntry& e = f.logger.entries[0];
  EXPECT_EQ(e.event, "kick");
  // Counted after the removal: three joined, two remain.
  EXPECT_EQ(e.userCount, 2);
  EXPECT_EQ(e.userID, "u-v");
  EXPECT_EQ(e.loginID, "vic");
  EXPECT_EQ(e.name, "u-v");
  // The clock moved on by 90.9 seconds; the stay is cut to whole seconds, not rounded to 91.
  EXPECT_EQ(e.staySeconds, 90);
  EXPECT_EQ(e.ip, "198.51.100.7");

  // The reader's clean-up afterwards finds nothing to do.
  f.hub->removeClient(victim);
  EXPECT_TRUE(Taken(other).empty());
  EXPECT_EQ(f.logger.entries.size(), 1u);
  EXPECT_EQ(f.peer->Legacy(), 0);
  EXPECT_FALSE(f.hub->KickUser("u-v"));
}

TEST_F(ModerationTest, KickOfAClientWithAFullQueueStillDeliversTheError) {
  auto victim = f.Join({.id = "u-v"});
  // Padding makes the outbox count as full without real messages. The kick has to make room first,
  // or the error would find no place in the queue.
  HubTestPeer::Out(victim).padding = kSendQueueCapacity;
  EXPECT_TRUE(f.hub->KickUser("u-v"));
  EXPECT_EQ(HubTestPeer::Out(victim).queue, std::vector<std::string>{kKicked});
  EXPECT_EQ(HubTestPeer::Out(victim).connectionCloses, 0);
}

TEST_F(ModerationTest, AdminListRoundsAndFormats) {
  *f.clock += milliseconds(500);
  // Halves round away from zero: 10.5 gives 11 and -10.5 gives -11. For the second client 2.5
  // gives 3, where rounding to even would give 2, and 7.49 gives 7.
  auto a = f.Join({.id = "u-a", .at = config::Point{10.5, -10.5}, .login = "alice"});
  *f.clock += milliseconds(500);
  auto b = f.Join({.id = "u-b", .mapID = "n", .at = config::Point{2.5, 7.49}, .ip = "2001:db8::1"});
  ASSERT_TRUE(f.hub->SetMuteLock("u-a", true));
  f.hub->handleVoiceStatus(a, R"({"type":"voice_status","issue":"relay"})");

  auto users = f.hub->AdminListUsers();
  ASSERT_EQ(users.size(), 2u);
  // Sorted by id so that the checks do not depend on the order in which the hub lists its clients.
  std::sort(users.begin(), users.end(), [](const auto& l, const auto& r) { return l.id < r.id; });
  EXPECT_EQ(users[0].x, 11);
  EXPECT_EQ(users[0].y, -11);
  EXPECT_EQ(users[1].x, 3);
  EXPECT_EQ(users[1].y, 7);
  std::vector<std::string> json;
  for (const auto& u : users) {
    JsonWriter w;
    u.WriteJSON(w);
    json.push_back(w.Take());
  }
  // 1 700 000 000 s is 2023-11-14T22:13:20Z.
  EXPECT_EQ(json[0],
            R"({"mute_locked":true,"voice_issue":"relay","map_id":"m","id":"u-a","login_id":"alice","name":"u-a",)"
            R"("x":11,"y":-11,"zone":"","muted":true,"joined_at":"2023-11-15T07:13:20.5+09:00","ip":"192.0.2.1"})");
  // The lock, voice issue and login keys are left out when they have nothing to say, unlike zone,
  // which is written even when empty. The join falls on a whole second, so the time has no
  // fraction, while the first client's shows .5.
  EXPECT_EQ(json[1], R"({"map_id":"n","id":"u-b","name":"u-b","x":3,"y":7,"zone":"","muted":true,)"
                     R"("joined_at":"2023-11-15T07:13:21+09:00","ip":"2001:db8::1"})");
}

TEST_F(ModerationTest, VoiceStatusValues) {
  auto c = f.Join({.id = "u-c"});
  // The steps share one client and build on each other: the first sets a value, the next three are
  // refused and must leave it standing, and only an explicit empty string clears it.
  struct Step {
    const char* message;
    const char* want;
  } steps[] = {
      {R"({"type":"voice_status","issue":"microphone"})", "microphone"},
      {R"({"type":"voice_status","issue":"bogus"})", "microphone"},
      {R"({"type":"voice_status"})", "microphone"},
      {R"({"type":"voice_status","issue":7})", "microphone"},
      {R"({"type":"voice_status","issue":""})", ""},
  };
  for (const auto& s : steps) {
    f.hub->handleVoiceStatus(c, s.message);
    EXPECT_EQ(f.hub->AdminListUsers()[0].voiceIssue, s.want) << s.message;
  }
}

TEST_F(ModerationTest, PasswordAndModeChangesKickSharedParticipantsOnly) {
  auto g1 = f.Join({.id = "u-g1"});
  auto g2 = f.Join({.id = "u-g2", .mapID = "n"});
  auto acct = f.Join({.id = "u-acct", .login = "alice"});
  f.Drain({g1, g2, acct});

  f.hub->SetRoomPassword("");  // unchanged
  EXPECT_EQ(f.hub->ClientCount(), 3u);
  EXPECT_TRUE(Taken(g1).empty());

  // Both guests go, whichever map they are on, while the participant with a login stays
  // registered.
  f.hub->SetRoomPassword("a new password");
  EXPECT_EQ(f.peer->RoomPassword(), "a new password");
  EXPECT_EQ(Taken(g1), std::vector<std::string>{kKicked});
  EXPECT_EQ(Taken(g2), std::vector<std::string>{kKicked});
  EXPECT_TRUE(f.peer->Registered(acct));
  // The guest on map n left as well, but its leave message is not for this map.
  EXPECT_EQ(Taken(acct), std::vector<std::string>{Leave("u-g1")});
  EXPECT_EQ(f.logger.entries.size(), 2u);

  auto g3 = f.Join({.id = "u-g3"});
  f.hub->SetAuthMode("shared");
  EXPECT_TRUE(f.peer->Registered(g3));
  EXPECT_EQ(f.hub->GetAuthMode(), "shared");
  // Switching to accounts removes the guest, who has no login. Choosing shared just before did
  // not.
  f.hub->SetAuthMode("account");
  EXPECT_EQ(f.hub->GetAuthMode(), "account");
  EXPECT_FALSE(f.peer->Registered(g3));
  EXPECT_EQ(HubTestPeer::Out(g3).queue, std::vector<std::string>{kKicked});
  EXPECT_TRUE(f.peer->Registered(acct));
  // An unknown mode falls back to shared, and that change does not remove a participant who has an
  // account.
  f.hub->SetAuthMode("something else");
  EXPECT_EQ(f.hub->GetAuthMode(), "shared");
  EXPECT_TRUE(f.peer->Registered(acct));
}

}  // namespace
}  // namespace velmora::hub
