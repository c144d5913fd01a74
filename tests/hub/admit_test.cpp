// The one admission step: each final check refuses with its own code, a login's earlier
// session is replaced, the joiner gets "welcome" and the map "join", and a room whose
// capacity exceeds the number of slots refuses instead of searching for a free one.
#include <gtest/gtest-spi.h>

#include "hub_test_peer.h"

namespace velmora::hub {
namespace {

using namespace std::chrono_literals;

struct AdmitTest : ::testing::Test {
  FakeAccountStore store;
  std::unique_ptr<HubFixture> f;
  void SetUp() override { Start(nullptr); }
  void Start(const config::Config* cfg) {
    f = std::make_unique<HubFixture>(cfg, &store);
    for (const char* id : {"m", "n", "secret"}) {
      config::MapSpec map = PlainMap(1000, 1000);
      f->hub->UpdateRoom(id, &map);
    }
    f->hub->SetHiddenRooms({"secret"});
  }
  JoinRequest Request(std::string id, std::string mapID = "m") {
    JoinRequest r;
    r.userID = std::move(id);
    r.mapID = std::move(mapID);
    r.mode = "shared";
    r.name = r.userID;
    r.ip = "192.0.2.1";
    r.send = std::make_shared<FakeOutbox>();
    return r;
  }
  static FakeOutbox& Out(const JoinRequest& r) { return static_cast<FakeOutbox&>(*r.send); }
};

TEST_F(AdmitTest, WelcomeToTheJoinerJoinToTheMapAndAJoinRecord) {
  auto first = Request("u-1");
  ASSERT_TRUE(f->hub->Admit(first));
  auto second = Request("u-2");
  second.avatar = "";
  auto admitted = f->hub->Admit(second);
  ASSERT_TRUE(admitted);

  auto welcome = TextMessages(Out(second).Take());
  ASSERT_EQ(welcome.size(), 1u);
  EXPECT_EQ(welcome[0].at("type"), "welcome");
  EXPECT_EQ(welcome[0].at("id"), "u-2");
  EXPECT_EQ(welcome[0].at("users").as_array().size(), 2u);
  EXPECT_EQ(welcome[0].at("image_token").as_string(), (*admitted)->imageToken);

  auto toFirst = OfType(Out(first).Take(), "join");
  ASSERT_EQ(toFirst.size(), 1u);
  EXPECT_NE(toFirst[0].find(R"("id":"u-2")"), std::string::npos);

  ASSERT_EQ(f->logger.entries.size(), 2u);
  EXPECT_EQ(f->logger.entries[1].event, "join");
  EXPECT_EQ(f->logger.entries[1].userID, "u-2");
  EXPECT_EQ(f->logger.entries[1].userCount, 2);
}

TEST_F(AdmitTest, EachFinalCheckRefusesWithItsOwnCode) {
  struct Case {
    const char* name;
    std::function<void(AdmitTest&, JoinRequest&)> arrange;
    std::string code;
  };
  const Case cases[] = {
      {"closed hub", [](AdmitTest& t, JoinRequest&) { t.f->hub->Close(); }, "rate_limited"},
      {"room full",
       [](AdmitTest& t, JoinRequest&) {
         t.f->hub->SetCapacity(1);
         ASSERT_TRUE(t.f->hub->Admit(t.Request("u-other")));
       },
       "rate_limited"},
      {"mode changed since sign-in", [](AdmitTest&, JoinRequest& r) { r.mode = "account"; }, "auth_changed"},
      {"room password changed since sign-in", [](AdmitTest&, JoinRequest& r) { r.roomPassword = "old-password"; },
       "auth_changed"},
      {"hidden map", [](AdmitTest&, JoinRequest& r) { r.mapID = "secret"; }, "forbidden"},
      {"unknown map", [](AdmitTest&, JoinRequest& r) { r.mapID = "nowhere"; }, "unknown_map"},
      {"too many joins from one address",
       [](AdmitTest& t, JoinRequest&) {
         t.f->hub->SetCapacity(3);
         for (int i = 0; i < 3; ++i) {
           auto other = t.Request("u-o" + std::to_string(i));
           ASSERT_TRUE(t.f->hub->Admit(other));
           t.f->hub->KickUser(other.userID);
         }
       },
       "rate_limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(nullptr);
    auto r = Request("u-new");
    c.arrange(*this, r);
    auto admitted = f->hub->Admit(r);
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().code, c.code);
    EXPECT_FALSE(admitted.error().message.empty());
    EXPECT_TRUE(Out(r).Take().empty());
  }
}

TEST_F(AdmitTest, AccountChecksMapsAndTheCredentialRevision) {
  config::Config cfg;
  cfg.Server.AuthMode = "account";
  Start(&cfg);
  store.allowed["alice"] = std::vector<std::string>{"n"};
  auto r = Request("u-a");
  r.mode = "account";
  r.loginID = "alice";
  r.account = f->hub->LookUpAccount("alice", "rev");
  auto refused = f->hub->Admit(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "forbidden");

  r.mapID = "n";
  store.stale.insert("alice");
  r.account = f->hub->LookUpAccount("alice", "rev");
  refused = f->hub->Admit(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "auth_changed");

  // A login the store does not know (or no answer at all) may enter no map.
  auto stranger = Request("u-s", "n");
  stranger.mode = "account";
  stranger.loginID = "mallory";
  stranger.account = f->hub->LookUpAccount("mallory", "rev");
  refused = f->hub->Admit(stranger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "forbidden");

  store.stale.clear();
  r.account = f->hub->LookUpAccount("alice", "rev");
  EXPECT_TRUE(f->hub->Admit(r));
}

// An account deleted, disabled or reset between the look-up and Admit: the session the
// administrator's change looked for was not there yet, so Admit itself must notice.
TEST_F(AdmitTest, AnAccountChangedAfterTheLookUpIsLookedUpAgain) {
  config::Config cfg;
  cfg.Server.AuthMode = "account";
  Start(&cfg);
  store.allowed["alice"] = std::nullopt;
  auto r = Request("u-a");
  r.mode = "account";
  r.loginID = "alice";
  r.account = f->hub->LookUpAccount("alice", "rev");
  store.allowed.erase("alice");
  ++store.changes;
  auto refused = f->hub->Admit(r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().lookUpAgain);
  EXPECT_EQ(refused.error().code, "auth_changed");
  EXPECT_TRUE(Out(r).Take().empty());
  EXPECT_EQ(f->hub->ClientCount(), 0u);

  // A fresh look-up gives the store's answer: the deleted account may enter nothing, and
  // that refusal is final.
  r.account = f->hub->LookUpAccount("alice", "rev");
  refused = f->hub->Admit(r);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().lookUpAgain);
  EXPECT_EQ(refused.error().code, "forbidden");

  // A change to another account costs one more look-up, not the entry.
  store.allowed["alice"] = std::nullopt;
  r.account = f->hub->LookUpAccount("alice", "rev");
  ++store.changes;
  refused = f->hub->Admit(r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().lookUpAgain);
  r.account = f->hub->LookUpAccount("alice", "rev");
  EXPECT_TRUE(f->hub->Admit(r));
}

// Every hub test relies on this watch to prove that the store and the log are reached
// only without the lock; it must be able to fail.
TEST_F(AdmitTest, TheLockWatchNoticesACallUnderTheHubLock) {
  EXPECT_NONFATAL_FAILURE(f->peer->Edit([&] { f->logger.Record(LogEntry{}); }),
                          "called with the hub lock held");
  EXPECT_NONFATAL_FAILURE(f->peer->Edit([&] { (void)store.AllowedMaps("alice"); }),
                          "called with the hub lock held");
  f->logger.Record(LogEntry{});  // and stays quiet without it
}

TEST_F(AdmitTest, ASecondSessionOfALoginReplacesTheFirstUnlessItResumesAnother) {
  config::Config cfg;
  cfg.Server.AuthMode = "account";
  Start(&cfg);
  store.allowed["alice"] = std::nullopt;
  auto account = [&](std::string id) {
    auto r = Request(std::move(id));
    r.mode = "account";
    r.loginID = "alice";
    r.account = f->hub->LookUpAccount("alice", "rev");
    return r;
  };
  auto first = account("u-1");
  ASSERT_TRUE(f->hub->Admit(first));
  Out(first).Take();

  // A page that resumes a session that is no longer the active one is the stale one.
  auto stalePage = account("u-stale");
  stalePage.resumeID = "u-0";
  auto refused = f->hub->Admit(stalePage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "session_replaced");

  auto second = account("u-2");
  second.resumeID = "u-1";
  ASSERT_TRUE(f->hub->Admit(second));
  auto toFirst = TextMessages(Out(first).Take());
  ASSERT_EQ(toFirst.size(), 1u);
  EXPECT_EQ(toFirst[0].at("code"), "session_replaced");
  EXPECT_TRUE(Out(first).sendClosed);
  EXPECT_EQ(f->hub->ClientCount(), 1u);

  const auto& log = f->logger.entries;
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].event, "leave");
  EXPECT_EQ(log[1].reason, "session_replaced");
  EXPECT_EQ(log[1].userID, "u-1");
  EXPECT_EQ(log[2].event, "join");
}

TEST_F(AdmitTest, ACapacityAboveTheSlotsRefusesOnceEverySlotIsTaken) {
  f->hub->SetCapacity(40000);
  // Every slot taken, one client per map so that filling them stays cheap (no peers to
  // exchange positions with).
  for (int i = 0; i < 32767; ++i) {
    ASSERT_TRUE(f->Join({.id = "u-" + std::to_string(i), .mapID = "fill-" + std::to_string(i),
                         .at = config::Point{10, 10}}))
        << i;
  }
  auto r = Request("u-last");
  auto refused = f->hub->Admit(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "rate_limited");
  EXPECT_EQ(f->hub->ClientCount(), 32767u);

  // A slot given back is found again.
  f->hub->KickUser("u-77");
  auto again = Request("u-again");
  again.ip = "192.0.2.2";
  auto admitted = f->hub->Admit(again);
  ASSERT_TRUE(admitted);
  EXPECT_EQ((*admitted)->user.slot, 78);
}

}  // namespace
}  // namespace velmora::hub
