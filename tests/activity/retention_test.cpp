/*
 * Tests how old day files leave the log directory: which dates count as expired, what a new
 * retention period deletes at once, and what the background task deletes at JST midnight. Time
 * comes from a TestClock that the tests move by hand, so a midnight can be reached without waiting
 * for it. TaskEvents carries the task's callbacks over to the test thread. The task tests
 * therefore go in steps: set the clock, wake the task, wait for its next recorded sleep, then look
 * at the files and the reported prunings.
 */
#include "activity/retention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/jst_time.h"
#include "base/log.h"
#include "support/temp_dir.h"
#include "test_clock.h"

namespace velmora::activity {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// A retention of N days keeps today and the N-1 days before it, counted in JST calendar days. With
// 30 days on 2025-01-30 the newest expired date is 2024-12-31; with 2 days on 2024-03-01 it is
// 2024-02-28, so the leap day stays.
TEST(ActivityRetention, Expiry) {
  struct Case {
    const char* name;
    std::string date;
    const char* now;
    int days;
    bool want;
  };
  // The far years matter because a signed 64-bit count of nanoseconds from 1970 spans only about
  // 1677 to 2262, and dates outside it must still compare correctly. A million days is about 2737
  // years, more than lies between year zero and 2025.
  const Case cases[] = {
      {"retention 0 keeps everything", "2000-01-01", "2025-04-01T12:00:00+09:00", 0, false},
      {"negative retention keeps everything", "2000-01-01", "2025-04-01T12:00:00+09:00", -3, false},
      {"today stays with 1", "2025-04-01", "2025-04-01T23:59:59+09:00", 1, false},
      {"yesterday goes with 1", "2025-03-31", "2025-04-01T00:00:00+09:00", 1, true},
      {"yesterday stays with 2", "2025-03-31", "2025-04-01T23:59:59+09:00", 2, false},
      {"two days ago goes with 2", "2025-03-30", "2025-04-01T00:00:00+09:00", 2, true},
      {"JST midnight, though UTC is still the day before", "2025-03-31", "2025-03-31T15:00:00Z", 1, true},
      {"one second before JST midnight", "2025-03-31", "2025-03-31T14:59:59Z", 1, false},
      {"future dates never expire", "2025-04-05", "2025-04-01T12:00:00+09:00", 1, false},
      {"across a year", "2024-12-31", "2025-01-30T08:00:00+09:00", 30, true},
      {"leap day", "2024-02-29", "2024-03-01T08:00:00+09:00", 2, false},
      {"not a calendar date", "2025-02-30", "2025-04-01T12:00:00+09:00", 1, false},
      {"not a date at all", "notes", "2025-04-01T12:00:00+09:00", 1, false},
      {"past the nanosecond clock's end, still the future", "2263-01-01", "2025-04-01T12:00:00+09:00", 1, false},
      {"the last four-digit day", "9999-12-31", "2025-04-01T12:00:00+09:00", 1, false},
      {"the epoch's day", "1970-01-01", "2025-04-01T12:00:00+09:00", 1, true},
      {"before the nanosecond clock's start", "1600-01-01", "2025-04-01T12:00:00+09:00", 1, true},
      {"year zero", "0000-01-01", "2025-04-01T12:00:00+09:00", 1, true},
      {"a retention longer than all of history", "0000-01-01", "2025-04-01T12:00:00+09:00", 1000000, false},
      {"not a calendar day in year zero", "0000-02-30", "2025-04-01T12:00:00+09:00", 1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(expired(c.date, At(c.now), c.days), c.want) << c.name;
}

TEST(ActivityRetention, SettingThePeriodPrunesDayFilesOnly) {
  TempDir tmp;
  TestClock clock(At("2025-04-03T12:00:00+09:00"));
  auto logger = std::move(*Logger::New(tmp.str(), clock.Options()));
  // Today is 2025-04-03 and the period will be 1, so today's file stays. The other names miss the
  // pattern (month 13, another ending, an upper-case prefix) or lie in the future.
  const std::vector<std::string> kept = {
      "room-2025-04-03.jsonl", "room-notes.jsonl", "room-2020-01-01.jsonl.bak", "notes.txt",
      "room-2025-13-01.jsonl", "room-.jsonl",      "ROOM-2020-01-01.jsonl",
      // Future days never expire, however far.
      "room-2263-01-01.jsonl", "room-9999-12-31.jsonl",
  };
  const std::vector<std::string> old = {"room-2025-04-02.jsonl", "room-2025-03-01.jsonl", "room-1999-12-31.jsonl",
                                        "room-1970-01-01.jsonl", "room-0000-01-01.jsonl"};
  for (const auto& n : kept) tmp.Write(n, "x\n");
  for (const auto& n : old) tmp.Write(n, "x\n");
  fs::create_directory(tmp / "room-2020-01-01.jsonl");  // a directory with a day file's name
  tmp.Write("target.txt", "t");
  fs::create_symlink(tmp / "target.txt", tmp / "room-2020-01-02.jsonl");  // not a regular file

  ASSERT_TRUE(logger->SetRetentionDays(0));
  for (const auto& n : old) EXPECT_TRUE(fs::exists(tmp / n)) << "retention 0 deletes nothing: " << n;

  auto refused = logger->SetRetentionDays(-1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "ログ保存日数は0以上の整数で指定してください");
  // The refused value leaves the earlier setting of 0 in force.
  EXPECT_EQ(logger->RetentionDays(), 0);

  // The pruning is finished when the call returns, so the files can be checked without waiting.
  ASSERT_TRUE(logger->SetRetentionDays(1));
  EXPECT_EQ(logger->RetentionDays(), 1);
  for (const auto& n : old) EXPECT_FALSE(fs::exists(tmp / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(tmp / n)) << n;
  EXPECT_TRUE(fs::is_directory(tmp / "room-2020-01-01.jsonl"));
  // is_symlink looks at the link itself, while exists would follow it to target.txt.
  EXPECT_TRUE(fs::is_symlink(tmp / "room-2020-01-02.jsonl"));
  EXPECT_TRUE(fs::exists(tmp / "target.txt"));
}

TEST(ActivityRetention, AMissingDirectoryIsAnError) {
  TempDir tmp;
  TestClock clock(At("2025-04-03T12:00:00+09:00"));
  const std::string dir = tmp / "logs";
  auto logger = std::move(*Logger::New(dir, clock.Options()));
  // fs::remove takes a directory only when it is empty, so nothing may be logged before this.
  fs::remove(dir);
  auto st = SetRetentionDays(logger.get(), 7);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "open " + dir + ": no such file or directory");
  ASSERT_TRUE(SetRetentionDays(logger.get(), 0)) << "0 prunes nothing, so lists nothing";
}

// What the midnight task reports, for a test to wait on.
class TaskEvents {
 public:
  // Both callbacks capture this, so a TaskEvents has to outlive its task. The tests declare it
  // first, and destruction in reverse order then ends the task before the events.
  RetentionTask::Options Options() {
    RetentionTask::Options o;
    o.recheck = std::chrono::hours(1);  // only the test's wakes move it along
    o.onSleep = [this](Clock::time_point midnight) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(midnight);
      cv_.notify_all();
    };
    o.onPrune = [this](const Status& st) {
      std::lock_guard lock(mu_);
      prunes_.push_back(st ? std::string("ok") : st.error().message);
      cv_.notify_all();
    };
    return o;
  }
  // Waits for the n-th sleep and returns the midnight it waits for.
  Clock::time_point Sleep(std::size_t n) {
    // n counts from 1 over the life of the object. A sleep recorded before the call satisfies the
    // wait at once, so a task that runs ahead of the test is not missed.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleeps_.size() >= n; });
    return sleeps_[n - 1];
  }
  std::vector<std::string> Prunes() {
    std::lock_guard lock(mu_);
    return prunes_;
  }

 private:
  // Guards both vectors, which the callbacks fill while the test thread reads them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> sleeps_;
  std::vector<std::string> prunes_;
};

TEST(ActivityRetention, TheMidnightTaskPrunesAtJSTMidnightByTheWallClock) {
  TempDir tmp;
  TestClock clock(At("2025-04-01T12:00:00+09:00"));
  auto logger = std::move(*Logger::New(tmp.str(), clock.Options()));
  tmp.Write("room-2025-03-31.jsonl", "");
  tmp.Write("room-2025-04-01.jsonl", "");
  ASSERT_TRUE(logger->SetRetentionDays(1));
  EXPECT_FALSE(fs::exists(tmp / "room-2025-03-31.jsonl")) << "pruned at once by the setting";
  tmp.Write("room-2025-03-30.jsonl", "");  // appears later; only a midnight removes it

  TaskEvents events;
  RetentionTask task(logger.get(), events.Options());
  EXPECT_EQ(events.Sleep(1), At("2025-04-02T00:00:00+09:00"));
  EXPECT_TRUE(fs::exists(tmp / "room-2025-03-30.jsonl")) << "no pruning at start";

  // Woken a moment before midnight: back to sleep, nothing pruned.
  clock.Set(At("2025-04-01T23:59:59+09:00") + std::chrono::milliseconds(999));
  task.Wake();
  EXPECT_EQ(events.Sleep(2), At("2025-04-02T00:00:00+09:00"));
  EXPECT_TRUE(events.Prunes().empty());
  EXPECT_TRUE(fs::exists(tmp / "room-2025-04-01.jsonl"));

  // Midnight.
  clock.Set(At("2025-04-02T00:00:00+09:00"));
  task.Wake();
  // The task reports a pruning before it goes back to sleep, so waiting for the next sleep first
  // makes the checks below free of races.
  EXPECT_EQ(events.Sleep(3), At("2025-04-03T00:00:00+09:00"));
  EXPECT_EQ(events.Prunes(), std::vector<std::string>{"ok"});
  EXPECT_FALSE(fs::exists(tmp / "room-2025-04-01.jsonl"));
  EXPECT_FALSE(fs::exists(tmp / "room-2025-03-30.jsonl"));

  // The clock set back by two days: it waits for the midnight after the new reading,
  // without pruning.
  tmp.Write("room-2025-04-02.jsonl", "");
  clock.Set(At("2025-03-31T10:00:00+09:00"));
  task.Wake();
  EXPECT_EQ(events.Sleep(4), At("2025-04-01T00:00:00+09:00"));
  EXPECT_EQ(events.Prunes().size(), 1u);

  // A machine that slept over several midnights prunes once on waking.
  clock.Set(At("2025-04-05T08:00:00+09:00"));
  task.Wake();
  // Five midnights, 04-01 to 04-05, lie between the two clock readings, yet the count of prunings
  // rises only from 1 to 2.
  EXPECT_EQ(events.Sleep(5), At("2025-04-06T00:00:00+09:00"));
  EXPECT_EQ(events.Prunes().size(), 2u);
  EXPECT_FALSE(fs::exists(tmp / "room-2025-04-02.jsonl"));
  // The destructor stops the task although its next midnight is far away.
}

TEST(ActivityRetention, AFailedMidnightPruningIsLogged) {
  TempDir tmp;
  TestClock clock(At("2025-04-01T23:00:00+09:00"));
  const std::string dir = tmp / "logs";
  auto logger = std::move(*Logger::New(dir, clock.Options()));
  ASSERT_TRUE(logger->SetRetentionDays(3));
  // The directory goes only after the period is set, because setting 3 days prunes too and would
  // fail without it.
  fs::remove(dir);

  std::mutex mu;
  std::vector<std::string> logged;
  // The sink writes to locals of this test, under a lock because the line comes from the task's
  // pruning.
  log::SetSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  });
  TaskEvents events;
  {
    // The inner scope destroys the task before the sink is reset and before logged is read without
    // the lock.
    RetentionTask task(logger.get(), events.Options());
    // Waiting here fixes the awaited midnight at 04-02 before the clock moves one second past it.
    events.Sleep(1);
    clock.Set(At("2025-04-02T00:00:01+09:00"));
    task.Wake();
    events.Sleep(2);
  }
  log::SetSinkForTesting(nullptr);
  const std::string want = "open " + dir + ": no such file or directory";
  EXPECT_EQ(events.Prunes(), std::vector<std::string>{want});
  ASSERT_EQ(logged.size(), 1u);
  // Only the end is compared, which leaves room for whatever the logger puts before the message.
  EXPECT_TRUE(logged[0].ends_with("ログ保存期間の適用に失敗しました: " + want + "\n")) << logged[0];
}

TEST(ActivityRetention, StoppingEndsTheTaskAndNoLoggerRunsNothing) {
  TempDir tmp;
  TestClock clock(At("2025-04-01T12:00:00+09:00"));
  auto logger = std::move(*Logger::New(tmp.str(), clock.Options()));
  TaskEvents events;
  RetentionTask task(logger.get(), events.Options());
  events.Sleep(1);
  task.Stop();
  // After the stop nothing runs any more, even when woken past midnight.
  clock.Set(At("2025-04-03T00:00:00+09:00"));
  task.Wake();
  // Stop may be called again on a task that has already ended.
  task.Stop();
  EXPECT_TRUE(events.Prunes().empty());

  TaskEvents none;
  // With a null logger, Wake and Stop must still return and no pruning may be reported.
  RetentionTask idle(nullptr, none.Options());
  idle.Wake();
  idle.Stop();
  EXPECT_TRUE(none.Prunes().empty());
}

}  // namespace
}  // namespace velmora::activity
