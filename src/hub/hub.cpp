#include "hub/hub.h"

#include <algorithm>
#include <cmath>

#include "base/json_writer.h"
#include "base/random.h"
#include "config/geometry.h"
#include "hub/grants.h"
#include "hub/text.h"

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
    auto interval = std::chrono::nanoseconds(ttl * 3'000'000'000LL / 4);
    iceRefreshInterval_ = std::max<std::chrono::nanoseconds>(interval, std::chrono::seconds(15));
  }
  browserKey_ = random::Base32Id();
  signer_ = std::make_unique<GrantSigner>(browserKey_);
  if (config) {
    speakerLimit_ = config->Server.SpeakerLimit;
    podiumLimit_ = config->Server.PodiumLimit;
    if (config->Server.MaxParticipants > 0) capacity_ = config->Server.MaxParticipants;
    for (const auto& id : config->Map.HiddenRooms) hiddenRooms_[id] = true;
  }
  logger_ = options.logger;
  userStore_ = options.userStore;
  tasks_ = std::move(options.tasks);
  now_ = std::move(options.now);
}

Hub::~Hub() { Close(); }

bool Hub::Closed() {
  std::lock_guard lock(mu);
  return closed_;
}

void Hub::Close() {
  std::vector<ClientPtr> gone;
  {
    std::lock_guard lock(mu);
    if (closed_) return;
    closed_ = true;
    if (motionTask_) motionTask_->Cancel();
    motionTask_.reset();
    for (auto& w : waiting_)
      if (w->wake) w->wake();
    for (auto& [id, c] : clients_) gone.push_back(c);
    clients_.clear();
    activeAccounts_.clear();
    for (auto& [key, closeConnection] : handshakes_) closeConnection();
    handshakes_.clear();
  }
  for (auto& c : gone) {
    stopTimer(*c);
    c->send->CloseSend();
    c->send->CloseConnection();
  }
  std::unique_lock lock(workersMu_);
  workersDone_.wait(lock, [&] { return turnWorkers_ == 0; });
}

void Hub::addWorker() {
  std::lock_guard lock(workersMu_);
  ++turnWorkers_;
}

void Hub::doneWorker() {
  std::lock_guard lock(workersMu_);
  if (--turnWorkers_ == 0) workersDone_.notify_all();
}

int Hub::Capacity() {
  std::lock_guard lock(mu);
  return capacity_;
}

void Hub::SetCapacity(int n) {
  std::lock_guard lock(mu);
  capacity_ = n;
  advanceQueueLocked();
}

std::string Hub::GetAuthMode() {
  std::lock_guard lock(mu);
  return authMode_ == "account" ? "account" : "shared";
}

std::vector<std::string> Hub::sharedClientIDsLocked() const {
  std::vector<std::string> ids;
  for (const auto& [id, c] : clients_)
    if (c->loginID.empty()) ids.push_back(id);
  return ids;
}

void Hub::SetAuthMode(std::string_view mode) {
  std::vector<std::string> kick;
  {
    std::lock_guard lock(mu);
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
    std::lock_guard lock(mu);
    if (password == roomPassword_) return;
    roomPassword_ = std::string(password);
    kick = sharedClientIDsLocked();
  }
  for (const auto& id : kick) KickUser(id);
}

std::size_t Hub::ClientCount() {
  std::lock_guard lock(mu);
  return clients_.size();
}

void Hub::sendLocked(Client& c, std::string message) {
  if (!c.send->TryPush(std::move(message))) c.send->CloseConnection();
}

void Hub::broadcastLocked(const std::string& payload, std::string_view exceptID) {
  for (auto& [id, c] : clients_)
    if (id != exceptID) sendLocked(*c, payload);
}

void Hub::broadcastMapLocked(std::string_view mapID, const std::string& payload, std::string_view exceptID) {
  for (auto& [id, c] : clients_)
    if (c->mapID == mapID && id != exceptID) sendLocked(*c, payload);
}

const config::MapSpec* Hub::mapLocked(std::string_view id) const {
  auto it = maps_.find(std::string(id));
  return it == maps_.end() ? nullptr : &it->second;
}

bool Hub::registeredLocked(const Client& c) const {
  auto it = clients_.find(c.user.id);
  return it != clients_.end() && it->second.get() == &c;
}

std::vector<Client*> Hub::mapClientsLocked(std::string_view mapID) const {
  std::vector<Client*> out;
  for (const auto& [id, c] : clients_)
    if (c->mapID == mapID) out.push_back(c.get());
  return out;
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

bool MessageWindow::allow(SysClock::time_point now, std::chrono::nanoseconds interval, int limit) {
  if (!used_once || now - start >= interval) {
    start = now;
    used = 0;
    used_once = true;
  }
  if (used >= limit) return false;
  ++used;
  return true;
}

}  // namespace velmora::hub
