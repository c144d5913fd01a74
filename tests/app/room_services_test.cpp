// The room's side of the activity log: records are stamped when they happen, written in
// order by the log thread, and none is lost when the room shuts down.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <mutex>

#include "activity/logger.h"
#include "app/room_services.h"
#include "base/jst_time.h"
#include "base/log.h"
#include "support/temp_dir.h"

namespace velmora::app {
namespace {

using Clock = std::chrono::system_clock;

// Gives each test a real activity logger that writes into a temporary directory and reads a clock
// the test moves by hand. A test sends entries through a QueuedActivityLog, flushes or destroys
// it, and then reads the files back with Lines(). The logger is declared last, so it is destroyed
// before the clock, the mutex and the directory it uses.
struct QueuedLogTest : ::testing::Test {
  testing::TempDir dir;
  std::mutex clockMu;
  // A fixed start, 14:46:40 in JST, so the results don't depend on when the tests run.
  Clock::time_point clock = Clock::time_point{} + std::chrono::seconds(1'765'000'000);
  std::unique_ptr<activity::Logger> logger;

  void SetUp() override {
    activity::Logger::Options o;
    o.now = [this] {
      std::lock_guard lock(clockMu);
      return clock;
    };
    auto made = activity::Logger::New(dir / "logs", o);
    ASSERT_TRUE(made && *made);
    logger = std::move(*made);
  }
  void SetClock(Clock::time_point t) {
    std::lock_guard lock(clockMu);
    clock = t;
  }
  // Reads the dates from the back, which is oldest first if ListDates() puts the newest first, and
  // keeps the line order within a file. A line that is not a JSON object throws and fails the
  // test.
  std::vector<boost::json::object> Lines() {
    std::vector<boost::json::object> out;
    auto dates = logger->ListDates();
    EXPECT_TRUE(dates);
    for (auto it = dates->rbegin(); it != dates->rend(); ++it) {
      std::ifstream in(logger->filePathForDate(*it));
      for (std::string line; std::getline(in, line);) out.push_back(boost::json::parse(line).as_object());
    }
    return out;
  }
  static hub::LogEntry Event(std::string event, std::string user, std::int64_t stay = -1) {
    hub::LogEntry e;
    e.event = std::move(event);
    e.userCount = 1;
    e.userID = std::move(user);
    e.name = "あおい";
    e.staySeconds = stay;
    return e;
  }
};

TEST_F(QueuedLogTest, RecordsCarryTheTimeTheyHappenedNotTheTimeTheyWereWritten) {
  QueuedActivityLog log(*logger);
  log.HoldWriterForTesting(true);  // written only after the clock has moved on
  // Read without the lock because only this thread ever changes the clock.
  const auto joinedAt = clock;
  log.Record(Event("join", "u-1"));
  // Just before midnight JST, then after it: the leave belongs to the next day's file.
  const auto lateAt = jst::NextMidnight(joinedAt) - std::chrono::seconds(1);
  SetClock(lateAt);
  log.Record(Event("leave", "u-1", 0));
  SetClock(lateAt + std::chrono::hours(2));
  log.HoldWriterForTesting(false);
  log.Flush();

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("ts").as_string(), jst::FormatRFC3339(joinedAt));
  EXPECT_EQ(lines[1].at("ts").as_string(), jst::FormatRFC3339(lateAt));
  EXPECT_FALSE(lines[1].contains("stay_seconds"));  // 0 and "not part of it" are both left out
  auto dates = logger->ListDates();
  ASSERT_TRUE(dates);
  // lateAt is 23:59:59 JST on the day of the join, so both records share one file although the
  // clock read 01:59:59 of the next day when the writer was released.
  EXPECT_EQ(*dates, std::vector<std::string>{jst::FormatDate(joinedAt)});
}

TEST_F(QueuedLogTest, ChatReachesTheLogOnlyWhenModerationIsOnAndARuleMatches) {
  QueuedActivityLog log(*logger);
  // Same text as for u-3 below, so only the switch makes the difference.
  log.CheckChat(Event("", "u-1"), "send me nudes");  // switch off
  logger->SetModerationEnabled(true);
  log.CheckChat(Event("", "u-2"), "こんにちは");
  log.CheckChat(Event("", "u-3"), "send me nudes");
  log.Flush();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("event").as_string(), "flagged_chat");
  EXPECT_EQ(lines[0].at("user_id").as_string(), "u-3");
}

TEST_F(QueuedLogTest, ShuttingDownWritesEverythingQueuedInOrder) {
  constexpr int kRecords = 2000;
  {
    // There is no Flush() here: the destructor at the end of the block has to write what is still
    // queued, so Lines() must come after it.
    QueuedActivityLog log(*logger);
    for (int i = 0; i < kRecords; ++i) log.Record(Event(i % 2 ? "leave" : "join", "u-" + std::to_string(i), i));
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(lines[i].at("user_id").as_string(), "u-" + std::to_string(i)) << i;
}

TEST_F(QueuedLogTest, AStalledWriterDropsWhatDoesNotFitAndSaysSoOnce) {
  std::vector<std::string> warnings;
  log::SetSinkForTesting([&](std::string_view line) { warnings.emplace_back(line); });
  {
    QueuedActivityLog log(*logger, 3);
    log.HoldWriterForTesting(true);
    // With room for 3, u-0 to u-2 are queued and u-3 to u-5 are dropped: three losses, but a
    // single warning.
    for (int i = 0; i < 6; ++i) log.Record(Event("join", "u-" + std::to_string(i)));
    log.HoldWriterForTesting(false);
    log.Flush();
    log.Record(Event("join", "u-after"));  // room again once the writer caught up
  }
  // The sink refers to the local warnings, so it must be removed before they go out of scope, and
  // after the log above has been destroyed.
  log::SetSinkForTesting(nullptr);
  std::vector<std::string> users;
  for (const auto& l : Lines()) users.emplace_back(l.at("user_id").as_string());
  EXPECT_EQ(users, (std::vector<std::string>{"u-0", "u-1", "u-2", "u-after"}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("[WARN] 活動ログの書き込みが追いつかないため記録を破棄しています"), std::string::npos);
}

}  // namespace
}  // namespace velmora::app
