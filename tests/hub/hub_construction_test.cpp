// Construction defaults, settings taken from the configuration, and closing.
#include <gtest/gtest.h>

#include "hub_test_peer.h"

namespace velmora::hub {
namespace {

using std::chrono::seconds;

// The fixture passes a null configuration here, so these values come from the hub itself. The move
// interval is a fifteenth of a second cut to whole nanoseconds: 1'000'000'000 / 15 = 66'666'666.
TEST(HubNew, DefaultsWithoutConfiguration) {
  HubFixture f;
  EXPECT_EQ(f.hub->GetAuthMode(), "shared");
  EXPECT_EQ(f.peer->RoomPassword(), "");
  EXPECT_EQ(f.hub->Capacity(), 256);
  EXPECT_EQ(f.hub->SpeakerLimit(), 4);
  EXPECT_EQ(f.hub->PodiumLimit(), 1);
  EXPECT_EQ(f.hub->IceRefreshInterval(), std::chrono::nanoseconds(0));
  EXPECT_EQ(f.peer->JoinTimeout(), std::chrono::nanoseconds(seconds(10)));
  EXPECT_EQ(f.peer->MoveInterval(), std::chrono::nanoseconds(66'666'666));
  EXPECT_FALSE(f.hub->Closed());
}

TEST(HubNew, SettingsFromTheConfiguration) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;
    std::string authMode, password;
    int capacity, speakers, podium;
  } cases[] = {
      {"defaults file", [](config::Config&) {}, "shared", "", 256, 4, 1},
      {"max_participants 0 keeps 256", [](config::Config& c) { c.Server.MaxParticipants = 0; }, "shared", "", 256, 4, 1},
      {"max_participants 40", [](config::Config& c) { c.Server.MaxParticipants = 40; }, "shared", "", 40, 4, 1},
      {"speaker_limit 0 gives 0",
       [](config::Config& c) {
         // Zero is a real limit for speakers and podium, unlike the zero of max_participants,
         // which falls back to 256.
         c.Server.SpeakerLimit = 0;
         c.Server.PodiumLimit = 0;
       },
       "shared", "", 256, 0, 0},
      {"account mode and password",
       [](config::Config& c) {
         c.Server.AuthMode = "account";
         c.Server.RoomPassword = "correct horse";
       },
       "account", "correct horse", 256, 4, 1},
      {"anything else is shared", [](config::Config& c) { c.Server.AuthMode = "Account"; }, "shared", "", 256, 4, 1},
  };
  for (const auto& c : cases) {
    // Each case edits its own fresh defaults, so no setting leaks into the next one. An edit that
    // does nothing must give the same values as having no configuration.
    config::Config cfg = config::Default();
    c.edit(cfg);
    HubFixture f(&cfg);
    EXPECT_EQ(f.hub->GetAuthMode(), c.authMode) << c.name;
    EXPECT_EQ(f.peer->RoomPassword(), c.password) << c.name;
    EXPECT_EQ(f.hub->Capacity(), c.capacity) << c.name;
    EXPECT_EQ(f.hub->SpeakerLimit(), c.speakers) << c.name;
    EXPECT_EQ(f.hub->PodiumLimit(), c.podium) << c.name;
  }
}

TEST(HubNew, HiddenRoomsFromTheConfiguration) {
  config::Config cfg = config::Default();
  cfg.Map.HiddenRooms = {"secret"};
  HubFixture f(&cfg);
  EXPECT_TRUE(f.peer->Hidden("secret"));
  EXPECT_FALSE(f.peer->Hidden("open"));
}

// The expected interval is three quarters of the TTL, at least 15 seconds, and for the external
// provider at most 90. So external 100 gives 75 and 86400 is capped at 90; builtin 10 would give
// 7.5 and is raised to 15; cloudflare 22 gives 16.5. A TTL of zero or less, or the provider
// "none", gives 0.
TEST(HubNew, IceRefreshInterval) {
  struct Case {
    const char* provider;
    int ttl;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"external", 100, seconds(75)},
      {"external", 86400, seconds(90)},
      {"external", 120, seconds(90)},
      {"builtin", 3600, seconds(2700)},
      {"builtin", 10, seconds(15)},
      {"cloudflare", 19, seconds(15)},
      {"cloudflare", 22, std::chrono::nanoseconds(16'500'000'000)},
      {"builtin", 0, seconds(0)},
      {"external", -5, seconds(0)},
      {"none", 3600, seconds(0)},
  };
  for (const auto& c : cases) {
    config::Config cfg = config::Default();
    cfg.Turn.Provider = c.provider;
    cfg.Turn.TTL = c.ttl;
    HubFixture f(&cfg);
    EXPECT_EQ(f.hub->IceRefreshInterval(), c.want) << c.provider << " " << c.ttl;
  }
}

// The setter applies no fallback or range check, so a caller must validate the number first.
TEST(HubNew, CapacityIsStoredUnchecked) {
  HubFixture f;
  f.hub->SetCapacity(3);
  EXPECT_EQ(f.hub->Capacity(), 3);
  f.hub->SetCapacity(-1);
  EXPECT_EQ(f.hub->Capacity(), -1);
}

TEST(HubClose, ClosesEveryConnectionOnceAndOnlyOnce) {
  HubFixture f;
  config::MapSpec map = PlainMap(1200, 800);
  f.hub->UpdateRoom("m", &map);
  auto a = f.Join({.id = "u-a", .login = "alice"});
  auto b = f.Join({.id = "u-b", .batch = false});
  // Takes out whatever the joins queued, so that it cannot be mistaken for messages sent on close.
  f.Drain({a, b});
  f.hub->Close();
  EXPECT_TRUE(f.hub->Closed());
  EXPECT_EQ(f.hub->ClientCount(), 0u);
  // Closing must also release the login, not just empty the client list.
  EXPECT_FALSE(f.peer->ActiveAccount("alice", a));
  for (const auto& c : {a, b}) {
    EXPECT_TRUE(HubTestPeer::Out(c).sendClosed);
    // A counter rather than a flag, so that the second Close below would show up as 2.
    EXPECT_EQ(HubTestPeer::Out(c).connectionCloses, 1);
    EXPECT_TRUE(HubTestPeer::Out(c).queue.empty());  // no leave messages on close
  }
  // A periodic timer left armed could still call into the closed hub.
  EXPECT_TRUE(f.tasks->ArmedPeriodic().empty());
  EXPECT_TRUE(f.logger.entries.empty());

  f.hub->Close();
  for (const auto& c : {a, b}) EXPECT_EQ(HubTestPeer::Out(c).connectionCloses, 1);
  // A reader ending after the close removes nothing and logs nothing.
  f.hub->removeClient(a);
  EXPECT_TRUE(f.logger.entries.empty());
}

}  // namespace
}  // namespace velmora::hub
