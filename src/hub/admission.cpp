// The gates in front of the room (the request cap and the admission queue, kept by
// AdmissionQueue) and the one step that admits a browser into a map.
#include <algorithm>

#include "base/random.h"
#include "hub/grants.h"
#include "hub/hub.h"
#include "hub/wire.h"

namespace velmora::hub {

namespace {
constexpr std::string_view kRoomFull = "現在入室できません。しばらく待ってから再試行してください";
constexpr std::string_view kAuthChanged = "認証情報が変更されました";
constexpr std::string_view kMapForbidden = "このマップへの入室権限がありません";
constexpr std::string_view kSessionReplaced =
    "同じユーザーIDで別の端末またはタブから入室したため、この画面は退室しました。";
}  // namespace

// An empty reservation means refused, either because the hub is closed or because the caps are
// reached. A granted one stands for one count under this address, which unreserveAdmission has to
// give back with the same address.
Hub::AdmissionReservation Hub::ReserveAdmission(const std::string& ip, bool waits) {
  MutexLock lock(mu);
  if (closed_ || !admission_.Reserve(ip, waits, capacity_)) return {};
  return AdmissionReservation(this, ip);
}

void Hub::unreserveAdmission(std::string& ip) {
  MutexLock lock(mu);
  admission_.Unreserve(ip);
}

// Finishing and advancing happen under one lock, so the place given up goes straight to the next
// waiter that fits instead of waiting for the next refresh.
void Hub::leaveQueue(std::shared_ptr<WaitingBrowser>& w) {
  MutexLock lock(mu);
  admission_.Finish(w);
  advanceQueueLocked();
}

// Supplies the room's half of the queue's decision. Advance asks it about joining browsers only,
// and asks again after each admission, so Joining() already includes those let in earlier in the
// same pass.
void Hub::advanceQueueLocked() {
  admission_.Advance([this](const WaitingBrowser& w, int joinsInFlight) REQUIRES(mu) {
    bool previous = !w.login.empty() && activeAccounts_.contains(w.login);
    // Admitted browsers are not clients until Admit has run, so they are added to the count: with
    // capacity 30, 28 clients and 2 joining, the next one waits. An account that is already inside
    // replaces its own session and needs no free place.
    if (!previous && static_cast<int>(clients_.size()) + admission_.Joining() >= capacity_) return false;
    int limit = previous ? std::max(8, capacity_) : capacity_;
    // Joins of this address still in flight may not have reached the limiter in Admit yet, so they
    // are taken off the limit: with a limit of 30 and 2 in flight, 28 is passed.
    return limiter_.joinAvailable(w.ip, monotonicNow(), limit - joinsInFlight);
  });
}

void Hub::refreshQueueLocked() {
  const auto now = monotonicNow();
  // However many waiters poll QueueStatus, the queue is walked at most once a second; calls in
  // between see the positions of the last pass.
  if (now < queueRefreshDue_) return;
  queueRefreshDue_ = now + std::chrono::seconds(1);
  // Waiters may fit now for reasons nobody announces (clients left, the join rate's minute
  // moved on): advance, then count everyone's position in one pass.
  advanceQueueLocked();
  admission_.RefreshPositions();
}

Hub::QueuePlace Hub::EnqueueWaiter(bool joining, const std::string& ip, const std::string& login,
                                   std::function<void()> wake) {
  auto w = std::make_shared<WaitingBrowser>();
  w->joining = joining;
  w->ip = ip;
  w->login = login;
  w->wake = std::move(wake);
  MutexLock lock(mu);
  admission_.Add(w);
  // The browser may be admitted right here, so wake can run before this function returns, with the
  // hub lock held.
  advanceQueueLocked();
  return QueuePlace(this, std::move(w));
}

Hub::QueueState Hub::QueueStatus(const QueuePlace& place) {
  // The place must still hold its token, since it is dereferenced without a check. The fields
  // behind it are read only after the lock is taken.
  const WaitingBrowser& w = *place.token();
  MutexLock lock(mu);
  refreshQueueLocked();
  QueueState s;
  s.closed = closed_;
  s.ready = w.ready;
  s.position = admission_.Position(w);
  s.full = w.joining && static_cast<int>(clients_.size()) >= capacity_;
  return s;
}

// Reads the user store without taking the hub lock; the result travels with the join, and Admit
// checks there whether it still holds.
AccountAccess Hub::LookUpAccount(std::string_view login, std::string_view revision) {
  AccountAccess access;
  if (!userStore_) return access;
  // The change count has to be read before the data. A change that lands during the two look-ups
  // below then makes the count differ in Admit; read last, it would hide that change.
  access.storeChanges = userStore_->Changes();
  access.maps = userStore_->AllowedMaps(login);
  access.currentCredential = userStore_->CurrentCredential(login, revision);
  return access;
}

// The first failing check decides the answer, so a full room is reported ahead of a changed
// password or a forbidden map. The caller holds the hub lock, and nothing is modified here.
std::optional<Refusal> Hub::admissionErrorLocked(std::string_view mapID, std::string_view mode,
                                                 std::string_view password, std::string_view login,
                                                 const AccountAccess& account) {
  auto refuse = [](std::string_view code, std::string_view message) {
    return Refusal{std::string(code), std::string(message)};
  };
  if (closed_) return refuse("rate_limited", kRoomFull);
  // The account's present session would be replaced by this join, so a full room does not keep its
  // owner out.
  bool hasPrevious = !login.empty() && activeAccounts_.contains(std::string(login));
  if (static_cast<int>(clients_.size()) >= capacity_ && !hasPrevious) return refuse("rate_limited", kRoomFull);
  // The join's mode and password are compared with the current settings, so a join begun under
  // older ones is turned away.
  if (mode != authMode_) return refuse("auth_changed", kAuthChanged);
  if (mode == "shared" && password != roomPassword_) return refuse("auth_changed", kAuthChanged);
  if (hiddenRooms_.contains(std::string(mapID))) return refuse("forbidden", "このマップは現在選択できません");
  if (mode == "account") {
    const Result<MapAccess>& allowed = account.maps;
    if (!allowed) return refuse("forbidden", kMapForbidden);
    // A look-up that failed was refused above. An unset list allows any map, whereas a list that
    // is set but empty allows none.
    if (*allowed && std::find((*allowed)->begin(), (*allowed)->end(), mapID) == (*allowed)->end())
      return refuse("forbidden", kMapForbidden);
  }
  if (!maps_.contains(std::string(mapID))) return refuse("unknown_map", "マップが見つかりません");
  return std::nullopt;
}

// The answer holds only for the moment of the call, as the lock is released on return; Admit
// therefore repeats the same checks under its own lock.
std::optional<Refusal> Hub::AdmissionError(std::string_view mapID, std::string_view mode, std::string_view password,
                                           std::string_view login, const AccountAccess& account) {
  MutexLock lock(mu);
  return admissionErrorLocked(mapID, mode, password, login, account);
}

Hub::EntrySettings Hub::Entry() {
  MutexLock lock(mu);
  // Copied under one lock, so mode, password and capacity belong together.
  return EntrySettings{authMode_, roomPassword_, capacity_};
}

std::vector<RoomInfo> Hub::ParticipantRooms(const std::optional<std::vector<std::string>>& allowed) {
  MutexLock lock(mu);
  return roomsLocked(allowed, true);
}

// Checks, replacement of an older session, registration and the first messages all happen under
// one hold of the hub lock, so two joins of the same account cannot interleave. Log entries are
// filled in under the lock and recorded after it.
std::expected<ClientPtr, Refusal> Hub::Admit(JoinRequest r) {
  ClientPtr client;
  std::optional<LogEntry> dismissed;
  LogEntry joined;
  {
    MutexLock lock(mu);
    if (auto refusal = admissionErrorLocked(r.mapID, r.mode, r.roomPassword, r.loginID, r.account)) {
      return std::unexpected(std::move(*refusal));
    }
    ClientPtr previous;
    if (!r.loginID.empty()) {
      if (auto it = activeAccounts_.find(r.loginID); it != activeAccounts_.end()) previous = it->second;
    }
    // A page that resumes a session other than the active one is itself the stale one.
    if (previous && !r.resumeID.empty() && r.resumeID != previous->user.id) {
      // With active session "b", a page resuming "a" is refused here, while one resuming "b" or
      // sending no resume ID goes on and takes the session over.
      return std::unexpected(Refusal{"session_replaced", std::string(kSessionReplaced)});
    }
    if (r.mode == "account" && !r.account.currentCredential) {
      return std::unexpected(Refusal{"auth_changed", std::string(kAuthChanged)});
    }
    // An account changed since the look-up may be this one, deleted, disabled or reset
    // after its session was looked for and not found: what was read no longer counts.
    if (r.mode == "account" && userStore_ && userStore_->Changes() != r.account.storeChanges) {
      return std::unexpected(Refusal{"auth_changed", std::string(kAuthChanged), true});
    }
    // The same limit that advanceQueueLocked uses, with a floor of 8 for a returning account:
    // capacity 5 gives 8, capacity 30 stays 30. Joins refused by the checks above never reach the
    // limiter.
    int limit = previous ? std::max(8, capacity_) : capacity_;
    if (!limiter_.allowWithinMinute(r.ip, monotonicNow(), limit)) {
      return std::unexpected(
          Refusal{"rate_limited", "短時間の入室回数が上限に達しました。しばらく待ってから再試行してください"});
    }
    if (previous) {
      // This join may have passed the capacity check only because the old session leaves, so that
      // one is dismissed before the new client is registered.
      dismissed = dismissLocked(*previous, "session_replaced", kSessionReplaced, "leave");
      dismissed->reason = "session_replaced";
    }
    client = enterLocked(r);
    if (!client) return std::unexpected(Refusal{"rate_limited", std::string(kRoomFull)});
    const Client& c = *client;

    std::vector<const User*> users;
    for (const Client* other : mapClientsLocked(c.mapID)) users.push_back(&other->user);
    // The lock has been held since registration, so nobody else who needs it can broadcast to the
    // newcomer ahead of its Welcome.
    sendLocked(*client, wire::Welcome(mapLocked(c.mapID), c.imageToken, c.user.id, users, r.iceServers));
    broadcastMapLocked(c.mapID, wire::Join(c.user), c.user.id);

    joined.event = "join";
    joined.userCount = static_cast<int>(clients_.size());
    joined.userID = c.user.id;
    joined.loginID = c.loginID;
    joined.name = c.user.name;
    joined.ip = c.ip;
  }
  // Recording waits until the lock is released, so a slow logger does not hold up the hub; the
  // dismissal goes first, as it happened first.
  if (logger_) {
    if (dismissed) logger_->Record(*dismissed);
    logger_->Record(joined);
  }
  return client;
}

// Fills in the whole client before registering it, so that others never find it half built. Null
// means that registration was refused. The caller holds the hub lock and has already run the
// admission checks.
ClientPtr Hub::enterLocked(const JoinRequest& r) {
  const config::MapSpec* map = mapLocked(r.mapID);
  auto client = std::make_shared<Client>();
  Client& c = *client;
  auto [x, y] = r.at ? std::pair{r.at->X, r.at->Y} : pickSpawnLocked(map, r.mapID);
  c.hub = this;
  c.batch = r.batch;
  c.send = r.send;
  c.user.avatar = r.avatar;
  c.user.id = r.userID;
  c.user.name = r.name;
  c.user.x = x;
  c.user.y = y;
  c.user.zone = detectZone(map, x, y);
  // A lock on the account outweighs the browser's wish: r.muted false with a muted account still
  // gives muted and muteLocked both true.
  bool accountLocked = !r.loginID.empty() && mutedAccounts_.contains(r.loginID);
  c.user.muted = r.muted || accountLocked;
  c.user.muteLocked = accountLocked;
  c.loginID = r.loginID;
  c.ip = r.ip;
  c.joinedAt = now();
  c.assetToken = r.browser;
  c.imageToken = random::Base32Id();
  c.mapID = r.mapID;
  if (turnProvider_ && turnProvider_->Name() != "none") c.ice = r.iceServers;
  c.rememberTURN(r.iceServers);
  if (!registerClientLocked(client)) return nullptr;
  return client;
}

}  // namespace velmora::hub
