#pragma once
// The daily activity log: JSON lines in one file per JST calendar day
// (dir/room-YYYY-MM-DD.jsonl), with a size limit per file, a reserve that only operational
// events may use, a retention period, and an optional check of chat messages against the
// moderation rules. Writing never reports errors to its callers: a record that cannot be
// written is dropped, and the process log says so once per run of such drops, with the
// cause. A log directory removed while running is made again. Thread-safe.
//
// Every operation also has a form taking a possibly null Logger*, for a server whose log
// directory is blank: then nothing is written or read, and everything succeeds except
// SetRetentionDays with negative days.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "activity/day_reader.h"
#include "activity/entry.h"
#include "activity/export.h"
#include "base/error.h"
#include "base/mutex.h"

namespace velmora::activity {

using Clock = std::chrono::system_clock;

// A day file may grow this far through operational events...
inline constexpr std::int64_t dailyLogLimit = 67108864;
// ...and this much of it is kept back from flagged chat.
inline constexpr std::int64_t operationsReserve = 1048576;

inline constexpr std::string_view kNegativeRetention = "ログ保存日数は0以上の整数で指定してください";
inline constexpr std::string_view kBadDate = "日付形式は YYYY-MM-DD で指定してください";

// "YYYY-MM-DD" in ASCII digits (the form only; the month may be 13).
bool isDateForm(std::string_view s);

// True when the day file of `date` is past a retention of `retentionDays` at `now`: the whole
// days from the date's JST midnight to today's are at least `retentionDays`. Never for a
// retention of 0 or less, a date that is not a valid calendar date, or a future date.
bool expired(std::string_view date, Clock::time_point now, int retentionDays);

class Logger {
 public:
  struct Options {
    // The wall clock for timestamps, file dates and expiry; the system clock when empty.
    std::function<Clock::time_point()> now;
  };

  // nullptr (and no error) when `dir` is blank; otherwise creates the directory (0700).
  static Result<std::unique_ptr<Logger>> New(std::string_view dir, Options options = {});

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes an operational event; other events are ignored, a moderation value is dropped.
  void Record(Entry e);
  // When the switch is on and a rule matches, writes a "flagged_chat" record with the
  // matching categories and the message as received.
  void RecordChat(std::string_view message, Entry e);
  void SetModerationEnabled(bool on);
  bool ModerationEnabled() const { return moderationEnabled_.load(); }
  // Sets the period and deletes the expired day files at once.
  Status SetRetentionDays(int days);
  int RetentionDays();
  // Deletes the day files past the retention period (the midnight task's work).
  Status Prune();

  const std::string& Dir() const { return dir_; }
  Clock::time_point Now() const { return now_(); }
  std::string TodayDate() const;
  std::string filePathForDate(std::string_view date) const;

  // The dates that have a day file, newest first.
  Result<std::vector<std::string>> ListDates() const;
  // A snapshot reader over one day (empty when the day has no file).
  Result<DayReader> OpenDay(std::string_view date);
  // The day's summary and the last `limit` selected records (all when limit <= 0), in
  // file order. With a scan error the records read before it come back with the error.
  struct Day {
    DaySummary summary;
    std::vector<Entry> entries;
    Status status;
  };
  Day ReadDay(std::string_view date, std::string_view type, int limit);

 private:
  Logger(std::string dir, std::function<Clock::time_point()> now);
  void record(Entry e);
  // Drops a record that could not be written: the first of a run of such drops is logged
  // with its cause, and the next record written logs how many were lost.
  void dropLocked(std::string_view date, const Error& cause) REQUIRES(mu_);
  Status pruneLocked(Clock::time_point now) REQUIRES(mu_);

  const std::string dir_;
  const std::function<Clock::time_point()> now_;
  Mutex mu_;
  int retentionDays_ GUARDED_BY(mu_) = 0;
  std::string lastLimitWarning_ GUARDED_BY(mu_);
  int dropped_ GUARDED_BY(mu_) = 0;  // records dropped since the last one written
  std::atomic<bool> moderationEnabled_{false};
};

// The forms for a possibly absent logger.
void Record(Logger* logger, Entry e);
void RecordChat(Logger* logger, std::string_view message, Entry e);
void SetModerationEnabled(Logger* logger, bool on);
Status SetRetentionDays(Logger* logger, int days);  // refuses negative days even without a logger
std::string TodayDate(const Logger* logger);        // the system clock without a logger
Result<std::vector<std::string>> ListDates(const Logger* logger);
Result<DayReader> OpenDay(Logger* logger, std::string_view date);
Logger::Day ReadDay(Logger* logger, std::string_view date, std::string_view type, int limit);

}  // namespace velmora::activity
