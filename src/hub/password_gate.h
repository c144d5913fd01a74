#pragma once
// A few places for password checks at once (each costs a bcrypt comparison on the worker
// pool). A sign-in takes a place at once or waits its turn, first come first served; the
// waiter is woken by a callback, so that no one polls.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace velmora::hub {

class PasswordGate {
 public:
  static constexpr int kPlaces = 4;

  class Ticket {
   public:
    bool Granted() const;

   private:
    friend class PasswordGate;
    mutable std::mutex* mu_ = nullptr;
    bool granted_ = false;
    bool abandoned_ = false;
    std::function<void()> wake_;
  };

  explicit PasswordGate(int places = kPlaces) : free_(places) {}

  // A ticket that holds a place at once, or that waits in line; `wake` is called (from the
  // thread that gives a place back, without the gate's lock) when it is handed one. The
  // call may come after the waiter has already seen its grant and moved on, so `wake` must
  // own (or weakly hold) whatever it touches.
  std::shared_ptr<Ticket> Take(std::function<void()> wake);
  // Ends a ticket: a granted one gives its place to the next in line, a waiting one leaves
  // the line. Once per ticket; later calls do nothing.
  void Finish(const std::shared_ptr<Ticket>& ticket);

 private:
  std::mutex mu_;
  int free_;
  std::deque<std::shared_ptr<Ticket>> line_;
};

}  // namespace velmora::hub
