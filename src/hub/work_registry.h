#pragma once
// The work that must end before the room may be torn down: connections (their handshake,
// then their reader), media peers, fresh ICE pushes and TURN revocations. Each piece is a Lease, taken
// under the registry's lock in the same step that sees the registry still open, and given
// back by its destructor; Close refuses new leases, asks the holders to end and waits for
// them up to a deadline.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmora::hub {

enum class WorkKind : std::uint8_t { connection, mediaPeer, icePush, revocation };
inline constexpr std::size_t kWorkKinds = 4;
const char* WorkKindName(WorkKind kind);

class WorkRegistry {
  struct State;

 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }

    explicit operator bool() const { return state_ != nullptr; }
    // The same piece of work goes on as another kind (a reader that ends with revocations).
    void Become(WorkKind kind);
    // Gives the lease back now; later calls and the destructor do nothing.
    void reset();

   private:
    friend class WorkRegistry;
    Lease(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;  // keeps the counts alive for a lease that outlives the room
    std::uint64_t id_ = 0;
  };

  // Counts per kind of what is still held.
  using Outstanding = std::array<int, kWorkKinds>;

  WorkRegistry();
  ~WorkRegistry();
  WorkRegistry(const WorkRegistry&) = delete;
  WorkRegistry& operator=(const WorkRegistry&) = delete;

  // A lease, or an empty one once the registry is closed. `onClose` is called once (under
  // the registry's lock: it must only post or signal) if the registry closes while the
  // lease is held.
  Lease TryBegin(WorkKind kind, std::function<void()> onClose = {});
  // Refuses new leases, calls every holder's onClose and waits until all leases are back
  // or `deadline` passes; returns what is still held (all zero when everything ended).
  Outstanding Close(std::chrono::steady_clock::time_point deadline);
  Outstanding Held() const;
  bool Closed() const;

  // "2 connection, 1 revocation": for the shutdown's log line.
  static std::string Describe(const Outstanding& held);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::hub
