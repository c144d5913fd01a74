// The gates in front of the room: a cap on WebSocket requests in progress, a queue that
// lets four browsers at a time into the join, and the final check before a client is added.
#include <algorithm>

#include "hub/hub.h"

namespace velmora::hub {

namespace {
constexpr int kActiveLimit = 4;
constexpr std::string_view kRoomFull = "現在入室できません。しばらく待ってから再試行してください";
}  // namespace

std::function<void()> Hub::reserveAdmission(const std::string& ip, bool waits) {
  std::lock_guard lock(mu);
  int total = 128, perIP = 32;
  if (waits) {
    total = std::max(128, 2 * capacity_ + 8);
    perIP = std::max(32, capacity_ + 8);
  }
  if (closed_ || pendingCount_ >= total || pending_[ip] >= perIP) {
    if (pending_[ip] == 0) pending_.erase(ip);
    return nullptr;
  }
  ++pendingCount_;
  ++pending_[ip];
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [this, ip, released] {
    if (released->exchange(true)) return;
    std::lock_guard lock(mu);
    --pendingCount_;
    if (--pending_[ip] <= 0) pending_.erase(ip);
  };
}

void Hub::admitLocked(WaitingBrowser& w) {
  ++active_;
  if (w.joining) {
    ++joining_;
    ++byIP_[w.ip];
  }
  w.ready = true;
  if (w.wake) w.wake();
}

void Hub::advanceQueueLocked() {
  auto it = waiting_.begin();
  while (it != waiting_.end() && active_ < kActiveLimit) {
    WaitingBrowser& w = **it;
    bool admit = true;
    if (w.joining) {
      bool previous = !w.login.empty() && activeAccounts_.contains(w.login);
      if (!previous && static_cast<int>(clients_.size()) + joining_ >= capacity_) {
        admit = false;
      } else {
        int limit = previous ? std::max(8, capacity_) : capacity_;
        auto inFlight = byIP_.find(w.ip);
        int used = inFlight == byIP_.end() ? 0 : inFlight->second;
        admit = limiter_.joinAvailable(w.ip, now(), limit - used);
      }
    }
    if (!admit) {
      ++it;
      continue;
    }
    auto entry = *it;
    it = waiting_.erase(it);
    admitLocked(*entry);
  }
}

std::shared_ptr<WaitingBrowser> Hub::enqueueWaiter(bool joining, const std::string& ip, const std::string& login,
                                                   std::function<void()> wake) {
  auto w = std::make_shared<WaitingBrowser>();
  w->joining = joining;
  w->ip = ip;
  w->login = login;
  w->wake = std::move(wake);
  std::lock_guard lock(mu);
  waiting_.push_back(w);
  advanceQueueLocked();
  return w;
}

Hub::QueueState Hub::queueState(const std::shared_ptr<WaitingBrowser>& w) {
  std::lock_guard lock(mu);
  advanceQueueLocked();
  QueueState s;
  s.closed = closed_;
  s.ready = w->ready;
  int place = 0;
  for (const auto& other : waiting_) {
    if (other == w) break;
    ++place;
  }
  s.position = place + 1;
  s.full = w->joining && static_cast<int>(clients_.size()) >= capacity_;
  return s;
}

void Hub::finishWaiter(const std::shared_ptr<WaitingBrowser>& w) {
  std::lock_guard lock(mu);
  if (w->finished) return;
  w->finished = true;
  w->wake = nullptr;
  if (auto it = std::find(waiting_.begin(), waiting_.end(), w); it != waiting_.end()) {
    waiting_.erase(it);
  } else {
    --active_;
    if (w->joining) {
      --joining_;
      if (--byIP_[w->ip] <= 0) byIP_.erase(w->ip);
    }
  }
  advanceQueueLocked();
}

std::pair<std::string, std::string> Hub::admissionErrorLocked(std::string_view mapID, std::string_view mode,
                                                              std::string_view password, std::string_view login) {
  if (closed_) return {"rate_limited", std::string(kRoomFull)};
  bool hasPrevious = !login.empty() && activeAccounts_.contains(std::string(login));
  if (static_cast<int>(clients_.size()) >= capacity_ && !hasPrevious) return {"rate_limited", std::string(kRoomFull)};
  if (mode != authMode_) return {"auth_changed", "認証情報が変更されました"};
  if (mode == "shared" && password != roomPassword_) return {"auth_changed", "認証情報が変更されました"};
  if (hiddenRooms_.contains(std::string(mapID))) return {"forbidden", "このマップは現在選択できません"};
  if (mode == "account") {
    if (!userStore_) return {"forbidden", "このマップへの入室権限がありません"};
    auto allowed = userStore_->AllowedMaps(login);
    if (!allowed) return {"forbidden", "このマップへの入室権限がありません"};
    if (*allowed && std::find((*allowed)->begin(), (*allowed)->end(), mapID) == (*allowed)->end())
      return {"forbidden", "このマップへの入室権限がありません"};
  }
  if (!maps_.contains(std::string(mapID))) return {"unknown_map", "マップが見つかりません"};
  return {};
}

}  // namespace velmora::hub
