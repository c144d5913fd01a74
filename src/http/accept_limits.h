#pragma once
// What the HTTP server's accept loop decides about a new connection: whether its address
// may open one more (a cap on open connections per remote address), and which failures to
// accept are worth a line in the log.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace velmora::http {

// Open connections per remote address, at most `cap`. A connection holds a Lease, its place
// in the count, from the moment the count allowed it until the lease is destroyed, so no
// path of a connection can forget to give its place back, and an address whose last
// connection closed leaves no entry behind.
//
// When an address is at its cap, a new connection takes the place of the address's
// connection that has waited longest for a request (an idle keep-alive connection, which
// a server may close at any time and a client then replaces), and that one is closed. Only
// when none of them waits is the new connection refused. So a client behind a shared
// address (an office, a proxy) that keeps idle connections open is not locked out by them,
// while connections that are busy (a request being read or answered) are never taken.
class AddressLimit {
  struct State;
  struct Place;

 public:
  // Closes the connection whose place was given to another; called outside the lock.
  using Closer = std::function<void()>;

  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // The connection waits for a request: a new one of its address may take its place.
    void SetIdle();
    // A request began. False when the place was given away meanwhile: the connection is to
    // end without reading it.
    bool SetBusy();

   private:
    friend class AddressLimit;
    Lease(std::shared_ptr<State> state, std::shared_ptr<Place> place);
    void release();

    std::shared_ptr<State> state_;  // null once given back or moved from
    std::shared_ptr<Place> place_;
  };

  // At most `cap` open connections per address; 0 counts them without a cap.
  explicit AddressLimit(std::size_t cap);

  // A lease for a new connection from `address` (which starts busy), taken in one step with
  // the check under one lock: a free place, or the place of the address's longest idle
  // connection (whose `close` is then called, and `tookIdle` set); nothing when every
  // place is busy. `close` is kept for when this connection's place is taken in turn.
  std::optional<Lease> TryTake(const std::string& address, Closer close, bool* tookIdle = nullptr);
  // Open connections of one address, and addresses with any (tests and diagnostics).
  std::size_t Open(const std::string& address) const;
  std::size_t Addresses() const;
  std::size_t Cap() const;

 private:
  // Fields other than `address` are read and written under State::mu only.
  struct Place {
    std::string address;
    Closer close;
    bool taken = false;                 // given to another connection
    std::optional<std::uint64_t> idle;  // the key in its address's idle order while idle
  };
  struct Entry {
    std::size_t open = 0;
    std::map<std::uint64_t, std::shared_ptr<Place>> idle;  // oldest first
  };
  struct State {
    explicit State(std::size_t c) : cap(c) {}
    const std::size_t cap;
    mutable Mutex mu;
    std::uint64_t nextIdle GUARDED_BY(mu) = 0;
    std::unordered_map<std::string, Entry> addresses GUARDED_BY(mu);
  };
  // Leases keep the counts alive: a connection may end after the server object is gone.
  std::shared_ptr<State> state_;
};

// Which accept failures for want of descriptors (or memory) get a log line. The accept
// loop retries every 100 ms while they last; a line for each retry would bury the log.
// The first failure of a burst is logged; a burst ends when an accept succeeds, but a new
// one is logged only 10 s after the last line, so that a server that alternates between
// failing and succeeding at the edge of its limit still writes few lines; while a burst
// lasts, a reminder every minute.
class AcceptWarnings {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kReminder{60};
  static constexpr std::chrono::seconds kNewBurstGap{10};

  // Whether this failure is to be logged.
  bool Failed(Clock::time_point now);
  void Accepted() { inBurst_ = false; }

 private:
  std::optional<Clock::time_point> lastLine_;
  bool inBurst_ = false;
};

}  // namespace velmora::http
