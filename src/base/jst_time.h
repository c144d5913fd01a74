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
// Parses "YYYY-MM-DD" as the start of that day in JST.
std::optional<Clock::time_point> ParseDate(std::string_view s);
// The next JST midnight strictly after t.
Clock::time_point NextMidnight(Clock::time_point t);

}  // namespace velmora::jst
