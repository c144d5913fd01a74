#include "hub/join_rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmora::hub {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An arbitrary fixed start: every time below is an offset from it.
const TimePoint kT0 = TimePoint{} + std::chrono::hours(1000);

TimePoint At(double secs) {
  return kT0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
}

TEST(JoinRateLimiter, FifthFailureWithinAMinuteBlocksForSixtySeconds) {
  JoinRateLimiter l;
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(l.RecordFailure("1.2.3.4", At(i * 10))) << i;
    EXPECT_FALSE(l.IsBlocked("1.2.3.4", At(i * 10))) << i;
  }
  EXPECT_TRUE(l.RecordFailure("1.2.3.4", At(45)));
  EXPECT_TRUE(l.IsBlocked("1.2.3.4", At(45)));
  EXPECT_TRUE(l.IsBlocked("1.2.3.4", At(104.999)));
  EXPECT_FALSE(l.IsBlocked("1.2.3.4", At(105)));
  // Other keys are independent.
  EXPECT_FALSE(l.IsBlocked("1.2.3.5", At(50)));
  EXPECT_FALSE(l.IsBlocked("never-seen", At(50)));
}

TEST(JoinRateLimiter, FailureWhileBlockedRenewsTheBlock) {
  JoinRateLimiter l;
  for (int i = 0; i < 5; ++i) l.RecordFailure("k", At(i));
  ASSERT_TRUE(l.IsBlocked("k", At(59)));
  EXPECT_TRUE(l.RecordFailure("k", At(60)));  // 0..4 and 60 lie within the window
  EXPECT_TRUE(l.IsBlocked("k", At(119.9)));
  EXPECT_FALSE(l.IsBlocked("k", At(120)));
}

TEST(JoinRateLimiter, WindowEdges) {
  struct Case {
    std::string name;
    std::vector<double> failures;  // seconds; the last one's result is checked
    bool wantBlock;
  };
  const std::vector<Case> cases = {
      {"five within a minute", {0, 1, 2, 3, 4}, true},
      {"first exactly 60 s before the fifth still counts", {0, 15, 30, 45, 60}, true},
      {"first just over 60 s before the fifth", {0, 15, 30, 45, 60.001}, false},
      {"spread so that only four lie in any minute", {0, 20, 40, 60.5, 80, 100, 120.5, 140}, false},
      {"many spread failures", {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176}, false},
      {"four quick failures after spread ones", {0, 30, 91, 92, 93, 94}, false},
      {"fifth quick failure after spread ones", {0, 30, 91, 92, 93, 94, 95}, true},
  };
  for (const Case& c : cases) {
    JoinRateLimiter l;
    bool last = false;
    bool anyBlock = false;
    for (double t : c.failures) {
      last = l.RecordFailure("k", At(t));
      anyBlock = anyBlock || last;
    }
    EXPECT_EQ(last, c.wantBlock) << c.name;
    if (!c.wantBlock) {
      EXPECT_FALSE(anyBlock) << c.name;
    }
    EXPECT_EQ(l.IsBlocked("k", At(c.failures.back())), c.wantBlock) << c.name;
  }
}

TEST(JoinRateLimiter, ManyFailuresInAMinuteStillBehave) {
  JoinRateLimiter l;
  // A flood of failures within one minute: every one from the fifth on blocks.
  for (int i = 0; i < 10000; ++i) {
    bool blocked = l.RecordFailure("flood", At(i * 0.005));
    ASSERT_EQ(blocked, i >= 4) << i;
  }
  // The last failure was at 49.995 s: the block ends a minute later.
  EXPECT_TRUE(l.IsBlocked("flood", At(109.99)));
  EXPECT_FALSE(l.IsBlocked("flood", At(110)));
  // After the block, the old failures are out of the window: four new ones do not block.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(l.RecordFailure("flood", At(200 + i))) << i;
  EXPECT_TRUE(l.RecordFailure("flood", At(204)));
}

TEST(JoinRateLimiter, BlockedKeyRefusesEventsWithoutRecording) {
  JoinRateLimiter l;
  for (int i = 0; i < 5; ++i) l.RecordFailure("k", At(i));
  ASSERT_TRUE(l.IsBlocked("k", At(5)));
  EXPECT_TRUE(l.joinAvailable("k", At(5), 1));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(l.allowWithinMinute("k", At(5 + i), 10)) << i;
  // Nothing was recorded while blocked: joinAvailable (which ignores the block) sees room
  // for exactly one event with limit 1.
  EXPECT_TRUE(l.joinAvailable("k", At(10), 1));
  // Once the block ends (at 64 s) events are counted again.
  EXPECT_FALSE(l.allowWithinMinute("k", At(63.9), 1));
  EXPECT_TRUE(l.allowWithinMinute("k", At(64), 1));
  EXPECT_FALSE(l.allowWithinMinute("k", At(65), 1));
}

TEST(JoinRateLimiter, AllowWithinMinuteLimitThree) {
  JoinRateLimiter l;
  struct Step {
    double t;
    bool want;
  };
  const std::vector<Step> steps = {
      {0, true}, {10, true}, {20, true}, {30, false}, {59.999, false},
      {60.001, true},   // the event at 0 has left the window
      {60.5, false},    // 10, 20 and 60.001 remain
      {70, false},      // the event at 10 is exactly 60 s old: still inside
      {70.001, true},
  };
  for (const Step& s : steps) EXPECT_EQ(l.allowWithinMinute("ip", At(s.t), 3), s.want) << s.t;
  // A different key has its own count.
  EXPECT_TRUE(l.allowWithinMinute("other", At(70), 3));
}

TEST(JoinRateLimiter, AllowWithinMinuteWithZeroOrNegativeLimit) {
  JoinRateLimiter l;
  EXPECT_FALSE(l.allowWithinMinute("k", At(0), 0));
  EXPECT_FALSE(l.allowWithinMinute("k", At(0), -1));
  EXPECT_TRUE(l.allowWithinMinute("k", At(0), 1));
}

TEST(JoinRateLimiter, JoinAvailable) {
  JoinRateLimiter l;
  EXPECT_FALSE(l.joinAvailable("new", At(0), 0));
  EXPECT_TRUE(l.joinAvailable("new", At(0), 1));
  EXPECT_FALSE(l.joinAvailable("new", At(0), -1));
  // Read-only: asking created nothing and counted nothing.
  EXPECT_EQ(l.trackedKeys(), 0u);

  ASSERT_TRUE(l.allowWithinMinute("k", At(0), 2));
  ASSERT_TRUE(l.allowWithinMinute("k", At(30), 2));
  EXPECT_FALSE(l.joinAvailable("k", At(30), 2));
  EXPECT_TRUE(l.joinAvailable("k", At(30), 3));
  EXPECT_FALSE(l.joinAvailable("k", At(60), 2));  // the event at 0 is exactly 60 s old
  EXPECT_TRUE(l.joinAvailable("k", At(60.001), 2));
  // It agrees with what allowWithinMinute then does.
  EXPECT_TRUE(l.allowWithinMinute("k", At(60.001), 2));
  EXPECT_FALSE(l.joinAvailable("k", At(60.002), 2));
}

TEST(JoinRateLimiter, CleanUpRemovesStaleKeysAtMostOnceAMinute) {
  JoinRateLimiter l;
  l.RecordFailure("a", At(0));  // first clean-up runs here (nothing to clean)
  EXPECT_TRUE(l.allowWithinMinute("b", At(30), 5));
  EXPECT_EQ(l.trackedKeys(), 2u);

  // 59 s: no clean-up is due yet.
  EXPECT_FALSE(l.IsBlocked("x", At(59)));
  EXPECT_EQ(l.trackedKeys(), 2u);

  // 70 s: a clean-up runs; "a" (last activity at 0) goes, "b" (30) stays.
  EXPECT_FALSE(l.IsBlocked("x", At(70)));
  EXPECT_EQ(l.trackedKeys(), 1u);

  // 100 s: "b" is now stale, but the last clean-up was only 30 s ago.
  EXPECT_FALSE(l.IsBlocked("x", At(100)));
  EXPECT_EQ(l.trackedKeys(), 1u);
  // joinAvailable never cleans up.
  EXPECT_TRUE(l.joinAvailable("b", At(130), 1));
  EXPECT_EQ(l.trackedKeys(), 1u);

  // 130 s: 60 s after the last clean-up, "b" goes.
  EXPECT_FALSE(l.IsBlocked("x", At(130)));
  EXPECT_EQ(l.trackedKeys(), 0u);
}

TEST(JoinRateLimiter, CleanUpLeavesBlockedKeysAlone) {
  JoinRateLimiter l;
  for (int i = 0; i < 5; ++i) l.RecordFailure("blocked", At(i * 0.1));
  // A failure at 30 s renews the block until 90 s.
  ASSERT_TRUE(l.RecordFailure("blocked", At(30)));
  l.RecordFailure("idle", At(30));

  // 89 s: a clean-up runs (the last was at 0); both keys have state that must stay.
  EXPECT_TRUE(l.IsBlocked("blocked", At(89)));
  EXPECT_EQ(l.trackedKeys(), 2u);

  // 150 s: block over, failures all older than a minute: both keys go.
  EXPECT_FALSE(l.IsBlocked("blocked", At(150)));
  EXPECT_EQ(l.trackedKeys(), 0u);
}

TEST(JoinRateLimiter, KeyKeptWhileItHasRecentEvents) {
  JoinRateLimiter l;
  EXPECT_TRUE(l.allowWithinMinute("k", At(0), 10));
  EXPECT_TRUE(l.allowWithinMinute("k", At(50), 10));
  EXPECT_FALSE(l.IsBlocked("x", At(100)));  // clean-up at 100: the event at 50 is recent
  EXPECT_EQ(l.trackedKeys(), 1u);
  EXPECT_FALSE(l.IsBlocked("x", At(170)));  // clean-up at 170: nothing recent is left
  EXPECT_EQ(l.trackedKeys(), 0u);
}

TEST(JoinRateLimiter, ConcurrentUse) {
  JoinRateLimiter l;
  std::vector<std::thread> threads;
  std::atomic<int> allowed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&l, &allowed, t] {
      for (int i = 0; i < 2000; ++i) {
        TimePoint now = At(i * 0.001);
        if (l.allowWithinMinute("shared", now, 100)) ++allowed;
        l.RecordFailure("ip" + std::to_string(t), now);
        (void)l.IsBlocked("shared", now);
        (void)l.joinAvailable("shared", now, 100);
      }
    });
  }
  for (auto& th : threads) th.join();
  // All calls lie within one minute: exactly the limit was counted.
  EXPECT_EQ(allowed.load(), 100);
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(l.IsBlocked("ip" + std::to_string(t), At(2)));
}

}  // namespace
}  // namespace velmora::hub
