/*
 * Gives the tests a clock they can set: the logger receives a function that shares the atomic time
 * point with TestClock, so Set reaches a logger already running, also across threads.
 */
#pragma once
// The logger's clock as the activity tests set it.
#include <atomic>
#include <memory>
#include <string_view>

#include "activity/logger.h"
#include "base/jst_time.h"

namespace velmora::activity {

// The result is dereferenced unchecked, so the text must be valid RFC 3339.
inline Clock::time_point At(std::string_view rfc3339) { return *jst::ParseRFC3339(rfc3339); }

struct TestClock {
  std::shared_ptr<std::atomic<Clock::time_point>> t;
  explicit TestClock(Clock::time_point start) : t(std::make_shared<std::atomic<Clock::time_point>>(start)) {}
  void Set(Clock::time_point v) const { t->store(v); }
  Logger::Options Options() const {
    return Logger::Options{[t = t] { return t->load(); }};
  }
};

}  // namespace velmora::activity
