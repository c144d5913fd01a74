#pragma once
// The gates in front of the room: a cap on WebSocket requests in progress (overall and per
// address) and the queue that lets four browsers at a time into the join. The queue knows
// nothing of the room itself: whether a joining browser fits is the caller's answer.
// Not thread-safe: the hub guards it with its lock.
//
// Fairness between addresses: the queue is served in rounds, one browser per address and
// round, so that a newcomer from another address goes ahead of a long line from one
// address (the order among one address's browsers is kept); and while another address
// waits, one address holds at most three of the four places.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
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
  // Queue bookkeeping.
  std::uint64_t round = 0;
  std::uint64_t seq = 0;
  int position = 0;            // 1-based, as of the last refresh
};

class AdmissionQueue {
 public:
  // Browsers between admission and the end of their join.
  static constexpr int kActiveLimit = 4;
  // Places one address may hold while another address waits.
  static constexpr int kActivePerAddressWhileOthersWait = kActiveLimit - 1;
  // Requests in progress an address may always hold for the queue, even when the total is
  // reached, so that one or two busy addresses cannot shut everybody else out.
  static constexpr int kFewPerAddress = 4;

  // Takes one of the places for requests in progress; false when the caps are reached.
  // Browsers that will wait in the queue get caps that grow with the capacity.
  bool Reserve(const std::string& ip, bool waits, int capacity);
  void Unreserve(const std::string& ip);

  // Whether a joining browser may be admitted now, given the joins of its address that are
  // already between admission and their end.
  using Fits = std::function<bool(const WaitingBrowser& w, int joinsInFlightFromIP)>;

  // Queues the browser behind the others of its address (its position is set at once).
  void Add(std::shared_ptr<WaitingBrowser> w);
  // Admits waiting browsers in queue order while fewer than kActiveLimit are active; a
  // joining browser that does not fit is passed over, not dropped.
  void Advance(const Fits& fits);
  // Sets every waiting browser's position in one pass.
  void RefreshPositions();
  // The 1-based place of a waiting browser, as of the last refresh (or its Add).
  int Position(const WaitingBrowser& w) const { return w.position; }
  // Gives the browser's place back (once): out of the queue, or out of the active ones.
  void Finish(const std::shared_ptr<WaitingBrowser>& w);
  // Joining browsers admitted and not yet finished.
  int Joining() const { return joining_; }
  int Waiting() const { return static_cast<int>(waiting_.size()); }
  // Wakes every waiting browser (the hub is closing).
  void WakeAll();

 private:
  struct Order {
    bool operator()(const std::shared_ptr<WaitingBrowser>& a, const std::shared_ptr<WaitingBrowser>& b) const {
      return a->round != b->round ? a->round < b->round : a->seq < b->seq;
    }
  };
  struct Address {
    int waiting = 0;
    std::uint64_t lastRound = 0;  // the round of its latest waiter
    int active = 0;
    int joining = 0;
  };

  void admit(const std::shared_ptr<WaitingBrowser>& w);
  void forgetIfIdle(const std::string& ip);

  std::unordered_map<std::string, int> pending_;  // requests in progress by address
  int pendingCount_ = 0;
  std::set<std::shared_ptr<WaitingBrowser>, Order> waiting_;
  std::unordered_map<std::string, Address> addresses_;
  std::uint64_t round_ = 0;  // the round being served
  std::uint64_t nextSeq_ = 0;
  int active_ = 0;
  int joining_ = 0;
};

}  // namespace velmora::hub
