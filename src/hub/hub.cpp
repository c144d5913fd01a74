/*
 * Holds the room's shared state and the steps that change it: construction, shutdown, entry
 * settings, membership, message queueing and TURN credentials. registerClientLocked enters a
 * client into every index (slots, motion indexes, map members, active logins) and
 * forgetClientLocked takes it out again, so the two must stay mirror images. Broadcasts walk those
 * indexes and push to each client's outbox. Work that blocks or takes the lock itself, such as
 * kicks, activity records and provider calls, follows one pattern: collect what is needed under
 * `mu`, release it, then act.
 */
#include "hub/hub.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/random.h"
#include "base/scope_exit.h"
#include "config/geometry.h"
#include "hub/grants.h"
#include "hub/text.h"
#include "hub/wire.h"

namespace velmora::hub {

Hub::Hub(const config::Config* config, turn::Provider* provider, HubOptions options)
    : cfg_(config), turnProvider_(provider) {
  if (config && config->Server.AuthMode == "account") authMode_ = "account";
  if (config) roomPassword_ = config->Server.RoomPassword;

  // Fresh ICE credentials are pushed at three quarters of their lifetime (the external
  // provider's credentials live at most 120 s), but not more often than every 15 s.
  if (config && config->Turn.Provider != "none" && config->Turn.TTL > 0) {
    std::int64_t ttl = config->Turn.TTL;
    if (config->Turn.Provider == "external" && ttl > 120) ttl = 120;
    // Multiplying before dividing keeps fractions of a second. An external TTL of 3600 is cut to
    // 120 and gives 90 s; a TTL of 12 gives 9 s, which the next line raises to 15 s. Without a
    // provider or a positive TTL the interval stays zero.
    auto interval = std::chrono::nanoseconds(ttl * 3'000'000'000LL / 4);
    iceRefreshInterval_ = std::max<std::chrono::nanoseconds>(interval, std::chrono::seconds(15));
  }
  browserKey_ = random::Base32Id();
  signer_ = std::make_unique<GrantSigner>(browserKey_);
  if (config) {
    speakerLimit_ = config->Server.SpeakerLimit;
    podiumLimit_ = config->Server.PodiumLimit;
    // Zero or a negative number keeps the default capacity.
    if (config->Server.MaxParticipants > 0) capacity_ = config->Server.MaxParticipants;
    for (const auto& id : config->Map.HiddenRooms) hiddenRooms_[id] = true;
  }
  logger_ = options.logger;
  mediaFactory_ = options.media;
  userStore_ = options.userStore;
  tasks_ = std::move(options.tasks);
  now_ = std::move(options.now);
  monotonicNow_ = std::move(options.monotonicNow);
  sleep_ = std::move(options.sleep);
}

Hub::~Hub() { Close(); }

bool Hub::Closed() {
  MutexLock lock(mu);
  return closed_;
}

void Hub::Close() { Close(SteadyClock::now() + std::chrono::minutes(1)); }

WorkRegistry::Outstanding Hub::Close(SteadyClock::time_point deadline) {
  std::vector<ClientPtr> gone;
  {
    MutexLock lock(mu);
    // Only the first call tears the room down. A later one finds `gone` empty and goes straight on
    // to the wait.
    if (!closed_) {
      closed_ = true;
      if (motionTask_) motionTask_->Cancel();
      motionTask_.reset();
      admission_.WakeAll();
      for (auto& [id, c] : clients_) {
        if (c->media) c->media->Stop();
        // This copy keeps the client alive once clients_ is cleared, for the loop that runs after
        // the lock is released.
        gone.push_back(c);
      }
      clients_.clear();
      activeAccounts_.clear();
    }
  }
  for (auto& c : gone) {
    stopTimer(*c);
    c->send->CloseSend();
    c->send->CloseConnection();
  }
  // Connections still in their handshake are closed by their leases' own close.
  WorkRegistry::Outstanding left = work_.Close(deadline);
  if (std::ranges::any_of(left, [](int n) { return n > 0; }))
    log::Warn("room: still running at the shutdown deadline: {}", WorkRegistry::Describe(left));
  return left;
}

int Hub::Capacity() {
  MutexLock lock(mu);
  return capacity_;
}

void Hub::SetCapacity(int n) {
  MutexLock lock(mu);
  capacity_ = n;
  // A raised capacity can let waiting browsers in at once instead of at the next periodic refresh.
  // A lowered one does not remove anybody here.
  advanceQueueLocked();
}

std::string Hub::GetAuthMode() {
  MutexLock lock(mu);
  return authMode_ == "account" ? "account" : "shared";
}

// An empty login id marks a client that signed in with the room password. Ids are returned rather
// than pointers, so the caller can use them after releasing the lock even if a client has left
// meanwhile.
std::vector<std::string> Hub::sharedClientIDsLocked() const {
  std::vector<std::string> ids;
  for (const auto& [id, c] : clients_)
    if (c->loginID.empty()) ids.push_back(id);
  return ids;
}

// Switching to accounts removes everyone who came in with the room password; switching to "shared"
// keeps the account clients. Any value other than "account" means "shared". The kicks wait until
// the lock is released because KickUser takes it itself.
void Hub::SetAuthMode(std::string_view mode) {
  std::vector<std::string> kick;
  {
    MutexLock lock(mu);
    if (mode == "account") {
      authMode_ = "account";
      kick = sharedClientIDsLocked();
    } else {
      authMode_ = "shared";
    }
  }
  for (const auto& id : kick) KickUser(id);
}

void Hub::SetRoomPassword(std::string_view password) {
  std::vector<std::string> kick;
  {
    MutexLock lock(mu);
    // Saving the same password again must not throw anybody out.
    if (password == roomPassword_) return;
    roomPassword_ = std::string(password);
    kick = sharedClientIDsLocked();
  }
  for (const auto& id : kick) KickUser(id);
}

std::size_t Hub::ClientCount() {
  MutexLock lock(mu);
  return clients_.size();
}

void Hub::sendLocked(Client& c, std::string message) {
  if (!c.send->TryPush(std::move(message), false)) c.send->CloseConnection();
}

void Hub::sendFrameLocked(Client& c, std::string frame) {
  if (!c.send->TryPush(std::move(frame), true)) c.send->CloseConnection();
}

void Hub::broadcastLocked(const std::string& payload, std::string_view exceptID) {
  // sendLocked closes the connection of a client whose queue is full but leaves the client in
  // clients_, so this iteration stays valid.
  for (auto& [id, c] : clients_)
    if (id != exceptID) sendLocked(*c, payload);
}

void Hub::broadcastMapLocked(std::string_view mapID, const std::string& payload, std::string_view exceptID) {
  for (Client* c : mapClientsLocked(mapID))
    if (c->user.id != exceptID) sendLocked(*c, payload);
}

// The pointer leads into maps_, so it may be used only while the caller holds the lock and the
// entry remains.
const config::MapSpec* Hub::mapLocked(std::string_view id) const {
  auto it = maps_.find(std::string(id));
  return it == maps_.end() ? nullptr : &it->second;
}

bool Hub::registeredLocked(const Client& c) const {
  auto it = clients_.find(c.user.id);
  // Comparing the object as well as the id matters when a newer client has taken over the same id:
  // the old one then counts as gone.
  return it != clients_.end() && it->second.get() == &c;
}

const std::vector<Client*>& Hub::mapClientsLocked(std::string_view mapID) const {
  // A shared empty list stands in for a map without clients, so a look-up does not add an entry to
  // members_.
  static const std::vector<Client*> none;
  auto it = members_.find(std::string(mapID));
  return it == members_.end() ? none : it->second.clients;
}

namespace {
// Fills the gap with the last element, so the order is not kept: removing A from A, B, C leaves C,
// B. A pointer that is not in the list is ignored, which lets forgetClientLocked call this for
// muted clients too.
void eraseOne(std::vector<Client*>& v, const Client* c) {
  auto it = std::find(v.begin(), v.end(), c);
  if (it == v.end()) return;
  *it = v.back();
  v.pop_back();
}
}  // namespace

bool Hub::registerClientLocked(const ClientPtr& client) {
  Client& c = *client;
  // A capacity above the number of slots must refuse the join, not search for ever.
  if (slotsInUse_ >= kMaxSlot) return false;
  // Starts after the slot given out last and wraps from 32767 to 1, so 0 is not handed out and a
  // freed slot rests until the counter comes round. The check above guarantees a free slot,
  // without which the loop would not end.
  do {
    nextSlot_ = static_cast<std::uint16_t>(nextSlot_ % kMaxSlot + 1);
  } while (slotUsed_[nextSlot_]);
  slotUsed_[nextSlot_] = true;
  ++slotsInUse_;
  c.user.slot = nextSlot_;
  // Unlike slots, motion indexes are reused at once to keep them dense: if 1 leaves among 0, 1 and
  // 2, the next client gets 1, not 3.
  if (!freeMotionIndexes_.empty()) {
    c.motionIndex = freeMotionIndexes_.back();
    freeMotionIndexes_.pop_back();
  } else {
    c.motionIndex = motionIndexes_++;
  }
  // forgetClientLocked takes this back under the same condition, so `batch` must not change while
  // the client is registered.
  if (!c.batch) ++legacy_;
  clients_[c.user.id] = client;
  if (!c.loginID.empty()) activeAccounts_[c.loginID] = client;
  MapMembers& members = members_[c.mapID];
  members.clients.push_back(&c);
  if (!c.user.muted) {
    members.speakers.push_back(&c);
    c.voiceOrder = ++voiceOrder_;
  }
  // The bases match the positions sent in "welcome" and "join".
  for (Client* other : members.clients) {
    if (other == &c) continue;
    rememberPosition(*other, c);
    rememberPosition(c, *other);
  }
  enforceSpeakersLocked(c.mapID);
  startMotionLocked();
  return true;
}

void Hub::forgetClientLocked(Client& c) {
  if (c.media) c.media->Stop();  // its task tears down and finds the client gone
  if (!c.loginID.empty()) {
    // A newer session of the same login may have replaced this entry; it must survive the
    // departure of the older client.
    auto it = activeAccounts_.find(c.loginID);
    if (it != activeAccounts_.end() && it->second.get() == &c) activeAccounts_.erase(it);
  }
  if (!c.batch) --legacy_;
  if (auto it = members_.find(c.mapID); it != members_.end()) {
    eraseOne(it->second.clients, &c);
    eraseOne(it->second.speakers, &c);
    if (it->second.clients.empty()) members_.erase(it);
  }
  // `seen` is keyed by motion index and `near` holds raw pointers. Both must be cleared before the
  // index goes back on the free list, or the next client to get it would inherit this one's
  // remembered positions, and `near` would point to a client that is gone.
  for (auto& [id, other] : clients_) {
    other->seen.erase(c.motionIndex);
    std::erase(other->near, &c);
  }
  slotUsed_[c.user.slot] = false;
  --slotsInUse_;
  freeMotionIndexes_.push_back(c.motionIndex);
}

void Hub::setMutedLocked(Client& c, bool muted) {
  // Without this return, unmuting twice would put the client into the speaker list twice.
  if (c.user.muted == muted) return;
  c.user.muted = muted;
  // A client not yet registered only gets the flag; registerClientLocked reads it and fills the
  // speaker list.
  if (!registeredLocked(c)) return;
  auto& speakers = members_[c.mapID].speakers;
  if (muted) eraseOne(speakers, &c);
  else speakers.push_back(&c);
}

// --- JSON records

void User::WriteMembers(JsonWriter& w) const {
  if (slot != 0) w.Key("slot").Int(slot);
  if (muteLocked) w.Key("mute_locked").Bool(true);
  if (!avatar.empty()) w.Key("avatar").String(avatar);
  w.Key("id").String(id);
  w.Key("name").String(name);
  w.Key("x").Number(x);
  w.Key("y").Number(y);
  w.Key("zone").String(zone);
  w.Key("muted").Bool(muted);
}

void User::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  WriteMembers(w);
  w.EndObject();
}

void RoomInfo::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id").String(id);
  w.Key("name").String(name);
  if (width != 0) w.Key("width").Number(width);
  if (height != 0) w.Key("height").Number(height);
  if (!preview.empty()) w.Key("preview").String(preview);
  if (page != 0) w.Key("page").Int(page);
  w.EndObject();
}

// A fixed window that opens with the first call after the previous one has run out. With a limit
// of 3 per second, calls at 0, 0.2 and 0.4 s pass, 0.6 s is refused and 1.0 s starts a new window.
// Refused calls do not prolong the window, and a limit of 0 refuses everything.
bool MessageWindow::allow(SteadyClock::time_point now, std::chrono::nanoseconds interval, int limit) {
  if (!used_once || now - start >= interval) {
    start = now;
    used = 0;
    used_once = true;
  }
  if (used >= limit) return false;
  ++used;
  return true;
}

void Hub::removeClient(const ClientPtr& c) {
  stopTimer(*c);
  LogEntry entry;
  {
    MutexLock lock(mu);
    // Makes a repeated call harmless, and a client already dropped by Close produces no "leave"
    // record.
    if (!registeredLocked(*c)) return;
    // Erased before the count is taken, so the record shows how many remain, and before
    // forgetClientLocked, whose loop then visits only the others.
    clients_.erase(c->user.id);
    forgetClientLocked(*c);
    auto stay = std::chrono::duration_cast<std::chrono::seconds>(now() - c->joinedAt).count();
    entry.event = "leave";
    entry.userCount = static_cast<int>(clients_.size());
    entry.userID = c->user.id;
    entry.loginID = c->loginID;
    entry.name = c->user.name;
    // The wall clock can be set back during a stay, and -1 would read as "not part of this entry".
    entry.staySeconds = std::max<std::int64_t>(0, stay);
    entry.ip = c->ip;
    c->send->CloseSend();
    broadcastMapLocked(c->mapID, wire::Leave(c->user.id), c->user.id);
  }
  if (logger_) logger_->Record(entry);
}

// --- ICE servers and TURN credentials

std::chrono::seconds Hub::turnGrantLifetime() const {
  const int ttl = cfg_ ? cfg_->Turn.TTL : config::TurnConfig{}.TTL;
  return std::chrono::seconds(ttl) + std::chrono::seconds(60);
}

// Runs under the hub lock, which also guards turnGrants in revokeClientTURN. Dropping expired
// names first keeps the map from growing with every refresh; a name handed out again gets a later
// expiry. Servers without a user name have nothing to revoke.
void Client::rememberTURN(const std::vector<turn::ICEServer>& servers) {
  const auto now = hub->now();
  std::erase_if(turnGrants, [now](const auto& grant) { return grant.second <= now; });
  const auto until = now + hub->turnGrantLifetime();
  for (const auto& server : servers)
    if (!server.Username.empty()) turnGrants[server.Username] = until;
}

void Hub::pushFreshICEServers(const ClientPtr& c, std::stop_token stop) {
  if (!turnProvider_) return;
  {
    // Spares the provider a request for a client that has already left. It may still leave during
    // the call, hence the second check below.
    MutexLock lock(mu);
    if (closed_ || !registeredLocked(*c)) return;
  }
  std::vector<turn::ICEServer> servers = turnProvider_->ICEServers(std::move(stop), c->user.id);
  if (servers.empty()) return;
  std::string message = wire::ICEServers(servers);
  {
    MutexLock lock(mu);
    // Checking, remembering and queueing happen under one lock: either the client is still
    // registered and its new names are recorded for revocation, or it is gone and the list is
    // revoked below.
    if (!closed_ && registeredLocked(*c)) {
      c->ice = servers;
      c->rememberTURN(servers);
      sendLocked(*c, std::move(message));
      return;
    }
  }
  revokeServers(servers);
}

void Hub::revokeClientTURN(Client& c) {
  std::vector<std::string> users;
  {
    MutexLock lock(mu);
    for (const auto& [user, until] : c.turnGrants) users.push_back(user);
    // Taken and cleared in one locked step, so a second call does not revoke the same names again.
    c.turnGrants.clear();
  }
  // Expired ones too: an expiry is only our estimate of the provider's.
  for (const auto& user : users) revokeTURN(user);
}

void Hub::revokeTURN(const std::string& username) {
  if (!turnProvider_ || !turnProvider_->CanRevoke()) return;
  using namespace std::chrono_literals;
  constexpr int kAttempts = 3;
  constexpr auto kAttemptDeadline = 5s;
  // The pauses before the second and third attempts; there is none after the last.
  constexpr std::chrono::nanoseconds kPauses[kAttempts - 1] = {1s, 2s};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      if (sleep_) sleep_(kPauses[attempt - 1]);
      else std::this_thread::sleep_for(kPauses[attempt - 1]);
    }
    // The deadline stops the attempt's token; without timers an attempt has none.
    std::stop_source deadline;
    std::shared_ptr<Cancelable> timer;
    // The callback holds its own copy of the stop source, which shares the stop state, so a timer
    // that fires late still touches valid memory.
    if (tasks_) timer = tasks_->After(kAttemptDeadline, [deadline]() mutable { deadline.request_stop(); });
    Status revoked = turnProvider_->Revoke(deadline.get_token(), username);
    if (timer) timer->Cancel();
    if (revoked) return;
  }
  // The user name is a credential's half: never logged.
  log::Warn("TURN credential revocation failed after retries");
}

void Hub::revokeServers(const std::vector<turn::ICEServer>& servers) {
  // These views point into `servers`, which outlives them. The list is searched linearly to skip a
  // user name shared by several entries.
  std::vector<std::string_view> handled;
  for (const auto& server : servers) {
    if (server.Username.empty() || std::ranges::find(handled, server.Username) != handled.end()) continue;
    handled.push_back(server.Username);
    revokeTURN(server.Username);
  }
}

}  // namespace velmora::hub
