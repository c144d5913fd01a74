/*
 * Caps the requests in progress and decides which waiting browser goes next. A browser passes
 * through Add, Advance and Finish; the set of waiters and the total and per-address counters
 * change together at each step, and the choice of the next browser rests on their agreement.
 */
#include "hub/admission_queue.h"

#include <algorithm>
#include <iterator>

namespace velmora::hub {

bool AdmissionQueue::Reserve(const std::string& ip, bool waits, int capacity) {
  int total = 128, perIP = 32;
  if (waits) {
    // With capacity 100 the caps become 208 in total and 108 per address; an address holding 3 may
    // still enter until the total reaches 416.
    total = std::max(128, 2 * capacity + 8);
    perIP = std::max(32, capacity + 8);
  }
  auto it = pending_.find(ip);
  int fromIP = it == pending_.end() ? 0 : it->second;
  if (fromIP >= perIP) return false;
  // Past the total, a browser for the queue from an address with only a few requests still
  // gets in (up to twice the total): the total is then full of a few addresses' requests.
  if (pendingCount_ >= total && !(waits && fromIP < kFewPerAddress && pendingCount_ < 2 * total)) return false;
  ++pendingCount_;
  ++pending_[ip];
  return true;
}

void AdmissionQueue::Unreserve(const std::string& ip) {
  --pendingCount_;
  if (auto it = pending_.find(ip); it != pending_.end() && --it->second <= 0) pending_.erase(it);
}

// With round 5 being served, three browsers of an idle address get rounds 5, 6 and 7; a newcomer
// from elsewhere gets 5 and passes the last two.
void AdmissionQueue::Add(std::shared_ptr<WaitingBrowser> w) {
  Address& a = addresses_[w->ip];
  // Behind the address's own browsers, waiting or admitted; a new address joins the
  // round being served.
  w->round = a.waiting > 0 || a.active > 0 ? std::max(round_, a.lastRound + 1) : round_;
  w->seq = nextSeq_++;
  a.lastRound = w->round;
  ++a.waiting;
  // Round and seq are the set's sort key, so they are fixed before insertion and must not change
  // while the browser waits.
  auto [it, inserted] = waiting_.insert(std::move(w));
  (*it)->position = static_cast<int>(std::distance(waiting_.begin(), it)) + 1;
}

void AdmissionQueue::admit(const std::shared_ptr<WaitingBrowser>& w) {
  Address& a = addresses_[w->ip];
  --a.waiting;
  ++a.active;
  ++active_;
  if (w->joining) {
    ++joining_;
    ++a.joining;
  }
  // A browser passed over earlier may carry an older round; max keeps the served round from going
  // back.
  round_ = std::max(round_, w->round);
  w->ready = true;
  w->position = 0;
  if (w->wake) w->wake();
}

void AdmissionQueue::Advance(const Fits& fits) {
  auto it = waiting_.begin();
  while (it != waiting_.end() && active_ < kActiveLimit) {
    const std::shared_ptr<WaitingBrowser>& w = *it;
    const Address& a = addresses_[w->ip];
    const bool othersWait = static_cast<int>(waiting_.size()) > a.waiting;
    if ((othersWait && a.active >= kActivePerAddressWhileOthersWait) || (w->joining && !fits(*w, a.joining))) {
      ++it;
      continue;
    }
    // Copied first, because w refers to the set element that erase destroys.
    auto entry = *it;
    it = waiting_.erase(it);
    admit(entry);
  }
}

void AdmissionQueue::RefreshPositions() {
  int place = 0;
  for (const auto& w : waiting_) w->position = ++place;
}

void AdmissionQueue::forgetIfIdle(const std::string& ip) {
  auto it = addresses_.find(ip);
  if (it != addresses_.end() && it->second.waiting == 0 && it->second.active == 0) addresses_.erase(it);
}

void AdmissionQueue::Finish(const std::shared_ptr<WaitingBrowser>& w) {
  if (w->finished) return;
  w->finished = true;
  w->wake = nullptr;
  Address& a = addresses_[w->ip];
  // A browser no longer among the waiters was admitted, so its active place is returned instead.
  if (auto it = waiting_.find(w); it != waiting_.end() && *it == w) {
    waiting_.erase(it);
    --a.waiting;
  } else {
    --active_;
    --a.active;
    if (w->joining) {
      --joining_;
      --a.joining;
    }
  }
  forgetIfIdle(w->ip);
}

void AdmissionQueue::WakeAll() {
  for (auto& w : waiting_)
    if (w->wake) w->wake();
}

}  // namespace velmora::hub
