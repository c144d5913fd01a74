// The work the room waits for at its close: leases refused once closed, given back exactly
// once, counted by kind, and a close that gives up at its deadline and says what is left.
#include "hub/work_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "hub_test_peer.h"
#include "support/log_capture.h"

namespace velmora::hub {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

WorkRegistry::Outstanding counts(int connection, int media, int ice, int revocation) {
  return {connection, media, ice, revocation};
}

TEST(WorkRegistryTest, LeasesAreCountedByKindAndGivenBackOnce) {
  WorkRegistry r;
  auto a = r.TryBegin(WorkKind::connection);
  auto b = r.TryBegin(WorkKind::connection);
  auto c = r.TryBegin(WorkKind::icePush);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(r.Held(), counts(2, 0, 1, 0));
  b.Become(WorkKind::revocation);
  EXPECT_EQ(r.Held(), counts(1, 0, 1, 1));
  WorkRegistry::Lease moved = std::move(b);
  EXPECT_FALSE(b);
  b.reset();  // the moved-from lease gives nothing back
  EXPECT_EQ(r.Held(), counts(1, 0, 1, 1));
  moved.reset();
  moved.reset();
  EXPECT_EQ(r.Held(), counts(1, 0, 1, 0));
  EXPECT_EQ(WorkRegistry::Describe(r.Held()), "1 connection, 1 ICE push");
}

TEST(WorkRegistryTest, CloseAsksHoldersToEndWaitsForThemAndRefusesNewLeases) {
  WorkRegistry r;
  std::promise<void> asked;
  auto lease = r.TryBegin(WorkKind::connection, [&asked] { asked.set_value(); });
  std::thread holder([&] {
    asked.get_future().wait();
    lease.reset();  // the holder ends once asked
  });
  auto left = r.Close(Steady::now() + 30s);
  holder.join();
  EXPECT_EQ(left, counts(0, 0, 0, 0));
  EXPECT_FALSE(r.TryBegin(WorkKind::icePush)) << "no work begins after the close";
  EXPECT_TRUE(r.Closed());
}

TEST(WorkRegistryTest, CloseGivesUpAtItsDeadlineAndReportsWhatIsLeft) {
  WorkRegistry r;
  auto stuck = r.TryBegin(WorkKind::revocation);
  auto left = r.Close(Steady::now() + 50ms);
  EXPECT_EQ(left, counts(0, 0, 0, 1));
  stuck.reset();
  EXPECT_EQ(r.Close(Steady::now() + 1s), counts(0, 0, 0, 0)) << "a later close waits again";
}

// Leases taken while the close runs: each one granted is one the close waits for; none is
// granted once the close has begun to wait.
TEST(WorkRegistryTest, ALeaseRacingTheCloseIsEitherRefusedOrWaitedFor) {
  for (int round = 0; round < 50; ++round) {
    WorkRegistry r;
    std::atomic<bool> closed{false};
    std::atomic<int> grantedAfterClose{0};
    std::vector<std::thread> takers;
    for (int t = 0; t < 4; ++t) {
      takers.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          auto lease = r.TryBegin(WorkKind::connection);
          if (lease && closed.load()) ++grantedAfterClose;
        }
      });
    }
    auto left = r.Close(Steady::now() + 30s);
    closed = true;
    for (auto& t : takers) t.join();
    EXPECT_EQ(left, counts(0, 0, 0, 0));
    EXPECT_EQ(grantedAfterClose.load(), 0);
  }
}

TEST(WorkRegistryTest, TheHubsCloseLogsWhatStillRunsAtItsDeadline) {
  velmora::testing::LogCapture log;
  Hub hub(nullptr, nullptr);
  auto stuck = hub.BeginWork(WorkKind::mediaPeer);
  ASSERT_TRUE(stuck);
  auto left = hub.Close(Steady::now() + 50ms);
  EXPECT_EQ(left, counts(0, 1, 0, 0));
  EXPECT_EQ(log.Count("[WARN] room: still running at the shutdown deadline: 1 media peer"), 1);
  EXPECT_FALSE(hub.BeginWork(WorkKind::connection)) << "a closed room starts no work";
  stuck.reset();
}

}  // namespace
}  // namespace velmora::hub
