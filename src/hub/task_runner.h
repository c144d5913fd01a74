#pragma once
// Timers for the hub without tying it to the I/O library: the server supplies an
// implementation on its I/O threads, tests may supply their own.
#include <chrono>
#include <functional>
#include <memory>

namespace velmora::hub {

class Cancelable {
 public:
  virtual ~Cancelable() = default;
  // After Cancel returns the function will not start again (a run in progress may finish).
  virtual void Cancel() = 0;
};

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs fn once after delay.
  virtual std::shared_ptr<Cancelable> After(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // Runs fn every period until cancelled.
  virtual std::shared_ptr<Cancelable> Every(std::chrono::nanoseconds period, std::function<void()> fn) = 0;
};

}  // namespace velmora::hub
