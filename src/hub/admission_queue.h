#pragma once
// The gates in front of the room: a cap on WebSocket requests in progress (overall and per
// address) and the queue that lets four browsers at a time into the join. The queue knows
// nothing of the room itself: whether a joining browser fits is the caller's answer.
// Not thread-safe: the hub guards it with its lock.
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace velmora::hub {

// One waiting (or admitted) browser.
struct WaitingBrowser {
  bool joining = false;        // heading for a map (counts against capacity), not the map list
  std::string ip;
  std::string login;
  bool ready = false;          // raised once on admission
  bool finished = false;       // its place was given back
  std::function<void()> wake;  // called (under the hub lock) on admission and on close
};

class AdmissionQueue {
 public:
  // Browsers between admission and the end of their join.
  static constexpr int kActiveLimit = 4;

  // Takes one of the places for requests in progress; false when the caps are reached.
  // Browsers that will wait in the queue get caps that grow with the capacity.
  bool Reserve(const std::string& ip, bool waits, int capacity);
  void Unreserve(const std::string& ip);

  // Whether a joining browser may be admitted now, given the joins of its address that are
  // already between admission and their end.
  using Fits = std::function<bool(const WaitingBrowser& w, int joinsInFlightFromIP)>;

  void Add(std::shared_ptr<WaitingBrowser> w);
  // Admits waiting browsers in order while fewer than kActiveLimit are active; a joining
  // browser that does not fit is passed over, not dropped.
  void Advance(const Fits& fits);
  // The 1-based place of a waiting browser.
  int Position(const WaitingBrowser& w) const;
  // Gives the browser's place back (once): out of the queue, or out of the active ones.
  void Finish(const std::shared_ptr<WaitingBrowser>& w);
  // Joining browsers admitted and not yet finished.
  int Joining() const { return joining_; }
  // Wakes every waiting browser (the hub is closing).
  void WakeAll();

 private:
  void admit(WaitingBrowser& w);

  std::unordered_map<std::string, int> pending_;  // requests in progress by address
  int pendingCount_ = 0;
  std::list<std::shared_ptr<WaitingBrowser>> waiting_;
  int active_ = 0;
  int joining_ = 0;
  std::unordered_map<std::string, int> joiningByIP_;
};

}  // namespace velmora::hub
