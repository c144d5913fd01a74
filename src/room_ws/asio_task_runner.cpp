/*
 * Runs callbacks once or repeatedly on an Asio executor and hands back a handle that can cancel
 * them. After and Every each build a timer and start it at once. The pending wait holds a
 * shared_ptr to its timer, so dropping the handle does not stop it. Wait handlers and posted
 * cancels share the timer's own strand.
 */
#include "room_ws/asio_task_runner.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>

namespace velmora::room_ws {
namespace {
namespace asio = boost::asio;
using hub::Cancelable;
using hub::TaskRunner;

class AsioTimer : public Cancelable, public std::enable_shared_from_this<AsioTimer> {
 public:
  AsioTimer(asio::any_io_executor ex, std::chrono::nanoseconds period, std::function<void()> fn, bool repeat)
      : timer_(asio::make_strand(ex)), period_(period), fn_(std::move(fn)), repeat_(repeat) {}

  void Start(std::chrono::nanoseconds first) {
    timer_.expires_after(first);
    arm();
  }

  void Cancel() override {
    // The flag stops a handler already queued with success, which timer_.cancel() can no longer
    // abort. The cancel is posted because the timer object is not thread-safe.
    cancelled_ = true;
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  void arm() {
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->cancelled_) return;
      self->fn_();
      if (self->repeat_ && !self->cancelled_) {
        // Counting from the previous expiry avoids drift: with a 50 ms period, a tick due at 100
        // is followed by 150 even if fn_ ends at 120.
        self->timer_.expires_at(self->timer_.expiry() + self->period_);
        self->arm();
      }
    });
  }

  asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  std::function<void()> fn_;
  bool repeat_;
  std::atomic<bool> cancelled_{false};
};

class AsioTaskRunner : public TaskRunner {
 public:
  explicit AsioTaskRunner(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::shared_ptr<Cancelable> After(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    auto t = std::make_shared<AsioTimer>(ex_, delay, std::move(fn), false);
    t->Start(delay);
    return t;
  }
  std::shared_ptr<Cancelable> Every(std::chrono::nanoseconds period, std::function<void()> fn) override {
    auto t = std::make_shared<AsioTimer>(ex_, period, std::move(fn), true);
    t->Start(period);
    return t;
  }

 private:
  asio::any_io_executor ex_;
};
}  // namespace

std::shared_ptr<TaskRunner> NewAsioTaskRunner(boost::asio::any_io_executor executor) {
  return std::make_shared<AsioTaskRunner>(std::move(executor));
}

}  // namespace velmora::room_ws
