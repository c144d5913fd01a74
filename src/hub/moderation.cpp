// The administrator's interventions: the participant list, microphone locks, kicks.
#include <cmath>

#include "base/json_writer.h"
#include "base/jst_time.h"
#include "hub/hub.h"
#include "hub/wire.h"

namespace velmora::hub {

void AdminUserInfo::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  if (muteLocked) w.Key("mute_locked").Bool(true);
  if (!voiceIssue.empty()) w.Key("voice_issue").String(voiceIssue);
  w.Key("map_id").String(mapID);
  w.Key("id").String(id);
  if (!loginID.empty()) w.Key("login_id").String(loginID);
  w.Key("name").String(name);
  w.Key("x").Number(x);
  w.Key("y").Number(y);
  w.Key("zone").String(zone);
  w.Key("muted").Bool(muted);
  w.Key("joined_at").String(FormatJoinedAt(joinedAt));
  w.Key("ip").String(ip);
  w.EndObject();
}

// The fraction is cut to its significant digits and spliced into the whole-second text: half a
// second past 12:34:56 gives 12:34:56.5+09:00, and a whole second gets no fraction.
std::string FormatJoinedAt(SysClock::time_point t) {
  // RFC 3339 with fractional seconds in JST, the server's zone for everything it writes.
  std::string base = jst::FormatRFC3339(t);  // ...T12:34:56+09:00
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1'000'000'000;
  // The remainder keeps the sign of a time before 1970: -250,000,000 becomes 750,000,000.
  if (nanos < 0) nanos += 1'000'000'000;
  if (nanos == 0) return base;
  std::string frac = std::to_string(nanos);
  // Leading zeros hold the place value: 5 ms is 5000000, padded to 005000000 and then trimmed to
  // 005.
  frac.insert(0, 9 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  // The first 19 characters run up to the seconds; the rest is the offset.
  return base.substr(0, 19) + "." + frac + base.substr(19);
}

// Copies the fields under the lock, so the caller can write the list out without holding it.
std::vector<AdminUserInfo> Hub::AdminListUsers() {
  MutexLock lock(mu);
  std::vector<AdminUserInfo> out;
  for (const auto& [id, c] : clients_) {
    AdminUserInfo info;
    info.muteLocked = c->user.muteLocked;
    info.voiceIssue = c->voiceIssue;
    info.mapID = c->mapID;
    info.id = c->user.id;
    info.loginID = c->loginID;
    info.name = c->user.name;
    // Whole units for the administrators, halves away from zero.
    info.x = std::round(c->user.x);
    info.y = std::round(c->user.y);
    info.zone = c->user.zone;
    info.muted = c->user.muted;
    info.joinedAt = c->joinedAt;
    info.ip = c->ip;
    out.push_back(std::move(info));
  }
  return out;
}

bool Hub::SetMuteLock(std::string_view userID, bool locked) {
  std::vector<LogEntry> records;
  {
    MutexLock lock(mu);
    auto it = clients_.find(std::string(userID));
    if (it == clients_.end()) return false;
    ClientPtr target = it->second;
    // A lock covers every connected client of the same account. Clients without a login ID must
    // not match one another, or locking one would lock them all.
    for (auto& [id, c] : clients_) {
      if (c == target || (!target->loginID.empty() && c->loginID == target->loginID))
        records.push_back(setMuteLockLocked(*c, locked));
    }
  }
  // Logged after the inner scope has released mu, so a slow logger does not hold up the room.
  recordAll(records);
  return true;
}

LogEntry Hub::setMuteLockLocked(Client& c, bool locked) {
  // For a client with a login ID the lock is also noted by account, apart from the Client object.
  if (!c.loginID.empty()) {
    if (locked) mutedAccounts_[c.loginID] = true;
    else mutedAccounts_.erase(c.loginID);
  }
  // relayAllowedLocked reads this flag, so a locked client's audio finds no listeners.
  c.user.muteLocked = locked;
  // True on release as well: lifting the lock does not itself unmute the client.
  setMutedLocked(c, true);
  sendLocked(c, wire::ForceMute(locked, locked ? "管理者によりマイクがミュートされました" : "管理者が発言制限を解除しました"));
  broadcastMapLocked(c.mapID, wire::MuteBroadcast(c.user), c.user.id);
  LogEntry e;
  e.event = locked ? "force_mute" : "release_mute";
  e.userCount = static_cast<int>(clients_.size());
  e.userID = c.user.id;
  e.loginID = c.loginID;
  e.name = c.user.name;
  return e;
}

int Hub::ForceMuteAll() {
  std::vector<LogEntry> records;
  {
    MutexLock lock(mu);
    for (auto& [id, c] : clients_) {
      // Clients already locked get no second notice or log entry, and the result counts only new
      // locks: 10 clients with 3 locked give 7.
      if (c->user.muteLocked) continue;
      records.push_back(setMuteLockLocked(*c, true));
    }
  }
  recordAll(records);
  return static_cast<int>(records.size());
}

void Hub::recordAll(const std::vector<LogEntry>& records) {
  if (!logger_) return;
  for (const LogEntry& e : records) logger_->Record(e);
}

bool Hub::KickUser(std::string_view userID) {
  LogEntry entry;
  {
    MutexLock lock(mu);
    auto it = clients_.find(std::string(userID));
    if (it == clients_.end()) return false;
    ClientPtr c = it->second;
    entry = dismissLocked(*c, "kicked", "管理者により退室させられました", "kick");
  }
  if (logger_) logger_->Record(entry);
  return true;
}

// Expects mu held and c still in clients_, since the lookup by ID would otherwise insert an empty
// entry. Returns the log entry for the caller to record once the lock is released.
LogEntry Hub::dismissLocked(Client& c, std::string_view code, std::string_view message, std::string_view event) {
  ClientPtr keep = clients_[c.user.id];  // hold it while it is taken apart
  clients_.erase(c.user.id);
  forgetClientLocked(c);
  // Taken after the erase, so the logged count leaves out the one dismissed.
  int remaining = static_cast<int>(clients_.size());
  auto stay = std::chrono::duration_cast<std::chrono::seconds>(now() - c.joinedAt).count();
  broadcastMapLocked(c.mapID, wire::Leave(c.user.id), c.user.id);
  // The order matters: clearing after the error would discard it too, and the queue is closed only
  // once the error has been handed over.
  c.send->Clear();
  sendLocked(c, wire::Error(code, message));
  c.send->CloseSend();
  LogEntry e;
  e.event = std::string(event);
  e.userCount = remaining;
  e.userID = c.user.id;
  e.loginID = c.loginID;
  e.name = c.user.name;
  // A clock set back during the stay would give a negative length, which is logged as 0.
  e.staySeconds = std::max<std::int64_t>(0, stay);
  e.ip = c.ip;
  return e;
}

}  // namespace velmora::hub
