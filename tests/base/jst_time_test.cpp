/*
 * Checks the conversion between clock instants and text in Japan time, a constant nine hours ahead
 * of UTC. Expected instants are built from UTC calendar parts by a helper that uses only
 * std::chrono, so an offset error in the tested code cannot cancel itself out. The tables lean on
 * the places where the Japanese day and the UTC day differ, and on instants before the epoch,
 * where rounding direction shows. Formatting, parsing, day lookup and next midnight are then
 * checked against one another.
 */
#include "base/jst_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::jst {
namespace {

using namespace std::chrono;

// A UTC instant built from calendar parts, independent of the code under test.
Clock::time_point utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  // The parts are read as UTC. The calendar date becomes a day count first, and the time of day is
  // added to it, so hours of 15 and later already fall on the next day in Japan.
  return Clock::time_point{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s}};
}

struct FormatCase {
  std::string name;
  Clock::time_point t;
  std::string rfc3339;
  std::string date;
};

TEST(JstFormat, WritesTheInstantInUtcPlusNine) {
  // Fractions are cut by rounding down, not toward zero. Half a second before the epoch is
  // 08:59:59 in Japan; cutting toward zero would give 09:00:00. The date column follows the
  // Japanese day, so 15:00 UTC already shows the next date, and on 31 December the next year.
  const std::vector<FormatCase> cases = {
      {"afternoon", utc(2026, 12, 15, 13, 36, 37), "2026-12-15T22:36:37+09:00", "2026-12-15"},
      {"last second before JST midnight", utc(2026, 12, 15, 14, 59, 59), "2026-12-15T23:59:59+09:00", "2026-12-15"},
      {"JST midnight is 15:00 UTC", utc(2026, 12, 15, 15, 0, 0), "2026-12-16T00:00:00+09:00", "2026-12-16"},
      {"new year in JST before UTC", utc(2026, 12, 31, 15, 0, 0), "2027-01-01T00:00:00+09:00", "2027-01-01"},
      {"leap day", utc(2028, 2, 28, 20, 0, 0), "2028-02-29T05:00:00+09:00", "2028-02-29"},
      {"epoch", Clock::time_point{}, "1970-01-01T09:00:00+09:00", "1970-01-01"},
      {"fraction dropped", utc(2026, 1, 2, 3, 4, 5) + milliseconds{999}, "2026-01-02T12:04:05+09:00", "2026-01-02"},
      {"before the epoch rounds down", Clock::time_point{} - milliseconds{500}, "1970-01-01T08:59:59+09:00",
       "1970-01-01"},
      {"before the epoch across JST midnight", utc(1969, 12, 31, 14, 59, 59), "1969-12-31T23:59:59+09:00",
       "1969-12-31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339) << c.name;
    EXPECT_EQ(FormatDate(c.t), c.date) << c.name;
  }
}

struct ParseCase {
  std::string input;
  std::optional<Clock::time_point> want;
};

TEST(JstParseRFC3339, AcceptsZonesAndFractions) {
  // The written offset is subtracted to reach UTC: 08:06:37-05:30 is 08:06:37 plus 5:30, or
  // 13:36:37. The result can cross a day or a year, as 23:30 at -01:00 on 31 December does.
  // Fractions are accepted and dropped, even .999999999, with no rounding up.
  const std::vector<ParseCase> cases = {
      {"2026-12-15T22:36:37+09:00", utc(2026, 12, 15, 13, 36, 37)},
      {"2026-12-15T13:36:37Z", utc(2026, 12, 15, 13, 36, 37)},
      {"2026-12-15t13:36:37z", utc(2026, 12, 15, 13, 36, 37)},
      {"2026-12-15T13:36:37+00:00", utc(2026, 12, 15, 13, 36, 37)},
      {"2026-12-15T13:36:37-00:00", utc(2026, 12, 15, 13, 36, 37)},
      {"2026-12-15T08:06:37-05:30", utc(2026, 12, 15, 13, 36, 37)},
      {"2026-12-16T00:00:00+09:00", utc(2026, 12, 15, 15, 0, 0)},
      {"2026-12-31T23:30:00-01:00", utc(2027, 1, 1, 0, 30, 0)},
      {"2026-12-15T13:36:37.5Z", utc(2026, 12, 15, 13, 36, 37)},
      {"2026-12-15T13:36:37.999999999+00:00", utc(2026, 12, 15, 13, 36, 37)},
      {"2024-02-29T00:00:00Z", utc(2024, 2, 29)},
      {"2026-12-15T23:59:59+23:59", utc(2026, 12, 15, 0, 0, 59)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.input);
    // This has to be an assertion that ends the test, because the next line dereferences the
    // optional.
    ASSERT_TRUE(got.has_value()) << c.input;
    EXPECT_EQ(*got, *c.want) << c.input << " -> " << FormatRFC3339(*got);
  }
}

TEST(JstParseRFC3339, RejectsInvalidText) {
  // Each entry departs from a valid timestamp in as few places as possible, so an accepted one
  // points at the rule that was lost. The whole text must match: a trailing blank is refused just
  // like trailing letters.
  for (std::string input : {
           "",
           "garbage",
           "2026-12-15",
           "2026-12-15T13:36:37",          // no zone
           "2026-12-15 13:36:37Z",         // blank instead of T
           "2026-12-15T13:36Z",            // no seconds
           "2026-02-30T00:00:00Z",         // no such day
           "2026-02-29T00:00:00Z",         // not a leap year
           "2026-13-01T00:00:00Z",         // month 13
           "2026-00-10T00:00:00Z",         // month 0
           "2026-12-00T00:00:00Z",         // day 0
           "2026-04-31T00:00:00Z",         // April has 30 days
           "2026-12-15T24:00:00Z",         // hour 24
           "2026-12-15T23:60:00Z",         // minute 60
           "2026-12-15T23:59:60Z",         // leap second
           "2026-12-15T13:36:37.Z",        // dot without digits
           "2026-12-15T13:36:37+0900",     // offset without colon
           "2026-12-15T13:36:37+09",       // short offset
           "2026-12-15T13:36:37+24:00",    // offset hour out of range
           "2026-12-15T13:36:37+09:60",    // offset minute out of range
           "2026-12-15T13:36:37Zjunk",     // trailing text
           "2026-12-15T13:36:37+09:00 ",   // trailing blank
           " 2026-12-15T13:36:37Z",        // leading blank
           "2026-1-15T13:36:37Z",          // one-digit month
           "+026-12-15T13:36:37Z",         // sign in the year
           "2026-12-15T1a:36:37Z",         // letter in the hour
           "2026-12-15T13:36:37.12a+09:00",  // letter in the fraction
       }) {
    EXPECT_FALSE(ParseRFC3339(input).has_value()) << input;
  }
}

TEST(JstParseRFC3339, ReadsBackWhatFormatWrites) {
  // These instants are whole seconds on purpose. Formatting drops fractions, so an instant with
  // milliseconds would not come back equal.
  for (Clock::time_point t : {utc(2026, 12, 15, 13, 36, 37), utc(2000, 2, 29, 23, 0, 1), utc(2099, 12, 31, 15, 0, 0),
                              Clock::time_point{}, utc(1969, 7, 20, 20, 17, 40)}) {
    auto back = ParseRFC3339(FormatRFC3339(t));
    ASSERT_TRUE(back.has_value()) << FormatRFC3339(t);
    EXPECT_EQ(*back, t);
  }
}

// Parsing a date gives a count of days, not a clock instant. That is what lets year 0 and year
// 9999 through, where a 64-bit nanosecond count would overflow.
TEST(JstParseDate, CalendarDaysOverTheWholeFourDigitRange) {
  using std::chrono::sys_days;
  using std::chrono::year_month_day;
  struct Case {
    std::string input;
    year_month_day want;
  };
  using Y = std::chrono::year;
  using M = std::chrono::month;
  using D = std::chrono::day;
  // Century years are leap years only when divisible by 400, so 1600-02-29 is accepted here and
  // 1900-02-29 is in the list of refused dates below.
  const std::vector<Case> good = {
      {"2026-12-15", {Y{2026}, M{12}, D{15}}},
      {"2024-02-29", {Y{2024}, M{2}, D{29}}},
      {"1970-01-01", {Y{1970}, M{1}, D{1}}},
      // Beyond what a nanosecond clock holds (1677 to 2262).
      {"2263-01-01", {Y{2263}, M{1}, D{1}}},
      {"9999-12-31", {Y{9999}, M{12}, D{31}}},
      {"0000-01-01", {Y{0}, M{1}, D{1}}},
      {"1600-02-29", {Y{1600}, M{2}, D{29}}},
  };
  for (const auto& c : good) {
    auto got = ParseDate(c.input);
    ASSERT_TRUE(got.has_value()) << c.input;
    EXPECT_EQ(*got, sys_days{c.want}) << c.input;
  }
  // Within the clock's range the day is the one FormatDate writes for its JST midnight.
  for (const char* input : {"2026-12-15", "2027-01-01", "1970-01-01"}) {
    // The parsed day stands for midnight in UTC, so taking off the offset gives the instant of
    // midnight in Japan. For 2026-12-15 that is 15:00 UTC on the 14th.
    const Clock::time_point midnight{*ParseDate(input) - kOffset};
    EXPECT_EQ(FormatDate(midnight), input);
    EXPECT_EQ(FormatRFC3339(midnight), std::string(input) + "T00:00:00+09:00");
    EXPECT_EQ(Day(midnight), *ParseDate(input));
    // A day starts at its midnight and ends just before the next one, so one second earlier
    // already belongs to the previous day.
    EXPECT_EQ(Day(midnight - std::chrono::seconds(1)), *ParseDate(input) - std::chrono::days(1));
  }
  for (std::string bad : {"", "2026-02-30", "2025-02-29", "2026-13-01", "2026-12-32", "2026-1-15", "2026/12/15",
                          "2026-12-15x", "2026-12-1", "20261215", "2026-12-15T00:00:00Z", "abcd-ef-gh",
                          "9999-12-32", "0000-00-01", "1900-02-29", "-001-01-01", "10000-01-01"}) {
    EXPECT_FALSE(ParseDate(bad).has_value()) << bad;
  }
}

TEST(JstNextMidnight, IsTheNextJstMidnightStrictlyAfter) {
  const Clock::time_point midnight16 = utc(2026, 12, 15, 15);  // 2026-12-16 00:00 JST
  const Clock::time_point midnight17 = utc(2026, 12, 16, 15);
  struct Case {
    std::string name;
    Clock::time_point t;
    Clock::time_point want;
  };
  // The last case needs rounding down to the day. Ten hours before the epoch is 23:00 in Japan, so
  // midnight is one hour later, at minus nine hours. Rounding toward zero would pick the following
  // midnight, 25 hours away.
  const std::vector<Case> cases = {
      {"evening", utc(2026, 12, 15, 13, 36, 37), midnight16},
      {"morning JST is still the same JST day", utc(2026, 12, 14, 23, 0, 0), midnight16},
      {"one nanosecond before", midnight16 - nanoseconds{1}, midnight16},
      {"exactly midnight", midnight16, midnight17},
      {"just after midnight", midnight16 + milliseconds{1}, midnight17},
      {"UTC midnight is 09:00 JST", utc(2026, 12, 16, 0, 0, 0), midnight17},
      {"before the epoch", Clock::time_point{} - hours{10}, Clock::time_point{} - hours{9}},
  };
  for (const auto& c : cases) {
    Clock::time_point got = NextMidnight(c.t);
    EXPECT_EQ(got, c.want) << c.name << ": " << FormatRFC3339(got);
    // Strictly later matters to anyone who waits for the result: returning t itself at exactly
    // midnight would make the wait zero. With a constant offset no day is longer than 24 hours,
    // which is the gap when t is itself a midnight.
    EXPECT_GT(got, c.t) << c.name;
    EXPECT_LE(got - c.t, hours{24}) << c.name;
  }
}

}  // namespace
}  // namespace velmora::jst
