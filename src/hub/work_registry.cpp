/*
 * Counts running work through leases and lets shutdown wait for it. TryBegin enters an id in a
 * shared table, the lease's reset removes it, and Close marks the table closed, signals the
 * holders and sleeps until it is empty or the deadline passes. One mutex guards all of this state.
 */
#include "hub/work_registry.h"

#include <utility>
#include <vector>

namespace velmora::hub {

const char* WorkKindName(WorkKind kind) {
  switch (kind) {
    case WorkKind::connection: return "connection";
    case WorkKind::mediaPeer: return "media peer";
    case WorkKind::icePush: return "ICE push";
    case WorkKind::revocation: return "TURN revocation";
  }
  return "work";
}

struct WorkRegistry::State {
  struct Entry {
    WorkKind kind;
    std::function<void()> onClose;
  };
  mutable std::mutex mu;
  std::condition_variable done;
  bool closed = false;
  std::uint64_t nextID = 1;
  std::unordered_map<std::uint64_t, Entry> held;  // guarded by mu

  Outstanding countLocked() const {
    Outstanding out{};
    for (const auto& [id, e] : held) ++out[static_cast<std::size_t>(e.kind)];
    return out;
  }
};

// The source is left without state, so its destructor gives nothing back.
WorkRegistry::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

WorkRegistry::Lease& WorkRegistry::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The lease held so far is returned before the new one is taken over.
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void WorkRegistry::Lease::Become(WorkKind kind) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (auto it = state_->held.find(id_); it != state_->held.end()) it->second.kind = kind;
}

void WorkRegistry::Lease::reset() {
  // Emptying state_ first turns later calls into no-ops.
  auto state = std::move(state_);
  if (!state) return;
  std::function<void()> dropped;  // destroyed outside the lock: it may hold the last hold on anything
  {
    std::lock_guard lock(state->mu);
    if (auto it = state->held.find(id_); it != state->held.end()) {
      dropped = std::move(it->second.onClose);
      state->held.erase(it);
    }
    if (state->held.empty()) state->done.notify_all();
  }
}

WorkRegistry::WorkRegistry() : state_(std::make_shared<State>()) {}
WorkRegistry::~WorkRegistry() = default;

WorkRegistry::Lease WorkRegistry::TryBegin(WorkKind kind, std::function<void()> onClose) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return Lease();
  std::uint64_t id = state_->nextID++;
  state_->held.emplace(id, State::Entry{kind, std::move(onClose)});
  return Lease(state_, id);
}

// A second call skips the callbacks and just waits.
WorkRegistry::Outstanding WorkRegistry::Close(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  if (!state_->closed) {
    state_->closed = true;
    // Runs with mu held: a callback that gives back a lease or queries the registry here would
    // deadlock. The exchange drops each function once taken.
    for (auto& [id, e] : state_->held)
      if (auto fn = std::exchange(e.onClose, nullptr)) fn();
  }
  // The wait releases mu, which lets reset remove entries meanwhile.
  state_->done.wait_until(lock, deadline, [&] { return state_->held.empty(); });
  return state_->countLocked();
}

WorkRegistry::Outstanding WorkRegistry::Held() const {
  std::lock_guard lock(state_->mu);
  return state_->countLocked();
}

bool WorkRegistry::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

// Kinds with a zero count are skipped; all zero gives an empty string.
std::string WorkRegistry::Describe(const Outstanding& held) {
  std::string out;
  for (std::size_t k = 0; k < kWorkKinds; ++k) {
    if (held[k] == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::to_string(held[k]) + " " + WorkKindName(static_cast<WorkKind>(k));
  }
  return out;
}

}  // namespace velmora::hub
