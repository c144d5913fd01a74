/*
 * Runs a GLib main loop on a thread of its own and feeds it work from other threads. Post queues a
 * function and makes sure one idle source is pending; drain then runs the queue on the loop
 * thread. Timers are separate sources on the same context, so their callbacks and the posted tasks
 * never overlap.
 */
#include "rtc/ice_loop.h"

namespace velmora::rtc {

// The old timer is stopped before its pointer is overwritten, or it would keep firing with no
// handle to stop it.
IceLoop::Timer& IceLoop::Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    Stop();
    source_ = o.source_;
    o.source_ = nullptr;
  }
  return *this;
}

void IceLoop::Timer::Stop() {
  if (!source_) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

IceLoop::IceLoop() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> started;
  auto ready = started.get_future();
  // The thread holds its own references, since after a detach it still uses both objects once the
  // destructor has dropped its own.
  GMainContext* ctx = g_main_context_ref(context_);
  GMainLoop* loop = g_main_loop_ref(loop_);
  thread_ = std::thread([ctx, loop, &started] {
    // libnice and GIO attach their sources to the thread-default context.
    g_main_context_push_thread_default(ctx);
    // Report the start from inside the running loop: a quit that came before
    // g_main_loop_run would be lost.
    GSource* s = g_idle_source_new();
    g_source_set_callback(
        s,
        [](gpointer p) -> gboolean {
          static_cast<std::promise<void>*>(p)->set_value();
          return G_SOURCE_REMOVE;
        },
        &started, nullptr);
    g_source_attach(s, ctx);
    g_source_unref(s);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  });
  threadId_ = thread_.get_id();
  // The thread's lambda refers to the local promise, so the constructor must not return before it
  // is fulfilled.
  ready.wait();
}

std::shared_ptr<IceLoop> IceLoop::Create() { return std::shared_ptr<IceLoop>(new IceLoop()); }

std::shared_ptr<IceLoop> IceLoop::Shared() {
  // The weak pointer lets the loop end with its last user; the lock keeps two first callers from
  // making two loops.
  static std::mutex mu;
  static std::weak_ptr<IceLoop> shared;
  std::lock_guard lock(mu);
  auto loop = shared.lock();
  if (!loop) {
    loop = Create();
    shared = loop;
  }
  return loop;
}

IceLoop::~IceLoop() {
  g_main_loop_quit(loop_);
  g_main_context_wakeup(context_);
  if (thread_.joinable()) {
    // The last owner may let go from a callback on the loop thread itself.
    if (InLoopThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Tasks run outside the lock, so they may Post again; such work waits for a new source. Nothing
// touches self after the swap, so a task may release the loop.
gboolean IceLoop::drain(gpointer p) {
  auto* self = static_cast<IceLoop*>(p);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->mu_);
    batch.swap(self->tasks_);
    self->scheduled_ = false;
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

void IceLoop::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(fn));
  if (scheduled_) return;
  scheduled_ = true;
  GSource* s = g_idle_source_new();
  // Idle sources default to a lower priority, at which busy sockets and timers could hold posted
  // work back.
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  g_source_set_callback(s, &IceLoop::drain, this, nullptr);
  g_source_attach(s, context_);
  g_source_unref(s);
}

IceLoop::Timer IceLoop::StartTimer(std::chrono::milliseconds interval, std::function<bool()> fn) {
  GSource* s = g_timeout_source_new(static_cast<guint>(interval.count()));
  // GLib deletes this copy through the destroy notify once the source is destroyed.
  auto* heap = new std::function<bool()>(std::move(fn));
  g_source_set_callback(
      s,
      [](gpointer p) -> gboolean {
        return (*static_cast<std::function<bool()>*>(p))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
  g_source_attach(s, context_);
  // The creation reference passes to the handle, so discarding the returned Timer stops it at
  // once.
  return Timer(s);
}

}  // namespace velmora::rtc
