#pragma once
// The process logger: every diagnostic line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message". Severity tags are part of the message text.
#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace velmora::log {

void Line(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  Line("[INFO] " + fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warn(fmt::format_string<Args...> f, Args&&... args) {
  Line("[WARN] " + fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
  Line("[ERROR] " + fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  Line("[FATAL] " + fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture the log by replacing the sink; nullptr restores standard error.
void SetSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace velmora::log
