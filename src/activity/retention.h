#pragma once
// The midnight pruning of the activity log: a thread that sleeps until the next JST
// midnight, deletes the day files past the retention period, and sleeps again, until it is
// stopped. It does not prune when it starts (start-up pruning is SetRetentionDays's).
//
// Midnight is wall-clock time, so the clock is read again on every wake and at least every
// `recheck`: a clock set back, set forward or a suspended machine neither prunes early nor
// skips a midnight for longer than that.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "activity/logger.h"

namespace velmora::activity {

struct RetentionOptions {
  // The longest single sleep.
  std::chrono::milliseconds recheck = std::chrono::minutes(1);
  // Observers, called on the task's thread: each time it goes to sleep, with the midnight
  // it is waiting for, and after each pruning with its result.
  std::function<void(Clock::time_point midnight)> onSleep;
  std::function<void(const Status&)> onPrune;
};

class RetentionTask {
 public:
  using Options = RetentionOptions;

  // Runs against `logger`'s clock and files; with a null logger nothing runs. The logger
  // must outlive the task.
  explicit RetentionTask(Logger* logger, Options options = {});
  RetentionTask(const RetentionTask&) = delete;
  RetentionTask& operator=(const RetentionTask&) = delete;
  // Stops and joins the thread.
  ~RetentionTask();

  void Stop();
  // Makes the task read the clock now (tests that move their clock use it).
  void Wake();

 private:
  void run(std::stop_token stop);

  Logger* logger_;
  Options options_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool woken_ = false;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace velmora::activity
