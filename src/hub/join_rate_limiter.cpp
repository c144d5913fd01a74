/*
 * Keeps recent failure and join times for each key and decides from them whether the key may go
 * on. RecordFailure sets blockedUntil, which IsBlocked and allowWithinMinute then read;
 * allowWithinMinute alone adds joins. The public methods take mu_ themselves, and the Locked
 * helpers rely on it being held.
 */
#include "hub/join_rate_limiter.h"

#include <algorithm>

namespace velmora::hub {

namespace {

// Keeps the times that lie within the window ending at now (not before now - 60 s).
void pruneBefore(std::vector<TimePoint>& times, TimePoint cutoff) {
  std::erase_if(times, [cutoff](TimePoint t) { return t < cutoff; });
}

// Counts without erasing, so joinAvailable changes nothing; the bound is inclusive, as in
// pruneBefore.
std::size_t countSince(const std::vector<TimePoint>& times, TimePoint cutoff) {
  return static_cast<std::size_t>(std::count_if(times.begin(), times.end(), [cutoff](TimePoint t) { return t >= cutoff; }));
}

}  // namespace

JoinRateLimiter::ipAttemptState& JoinRateLimiter::stateLocked(std::string_view key) {
  auto it = attempts_.find(key);
  if (it == attempts_.end()) it = attempts_.emplace(std::string(key), ipAttemptState{}).first;
  return it->second;
}

bool JoinRateLimiter::IsBlocked(std::string_view key, TimePoint now) {
  std::lock_guard lock(mu_);
  gcLocked(now);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return false;
  return now < it->second.blockedUntil;
}

bool JoinRateLimiter::RecordFailure(std::string_view key, TimePoint now) {
  std::lock_guard lock(mu_);
  gcLocked(now);
  // Fetched after gcLocked, whose erasing could otherwise leave this reference dangling.
  ipAttemptState& st = stateLocked(key);
  pruneBefore(st.failures, now - kWindow);
  st.failures.push_back(now);
  // Only the latest kFailuresToBlock times can decide a block, so a flood of failures
  // within one minute keeps the list short. Drop the earliest (callers' clocks may hand in
  // slightly out-of-order times under concurrency).
  if (st.failures.size() > kFailuresToBlock) {
    st.failures.erase(std::min_element(st.failures.begin(), st.failures.end()));
  }
  // The list is not emptied by a block, so failures at 0, 10, 20, 30 and 40 s block until 100 s,
  // and one more at 50 s extends that to 110 s.
  if (st.failures.size() >= kFailuresToBlock) {
    st.blockedUntil = now + kBlockDuration;
    return true;
  }
  return false;
}

bool JoinRateLimiter::allowWithinMinute(std::string_view key, TimePoint now, int limit) {
  std::lock_guard lock(mu_);
  gcLocked(now);
  ipAttemptState& st = stateLocked(key);
  if (now < st.blockedUntil) return false;
  pruneBefore(st.joins, now - kWindow);
  // The signed cast makes a negative limit refuse, as zero does; an unsigned comparison would let
  // it through.
  if (static_cast<long long>(st.joins.size()) < limit) {
    st.joins.push_back(now);
    return true;
  }
  return false;
}

bool JoinRateLimiter::joinAvailable(std::string_view key, TimePoint now, int limit) {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return limit > 0;
  return static_cast<long long>(countSince(it->second.joins, now - kWindow)) < limit;
}

std::size_t JoinRateLimiter::trackedKeys() {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

void JoinRateLimiter::gcLocked(TimePoint now) {
  if (lastGC_ && now - *lastGC_ < kWindow) return;
  lastGC_ = now;
  const TimePoint cutoff = now - kWindow;
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    ipAttemptState& st = it->second;
    // A blocked key must stay, even with stale lists, or its block would be forgotten.
    if (now < st.blockedUntil) {
      ++it;
      continue;
    }
    pruneBefore(st.failures, cutoff);
    pruneBefore(st.joins, cutoff);
    // Such an entry behaves like a fresh one, so dropping it loses nothing.
    if (st.failures.empty() && st.joins.empty()) {
      it = attempts_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace velmora::hub
