#pragma once
// Runs a function when the scope ends, however it ends (return, co_return, exception),
// unless released first. The one way to give back places, counts and registrations.
#include <exception>
#include <functional>
#include <utility>

#include "base/escaped.h"

namespace velmora {

class ScopeExit {
 public:
  ScopeExit() = default;
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ScopeExit(ScopeExit&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  ScopeExit& operator=(ScopeExit&& other) noexcept {
    if (this != &other) {
      Run();
      fn_ = std::exchange(other.fn_, nullptr);
    }
    return *this;
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  // A clean-up that throws while the scope unwinds must not end the process: it is logged.
  ~ScopeExit() {
    try {
      Run();
    } catch (...) {
      LogEscaped("clean-up", std::current_exception());
    }
  }

  // Runs the function now (once); later calls and the destructor do nothing.
  void Run() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }
  // Hands the function to the caller; the scope's end no longer runs it.
  std::function<void()> Release() { return std::exchange(fn_, nullptr); }
  bool Armed() const { return static_cast<bool>(fn_); }

 private:
  std::function<void()> fn_;
};

}  // namespace velmora
