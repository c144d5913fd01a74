#pragma once
// In-process access to the hub for unit tests: clients registered without a network, send
// queues that keep what the hub puts into them, timers fired by hand and a clock the test
// sets. Nothing here opens a socket.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "config/geometry.h"
#include "config/map_spec.h"
#include "hub/hub.h"

namespace velmora::hub {

// A send queue that keeps every message the hub queued and not yet taken by the test.
// `padding` counts placeholder messages, so that the queue can read as half-full or full.
class FakeOutbox : public Outbox {
 public:
  bool TryPush(std::string message, bool binary) override {
    if (sendClosed || Size() >= kSendQueueCapacity) return false;
    // The hub says which messages are frames; a motion frame must never go out as text.
    if (binary != IsFrame(message)) ADD_FAILURE() << "message queued with the wrong frame kind: " << message;
    queue.push_back(std::move(message));
    return true;
  }
  static bool IsFrame(const std::string& m) { return !m.empty() && static_cast<unsigned char>(m[0]) == 0xD1; }
  std::size_t Size() const override { return queue.size() + padding; }
  void Clear() override {
    queue.clear();
    padding = 0;
  }
  void CloseSend() override { sendClosed = true; }
  void CloseConnection() override { ++connectionCloses; }

  // Everything queued so far; the queue is emptied as a writer would.
  std::vector<std::string> Take() { return std::exchange(queue, {}); }

  std::vector<std::string> queue;
  std::size_t padding = 0;
  bool sendClosed = false;
  int connectionCloses = 0;
};

// Timers that run only when the test fires them.
class ManualTasks : public TaskRunner {
 public:
  struct Timer {
    std::chrono::nanoseconds delay;
    std::function<void()> fn;
    bool repeat = false;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };

  std::shared_ptr<Cancelable> After(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    return add(delay, std::move(fn), false);
  }
  std::shared_ptr<Cancelable> Every(std::chrono::nanoseconds period, std::function<void()> fn) override {
    return add(period, std::move(fn), true);
  }

  // One-shot timers still armed (neither fired nor cancelled).
  std::vector<std::chrono::nanoseconds> ArmedOnce() {
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& t : timers)
      if (!t.repeat && !*t.cancelled) out.push_back(t.delay);
    return out;
  }
  std::vector<std::chrono::nanoseconds> ArmedPeriodic() {
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& t : timers)
      if (t.repeat && !*t.cancelled) out.push_back(t.delay);
    return out;
  }

  // Runs every armed one-shot timer once (timers they arm wait for the next call).
  int FireOnce() {
    std::vector<Timer> due;
    std::vector<Timer> keep;
    for (auto& t : timers) {
      if (*t.cancelled) continue;
      (t.repeat ? keep : due).push_back(std::move(t));
    }
    timers = std::move(keep);
    for (auto& t : due) t.fn();
    return static_cast<int>(due.size());
  }

  // Runs every armed periodic timer once.
  void FirePeriodic() {
    std::vector<std::function<void()>> due;
    for (const auto& t : timers)
      if (t.repeat && !*t.cancelled) due.push_back(t.fn);
    for (auto& fn : due) fn();
  }

 private:
  class Handle : public Cancelable {
   public:
    explicit Handle(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    void Cancel() override { *flag_ = true; }

   private:
    std::shared_ptr<std::atomic<bool>> flag_;
  };

  std::shared_ptr<Cancelable> add(std::chrono::nanoseconds delay, std::function<void()> fn, bool repeat) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    timers.push_back(Timer{delay, std::move(fn), repeat, flag});
    return std::make_shared<Handle>(flag);
  }

  std::vector<Timer> timers;
};

// Fails the test when the hub calls a slow collaborator (the account store or the
// activity log, both of which may wait on the disk) with its lock held.
struct LockWatch {
  std::function<bool()> held;  // set by HubFixture
  void ExpectFree(std::string_view call) const {
    if (held && held()) ADD_FAILURE() << call << " called with the hub lock held";
  }
};

// Records what the hub hands to the activity log.
class RecordingLogger : public ActivityLogger {
 public:
  void Record(const LogEntry& entry) override {
    watch.ExpectFree("activity Record");
    entries.push_back(entry);
  }
  void CheckChat(const LogEntry& entry, std::string_view text) override {
    watch.ExpectFree("activity CheckChat");
    chats.emplace_back(entry, std::string(text));
  }
  std::vector<LogEntry> entries;
  std::vector<std::pair<LogEntry, std::string>> chats;
  LockWatch watch;
};

// Accounts with their allowed maps (a missing login makes the store fail) and credential
// revisions that can go stale.
class FakeAccountStore : public AccountStore {
 public:
  std::optional<Authenticated> Authenticate(std::string_view, std::string_view) override {
    ADD_FAILURE() << "unused";
    return std::nullopt;
  }
  Status ChangePassword(std::string_view, const Authenticated&) override { return Fail("unused"); }
  Result<MapAccess> AllowedMaps(std::string_view login) override {
    watch.ExpectFree("AllowedMaps");
    auto it = allowed.find(std::string(login));
    if (it == allowed.end()) return Fail("no such account");
    return it->second;
  }
  bool CurrentCredential(std::string_view login, std::string_view) override {
    watch.ExpectFree("CurrentCredential");
    return !stale.contains(std::string(login));
  }
  std::uint64_t Changes() override { return changes; }
  std::map<std::string, MapAccess> allowed;
  std::set<std::string> stale;
  std::uint64_t changes = 0;  // raise it with every change made between a look-up and Admit
  LockWatch watch;
};

// A participant as the join would register it, once every check has passed.
struct JoinSpec {
  std::string id;
  std::string mapID = "m";
  std::string name;        // the id when empty
  std::optional<config::Point> at;  // a spawn point when absent
  bool batch = true;
  bool muted = true;
  std::string login;
  std::string assetToken;
  std::string ip = "192.0.2.1";
};

class HubTestPeer {
 public:
  explicit HubTestPeer(Hub& hub) : hub_(hub) {}

  // Registers a client the way a successful join does, once every check has passed:
  // position (spawn point unless given), zone and the account's mute lock, then the hub's
  // own registration.
  ClientPtr Join(const JoinSpec& s) {
    JoinRequest r;
    r.userID = s.id;
    r.mapID = s.mapID;
    r.name = s.name.empty() ? s.id : s.name;
    r.at = s.at;
    r.batch = s.batch;
    r.muted = s.muted;
    r.loginID = s.login;
    r.browser = s.assetToken;
    r.ip = s.ip;
    r.send = std::make_shared<FakeOutbox>();
    MutexLock lock(hub_.mu);
    return hub_.enterLocked(r);
  }

  static FakeOutbox& Out(const ClientPtr& c) { return static_cast<FakeOutbox&>(*c->send); }
  bool LockHeldHere() const { return hub_.mu.HeldByCurrentThread(); }

  // --- state
  // The client registered under this user id; nullptr when there is none.
  ClientPtr ClientByID(const std::string& id) {
    MutexLock lock(hub_.mu);
    auto it = hub_.clients_.find(id);
    return it == hub_.clients_.end() ? nullptr : it->second;
  }
  bool Registered(const ClientPtr& c) {
    MutexLock lock(hub_.mu);
    return hub_.registeredLocked(*c);
  }
  int Legacy() {
    MutexLock lock(hub_.mu);
    return hub_.legacy_;
  }
  int MotionTail() {
    MutexLock lock(hub_.mu);
    return hub_.motionTail_;
  }
  bool MotionDirty() {
    MutexLock lock(hub_.mu);
    return hub_.motionDirty_;
  }
  std::uint64_t MotionTick() {
    MutexLock lock(hub_.mu);
    return hub_.motionTick_;
  }
  bool MutedAccount(const std::string& login) {
    MutexLock lock(hub_.mu);
    return hub_.mutedAccounts_.contains(login);
  }
  bool Hidden(const std::string& mapID) {
    MutexLock lock(hub_.mu);
    return hub_.hiddenRooms_.contains(mapID);
  }
  bool ActiveAccount(const std::string& login, const ClientPtr& c) {
    MutexLock lock(hub_.mu);
    auto it = hub_.activeAccounts_.find(login);
    return it != hub_.activeAccounts_.end() && it->second == c;
  }
  std::chrono::nanoseconds MoveInterval() { return hub_.moveInterval_.load(); }
  std::chrono::nanoseconds JoinTimeout() { return hub_.joinTimeout_.load(); }
  std::string AuthMode() {
    MutexLock lock(hub_.mu);
    return hub_.authMode_;
  }
  std::string RoomPassword() {
    MutexLock lock(hub_.mu);
    return hub_.roomPassword_;
  }
  void SetMoveInterval(std::chrono::nanoseconds d) { hub_.moveInterval_ = d; }
  void SetJoinTimeout(std::chrono::nanoseconds d) { hub_.joinTimeout_ = d; }
  // Before the first join (the value is read without a lock).
  void SetIceRefreshInterval(std::chrono::nanoseconds d) { hub_.iceRefreshInterval_ = d; }
  // The receiver's motion base for a peer, if any.
  std::optional<MotionBase> Seen(const ClientPtr& receiver, const ClientPtr& peer) {
    MutexLock lock(hub_.mu);
    const MotionBase* base = receiver->seen.find(peer->motionIndex);
    if (!base) return std::nullopt;
    return *base;
  }
  std::size_t NearCount(const ClientPtr& receiver) {
    MutexLock lock(hub_.mu);
    return receiver->near.size();
  }
  // Changes state as an outside event would, without going through a move.
  void Edit(const std::function<void()>& fn) {
    MutexLock lock(hub_.mu);
    fn();
  }

  // --- internal operations
  void FlushMotion(std::uint64_t tick) {
    MutexLock lock(hub_.mu);
    hub_.flushMotionLocked(tick);
  }
  bool RelayAllowed(const ClientPtr& speaker, const ClientPtr& listener) {
    MutexLock lock(hub_.mu);
    return hub_.relayAllowedLocked(*speaker, *listener);
  }
  void EnforceSpeakers(const std::string& mapID) {
    MutexLock lock(hub_.mu);
    hub_.enforceSpeakersLocked(mapID);
  }
  config::Point PickSpawn(const std::string& mapID) {
    MutexLock lock(hub_.mu);
    auto [x, y] = hub_.pickSpawnLocked(hub_.mapLocked(mapID), mapID);
    return {x, y};
  }
  static std::string DetectZone(const config::MapSpec* spec, double x, double y) {
    return Hub::detectZone(spec, x, y);
  }
  std::vector<RoomInfo> ParticipantRooms(const std::optional<std::vector<std::string>>& allowed) {
    MutexLock lock(hub_.mu);
    return hub_.roomsLocked(allowed, true);
  }
  LogEntry Dismiss(const ClientPtr& c, std::string_view code, std::string_view message, std::string_view event) {
    MutexLock lock(hub_.mu);
    return hub_.dismissLocked(*c, code, message, event);
  }

 private:
  Hub& hub_;
};

// --- message helpers

inline bool IsMotionFrame(const std::string& m) { return !m.empty() && static_cast<unsigned char>(m[0]) == 0xD1; }

// The text messages among `messages`, decoded.
inline std::vector<boost::json::object> TextMessages(const std::vector<std::string>& messages) {
  std::vector<boost::json::object> out;
  for (const auto& m : messages) {
    if (IsMotionFrame(m)) continue;
    boost::json::value v = boost::json::parse(m);
    out.push_back(v.as_object());
  }
  return out;
}

// The text messages of one type, as written.
inline std::vector<std::string> OfType(const std::vector<std::string>& messages, std::string_view type) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (IsMotionFrame(m)) continue;
    boost::json::value v = boost::json::parse(m);
    if (const auto* t = v.as_object().if_contains("type"); t && t->is_string() && t->as_string() == type)
      out.push_back(m);
  }
  return out;
}

inline std::vector<std::string> MotionFrames(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (IsMotionFrame(m)) out.push_back(m);
  return out;
}

// A rectangular zone.
inline config::ZoneSpec RectZone(std::string id, std::string_view type, double x, double y, double w, double h) {
  config::ZoneSpec z;
  z.ID = std::move(id);
  z.Type = std::string(type);
  z.X = x;
  z.Y = y;
  z.W = w;
  z.H = h;
  return z;
}

inline config::MapSpec PlainMap(double width, double height, double voiceRadius = 150) {
  config::MapSpec m;
  m.Name = "test";
  m.Background = "stock-blank.svg";
  m.Width = width;
  m.Height = height;
  m.Spawn = {width / 2, height / 2};
  m.VoiceRadius = voiceRadius;
  return m;
}

// A hub without configuration on manual timers and a settable clock, with its peer.
struct HubFixture {
  std::shared_ptr<ManualTasks> tasks = std::make_shared<ManualTasks>();
  std::shared_ptr<std::chrono::system_clock::time_point> clock =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::time_point{} +
                                                               std::chrono::seconds(1'700'000'000));
  // The monotonic clock of windows and deadlines, set apart from the wall clock above.
  std::shared_ptr<std::chrono::steady_clock::time_point> monotonic =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} +
                                                               std::chrono::hours(1));
  RecordingLogger logger;
  std::unique_ptr<Hub> hub;
  std::unique_ptr<HubTestPeer> peer;

  explicit HubFixture(const config::Config* cfg = nullptr, FakeAccountStore* store = nullptr) {
    HubOptions o;
    o.logger = &logger;
    o.userStore = store;
    o.tasks = tasks;
    o.now = [c = clock] { return *c; };
    o.monotonicNow = [m = monotonic] { return *m; };
    hub = std::make_unique<Hub>(cfg, nullptr, std::move(o));
    peer = std::make_unique<HubTestPeer>(*hub);
    logger.watch.held = [p = peer.get()] { return p->LockHeldHere(); };
    if (store) store->watch.held = [p = peer.get()] { return p->LockHeldHere(); };
  }

  ClientPtr Join(JoinSpec s) { return peer->Join(s); }
  // Empties every queue, as if all writers had caught up.
  void Drain(std::initializer_list<ClientPtr> clients) {
    for (const auto& c : clients) HubTestPeer::Out(c).Take();
  }
};

}  // namespace velmora::hub
