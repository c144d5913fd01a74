#include "hub/admission_queue.h"

#include <algorithm>

namespace velmora::hub {

bool AdmissionQueue::Reserve(const std::string& ip, bool waits, int capacity) {
  int total = 128, perIP = 32;
  if (waits) {
    total = std::max(128, 2 * capacity + 8);
    perIP = std::max(32, capacity + 8);
  }
  auto it = pending_.find(ip);
  int fromIP = it == pending_.end() ? 0 : it->second;
  if (pendingCount_ >= total || fromIP >= perIP) return false;
  ++pendingCount_;
  ++pending_[ip];
  return true;
}

void AdmissionQueue::Unreserve(const std::string& ip) {
  --pendingCount_;
  if (auto it = pending_.find(ip); it != pending_.end() && --it->second <= 0) pending_.erase(it);
}

void AdmissionQueue::Add(std::shared_ptr<WaitingBrowser> w) { waiting_.push_back(std::move(w)); }

void AdmissionQueue::admit(WaitingBrowser& w) {
  ++active_;
  if (w.joining) {
    ++joining_;
    ++joiningByIP_[w.ip];
  }
  w.ready = true;
  if (w.wake) w.wake();
}

void AdmissionQueue::Advance(const Fits& fits) {
  auto it = waiting_.begin();
  while (it != waiting_.end() && active_ < kActiveLimit) {
    WaitingBrowser& w = **it;
    if (w.joining) {
      auto inFlight = joiningByIP_.find(w.ip);
      if (!fits(w, inFlight == joiningByIP_.end() ? 0 : inFlight->second)) {
        ++it;
        continue;
      }
    }
    auto entry = *it;
    it = waiting_.erase(it);
    admit(*entry);
  }
}

int AdmissionQueue::Position(const WaitingBrowser& w) const {
  int place = 0;
  for (const auto& other : waiting_) {
    if (other.get() == &w) break;
    ++place;
  }
  return place + 1;
}

void AdmissionQueue::Finish(const std::shared_ptr<WaitingBrowser>& w) {
  if (w->finished) return;
  w->finished = true;
  w->wake = nullptr;
  if (auto it = std::find(waiting_.begin(), waiting_.end(), w); it != waiting_.end()) {
    waiting_.erase(it);
    return;
  }
  --active_;
  if (w->joining) {
    --joining_;
    if (auto it = joiningByIP_.find(w->ip); it != joiningByIP_.end() && --it->second <= 0) joiningByIP_.erase(it);
  }
}

void AdmissionQueue::WakeAll() {
  for (auto& w : waiting_)
    if (w->wake) w->wake();
}

}  // namespace velmora::hub
