#pragma once
// Times the system writes are RFC 3339 with seconds in the fixed zone "JST" (UTC+9);
// calendar dates are YYYY-MM-DD in that zone.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::jst {

using Clock = std::chrono::system_clock;
inline constexpr std::chrono::seconds kOffset{9 * 3600};

// "2026-12-15T22:36:37+09:00"
std::string FormatRFC3339(Clock::time_point t);
// "2026-12-15"
std::string FormatDate(Clock::time_point t);
// Parses RFC 3339 with any offset (or "Z"); fractional seconds are accepted and dropped.
std::optional<Clock::time_point> ParseRFC3339(std::string_view s);
// Parses "YYYY-MM-DD" (years 0000 to 9999) as a calendar day. Days, not a clock point:
// dates come from file names and requests, and a nanosecond clock ends in 2262.
std::optional<std::chrono::sys_days> ParseDate(std::string_view s);
// The JST calendar day that t falls on.
std::chrono::sys_days Day(Clock::time_point t);
// The next JST midnight strictly after t.
Clock::time_point NextMidnight(Clock::time_point t);

}  // namespace velmora::jst
