/*
 * Limits how many password checks run at once by handing out places and queueing the rest. Take
 * grants a free place or adds a ticket to the line. Giving a place back passes it straight to the
 * first waiter, so free_ grows only when the line is empty.
 */
#include "hub/password_gate.h"

#include <algorithm>
#include <utility>

namespace velmora::hub {

bool PasswordGate::Granted(const Place& place) const {
  if (!place) return false;
  std::lock_guard lock(mu_);
  return place.token()->granted;
}

PasswordGate::Place PasswordGate::Take(std::function<void()> wake) {
  auto t = std::make_shared<Ticket>();
  std::lock_guard lock(mu_);
  if (free_ > 0) {
    --free_;
    t->granted = true;
  } else {
    t->wake = std::move(wake);
    line_.push_back(t);
  }
  return Place(this, std::move(t));
}

void PasswordGate::finish(std::shared_ptr<Ticket>& t) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (t->finished) return;
    t->finished = true;
    t->wake = nullptr;
    if (!t->granted) {
      line_.erase(std::remove(line_.begin(), line_.end(), t), line_.end());
      return;
    }
    if (line_.empty()) {
      ++free_;
      return;
    }
    auto next = std::move(line_.front());
    line_.pop_front();
    next->granted = true;
    wake = std::exchange(next->wake, nullptr);
  }
  // Called after mu_ is released, so the callback may use the gate itself without deadlock.
  if (wake) wake();
}

}  // namespace velmora::hub
