#pragma once
// A few places for password checks at once (each costs a bcrypt comparison on the worker
// pool). A sign-in takes a place at once or waits its turn, first come first served; the
// waiter is woken by a callback, so that no one polls.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/held.h"

namespace velmora::hub {

class PasswordGate {
  struct Ticket {
    bool granted = false;
    bool finished = false;
    std::function<void()> wake;
  };
  void finish(std::shared_ptr<Ticket>& ticket);

 public:
  static constexpr int kPlaces = 4;

  // A place (held or waited for), given back by its destructor: a held one goes to the
  // next in line, a waiting one leaves the line.
  using Place = Held<PasswordGate, std::shared_ptr<Ticket>, &PasswordGate::finish>;

  explicit PasswordGate(int places = kPlaces) : free_(places) {}

  // A place at once, or one that waits in line; `wake` is called (from the thread that
  // gives a place back, without the gate's lock) when it is handed one. The call may come
  // after the waiter has already seen its grant and moved on, so `wake` must own (or
  // weakly hold) whatever it touches.
  Place Take(std::function<void()> wake);
  // Whether the place is held (rather than waited for).
  bool Granted(const Place& place) const;

 private:
  mutable std::mutex mu_;
  int free_;
  std::deque<std::shared_ptr<Ticket>> line_;
};

}  // namespace velmora::hub
