#pragma once
// Clean-up actions registered during start-up, run in reverse order when the run
// procedure returns, whichever way it returns.
#include <functional>
#include <utility>
#include <vector>

namespace velmora::app {

class CleanupStack {
 public:
  CleanupStack() = default;
  CleanupStack(const CleanupStack&) = delete;
  CleanupStack& operator=(const CleanupStack&) = delete;
  ~CleanupStack() {
    while (!actions_.empty()) {
      auto action = std::move(actions_.back());
      actions_.pop_back();
      action();
    }
  }
  void Push(std::function<void()> action) { actions_.push_back(std::move(action)); }
  // Drops every action unrun (the process ends without tearing down).
  void Clear() { actions_.clear(); }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace velmora::app
