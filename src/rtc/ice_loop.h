#pragma once
// The thread that runs libnice: a GLib main loop on a private GMainContext. Every ICE agent,
// DTLS state machine and timer of the peer connections that share a loop lives on this one
// thread; other threads hand work to it with Post or Call.
#include <glib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace velmora::rtc {

class IceLoop : public std::enable_shared_from_this<IceLoop> {
 public:
  // A repeating timer on the loop; stops when the callback returns false or the handle dies.
  class Timer {
   public:
    Timer() = default;
    explicit Timer(GSource* s) : source_(s) {}
    Timer(Timer&& o) noexcept : source_(o.source_) { o.source_ = nullptr; }
    Timer& operator=(Timer&& o) noexcept;
    ~Timer() { Stop(); }
    void Stop();
    bool Active() const { return source_ != nullptr; }

   private:
    GSource* source_ = nullptr;
  };

  // A loop with its own thread.
  static std::shared_ptr<IceLoop> Create();
  // The process's default loop, made on first use and ended when nothing uses it any more.
  static std::shared_ptr<IceLoop> Shared();

  ~IceLoop();
  IceLoop(const IceLoop&) = delete;
  IceLoop& operator=(const IceLoop&) = delete;

  GMainContext* Context() const { return context_; }
  bool InLoopThread() const { return std::this_thread::get_id() == threadId_; }

  // Runs fn on the loop thread after everything posted before it.
  void Post(std::function<void()> fn);

  // Runs fn on the loop thread and waits for its result; runs it at once when already there.
  template <class F>
  auto Call(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (InLoopThread()) return fn();
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto future = task.get_future();
    Post([&task] { task(); });
    return future.get();
  }

  Timer StartTimer(std::chrono::milliseconds interval, std::function<bool()> fn);

 private:
  IceLoop();
  static gboolean drain(gpointer self);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::thread::id threadId_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
};

}  // namespace velmora::rtc
