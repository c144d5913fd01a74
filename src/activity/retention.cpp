/*
 * One worker thread alternates a bounded wait with a check of the logger's clock against a
 * remembered midnight, and prunes once that is reached. Wake and Stop both cut the wait short, but
 * only Stop ends the loop.
 */
#include "activity/retention.h"

#include <algorithm>

#include "base/jst_time.h"
#include "base/log.h"

namespace velmora::activity {

RetentionTask::RetentionTask(Logger* logger, Options options) : logger_(logger), options_(std::move(options)) {
  if (logger_ == nullptr) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

RetentionTask::~RetentionTask() { Stop(); }

void RetentionTask::Stop() {
  // False after an earlier Stop or with a null logger, so the destructor can always call this.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void RetentionTask::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void RetentionTask::run(std::stop_token stop) {
  Clock::time_point midnight = jst::NextMidnight(logger_->Now());
  while (!stop.stop_requested()) {
    if (options_.onSleep) options_.onSleep(midnight);
    {
      const auto left = midnight - logger_->Now();
      // Five hours left with a one-minute recheck waits one minute; a midnight already passed
      // waits zero. A negative recheck would break clamp's bounds.
      const auto sleep =
          std::clamp<Clock::duration>(left, Clock::duration::zero(),
                                      std::chrono::duration_cast<Clock::duration>(options_.recheck));
      std::unique_lock lock(mu_);
      // The flag keeps a Wake that arrives before the wait from being lost.
      cv_.wait_for(lock, stop, sleep, [this] { return woken_; });
      woken_ = false;
    }
    if (stop.stop_requested()) return;
    const Clock::time_point now = logger_->Now();
    if (now >= midnight) {
      Status pruned = logger_->Prune();
      // A failed pruning is not retried before the next midnight.
      if (!pruned) log::Printf("ログ保存期間の適用に失敗しました: {}", pruned.error().message);
      if (options_.onPrune) options_.onPrune(pruned);
    }
    // The next midnight after the clock's present reading: the one after the pruning, or
    // an earlier one when the clock was set back.
    midnight = jst::NextMidnight(now);
  }
}

}  // namespace velmora::activity
