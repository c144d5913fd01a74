/*
 * Stamps each message with local time and writes it as one line to stderr, or to the sink if one
 * is set.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace velmora::log {
namespace {
std::mutex mu;
std::function<void(std::string_view)> sink;
}  // namespace

void Line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // Guards sink and keeps lines whole across threads. The sink runs under this lock, so it must
  // not log itself.
  std::lock_guard lock(mu);
  if (sink) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetSinkForTesting(std::function<void(std::string_view)> s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
}

}  // namespace velmora::log
