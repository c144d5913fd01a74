/*
 * Converts between clock instants and JST text or calendar days. Going out, an instant is shifted
 * forward by kOffset and then cut into day and time of day as if it were UTC; coming back, the
 * offset is subtracted. The parsers check length and separators before they read digits, and leave
 * it to makeDay to refuse dates that do not exist.
 */
#include "base/jst_time.h"

#include <fmt/format.h>

#include <charconv>

namespace velmora::jst {
using namespace std::chrono;

namespace {
struct Parts {
  year_month_day ymd;
  hh_mm_ss<seconds> hms;
};

Parts split(Clock::time_point t) {
  // Flooring, unlike truncation, also rounds down before 1970, so the time of day is never
  // negative. 20:00 UTC on the 15th becomes 05:00 on the 16th.
  auto local = floor<seconds>(t) + kOffset;
  auto day = floor<days>(local);
  return {year_month_day{day}, hh_mm_ss<seconds>{local - day}};
}

// Digits are checked one by one because from_chars would accept a minus sign and stop quietly at
// other characters. On failure out is left untouched.
bool readInt(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > s.size()) return false;
  for (std::size_t i = pos; i < pos + len; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return true;
}

std::optional<sys_days> makeDay(int y, int m, int d) {
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // Refuses month 13 or 2026-02-29, for example.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}
}  // namespace

std::string FormatRFC3339(Clock::time_point t) {
  Parts p = split(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+09:00", static_cast<int>(p.ymd.year()),
                     static_cast<unsigned>(p.ymd.month()), static_cast<unsigned>(p.ymd.day()),
                     p.hms.hours().count(), p.hms.minutes().count(), p.hms.seconds().count());
}

std::string FormatDate(Clock::time_point t) {
  Parts p = split(t);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(p.ymd.year()),
                     static_cast<unsigned>(p.ymd.month()), static_cast<unsigned>(p.ymd.day()));
}

std::optional<sys_days> ParseDate(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !readInt(s, 0, 4, y) || !readInt(s, 5, 2, m) ||
      !readInt(s, 8, 2, d))
    return std::nullopt;
  return makeDay(y, m, d);
}

// The result names the JST date; as an instant, that day begins kOffset earlier.
sys_days Day(Clock::time_point t) { return floor<days>(floor<seconds>(t) + kOffset); }

std::optional<Clock::time_point> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':' || !readInt(s, 0, 4, y) || !readInt(s, 5, 2, mo) || !readInt(s, 8, 2, d) ||
      !readInt(s, 11, 2, h) || !readInt(s, 14, 2, mi) || !readInt(s, 17, 2, sec))
    return std::nullopt;
  // A leap second, written as 60, is refused.
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos, ++digits;
    if (digits == 0) return std::nullopt;
  }
  seconds offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!readInt(s, pos + 1, 2, oh) || !readInt(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset says how far local time is ahead of UTC, so it is subtracted at the end:
    // 22:36:37+09:00 is 13:36:37 UTC.
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto day = makeDay(y, mo, d);
  if (!day) return std::nullopt;
  return Clock::time_point{*day + hours{h} + minutes{mi} + seconds{sec} - offset};
}

Clock::time_point NextMidnight(Clock::time_point t) {
  auto local = floor<seconds>(t) + kOffset;
  auto day = floor<days>(local);
  // At exactly midnight, day is the day just begun, so the result is a full 24 hours later.
  return Clock::time_point{day + days{1} - kOffset};
}

}  // namespace velmora::jst
