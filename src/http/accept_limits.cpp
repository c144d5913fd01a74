/*
 * Counts open connections per address through leases that share one locked state, and rations log
 * lines for accept failures. TryTake hands out a lease; SetIdle and SetBusy move its place in and
 * out of the address's idle order, and destroying the lease gives the place back. A place taken by
 * a newer connection is only marked, so its old lease learns of it at its next call.
 */
#include "http/accept_limits.h"

#include <utility>

namespace velmora::http {

AddressLimit::Lease::Lease(std::shared_ptr<State> state, std::shared_ptr<Place> place)
    : state_(std::move(state)), place_(std::move(place)) {}

AddressLimit::Lease& AddressLimit::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives back the place held so far; overwriting it without this would leave its address
    // counted too high for good.
    release();
    state_ = std::move(other.state_);
    place_ = std::move(other.place_);
  }
  return *this;
}

AddressLimit::Lease::~Lease() { release(); }

void AddressLimit::Lease::release() {
  if (!state_) return;
  {
    MutexLock lock(state_->mu);
    // A place that was given away belongs to the connection that took it.
    if (!place_->taken) {
      auto it = state_->addresses.find(place_->address);
      if (it != state_->addresses.end()) {
        Entry& e = it->second;
        if (place_->idle) e.idle.erase(*place_->idle);
        // With two open connections the first release leaves 1, and the second removes the entry.
        if (--e.open == 0) state_->addresses.erase(it);
      }
    }
  }
  // Done after the lock's scope ends, since this may be the last reference to the state that
  // contains the mutex.
  state_.reset();
  place_.reset();
}

void AddressLimit::Lease::SetIdle() {
  if (!state_) return;
  MutexLock lock(state_->mu);
  // A second call while idle keeps the original key, so the connection does not lose its age in
  // the order.
  if (place_->taken || place_->idle) return;
  // Keys only grow, so the first element of the idle map is the longest waiting.
  const std::uint64_t key = state_->nextIdle++;
  place_->idle = key;
  state_->addresses[place_->address].idle.emplace(key, place_);
}

bool AddressLimit::Lease::SetBusy() {
  if (!state_) return true;
  MutexLock lock(state_->mu);
  if (place_->taken) return false;
  if (place_->idle) {
    state_->addresses[place_->address].idle.erase(*place_->idle);
    place_->idle.reset();
  }
  return true;
}

AddressLimit::AddressLimit(std::size_t cap) : state_(std::make_shared<State>(cap)) {}

std::optional<AddressLimit::Lease> AddressLimit::TryTake(const std::string& address, Closer close, bool* tookIdle) {
  // Built before anything is counted, so that a failure to build it counts nothing.
  auto place = std::make_shared<Place>();
  place->address = address;
  place->close = std::move(close);
  Closer closeTaken;
  std::optional<Lease> lease;
  {
    MutexLock lock(state_->mu);
    Entry& e = state_->addresses[address];
    if (state_->cap == 0 || e.open < state_->cap) {
      ++e.open;
    } else if (!e.idle.empty()) {
      // The count stays: the longest idle connection's place passes to the new one.
      auto oldest = e.idle.begin();
      // Holds the place alive, as the erase below drops the map's own reference.
      const std::shared_ptr<Place> taken = oldest->second;
      e.idle.erase(oldest);
      taken->idle.reset();
      taken->taken = true;
      closeTaken = std::move(taken->close);
    } else {
      return std::nullopt;  // e.open > 0: the entry stays
    }
    lease.emplace(Lease(state_, std::move(place)));
  }
  if (tookIdle) *tookIdle = static_cast<bool>(closeTaken);
  // Runs after the lock is released, so a closer that ends the old connection can take the same
  // mutex through its lease.
  if (closeTaken) closeTaken();
  return lease;
}

std::size_t AddressLimit::Open(const std::string& address) const {
  MutexLock lock(state_->mu);
  auto it = state_->addresses.find(address);
  return it == state_->addresses.end() ? 0 : it->second.open;
}

std::size_t AddressLimit::Addresses() const {
  MutexLock lock(state_->mu);
  return state_->addresses.size();
}

std::size_t AddressLimit::Cap() const { return state_->cap; }

bool AcceptWarnings::Failed(Clock::time_point now) {
  // Example: a line at 0 s, an accept at 5 s, then a failure at 8 s is silent because 8 is under
  // 10. That failure restarts the burst, so without another accept the next line comes from 60 s
  // on.
  const bool due = !lastLine_ || (inBurst_ ? now - *lastLine_ >= kReminder : now - *lastLine_ >= kNewBurstGap);
  inBurst_ = true;
  if (due) lastLine_ = now;
  return due;
}

}  // namespace velmora::http
