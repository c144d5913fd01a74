#include "hub/password_gate.h"

#include <algorithm>
#include <utility>

namespace velmora::hub {

bool PasswordGate::Ticket::Granted() const {
  std::lock_guard lock(*mu_);
  return granted_;
}

std::shared_ptr<PasswordGate::Ticket> PasswordGate::Take(std::function<void()> wake) {
  auto t = std::make_shared<Ticket>();
  t->mu_ = &mu_;
  std::lock_guard lock(mu_);
  if (free_ > 0) {
    --free_;
    t->granted_ = true;
  } else {
    t->wake_ = std::move(wake);
    line_.push_back(t);
  }
  return t;
}

void PasswordGate::Finish(const std::shared_ptr<Ticket>& t) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (t->abandoned_) return;
    t->abandoned_ = true;
    t->wake_ = nullptr;
    if (!t->granted_) {
      line_.erase(std::remove(line_.begin(), line_.end(), t), line_.end());
      return;
    }
    if (line_.empty()) {
      ++free_;
      return;
    }
    auto next = std::move(line_.front());
    line_.pop_front();
    next->granted_ = true;
    wake = std::exchange(next->wake_, nullptr);
  }
  if (wake) wake();
}

}  // namespace velmora::hub
