#pragma once
// A mutex whose rules Clang checks: members carry GUARDED_BY(mu), functions that expect it
// held carry REQUIRES(mu), and `make check-locks` compiles with -Wthread-safety. Under
// other compilers the attributes vanish and this is a plain std::mutex.
#include <atomic>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define VELMORA_TSA(x) __attribute__((x))
#else
#define VELMORA_TSA(x)
#endif

#define CAPABILITY(x) VELMORA_TSA(capability(x))
#define SCOPED_CAPABILITY VELMORA_TSA(scoped_lockable)
#define GUARDED_BY(x) VELMORA_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VELMORA_TSA(pt_guarded_by(x))
#define REQUIRES(...) VELMORA_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMORA_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VELMORA_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELMORA_TSA(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VELMORA_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELMORA_TSA(no_thread_safety_analysis)

namespace velmora {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  // For condition variables, which need the standard type (they bypass the owner record).
  std::mutex& native() { return mu_; }
  // Whether the calling thread holds the lock: lets tests check that slow collaborators
  // (the account store, the activity log) are never called under it.
  bool HeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

// Holds a Mutex for the rest of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace velmora
