// The room's status and its live levers: status, TURN test, mute, kick, announcement,
// capacity and speaker limits.
#include <ctime>

#include "accounts/store.h"
#include "admin/handler.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "hub/hub.h"
#include "turn/provider.h"

namespace velmora::admin {

namespace {

constexpr std::string_view kBadRequest = "リクエスト形式が不正です";
constexpr std::string_view kNoParticipant = "対象の参加者が見つかりません";

// RFC 3339 without fractions in the server's local zone; a zero offset is written "Z".
std::string localRFC3339(std::chrono::system_clock::time_point t) {
  // The time is taken down to whole seconds here, which is why the text has no fraction.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The date part is copied out before buf is used again for the offset below.
  std::string out(buf, n);
  // Seconds east of UTC for this very instant, so daylight saving time is included where the zone
  // has it.
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken first and the rest computed on the positive value, since division and
  // remainder would otherwise both carry the minus. For example, -12600 gives '-', then 12600 /
  // 3600 = 3 and 1800 / 60 = 30, so "-03:30".
  if (offset < 0) offset = -offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out + buf;
}

// An empty list gives an empty array; callers that want null for it test for emptiness themselves.
std::string textListJSON(const std::vector<std::string>& items) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
  return w.Take();
}

}  // namespace

// Gathers one map from the configuration, the hub, the account store and the logger pointer.
// JsonMap sorts its keys, so the order of the Set calls below does not show in the answer.
void Handler::handleStatus(http::Request& req, http::Response& resp) {
  // Settings that endpoints change, read together; the hub's values follow without any
  // of the handler's locks, so the two are not one snapshot.
  std::string provider;
  bool sharedReady = false;
  int ttl = 0;
  int retentionDays = 0;
  bool moderationLog = false;
  std::vector<std::string> hiddenRooms;
  std::vector<std::string> allowedOrigins;
  {
    const config::Config c = liveCopy();
    provider = c.Turn.Provider;
    // Only whether the room password passes the check is kept; the password itself does not go
    // into the answer.
    sharedReady = config::ValidRoomPassword(c.Server.RoomPassword);
    ttl = c.Turn.TTL;
    retentionDays = c.Server.LogRetentionDays;
    moderationLog = c.Server.ModerationLog;
    hiddenRooms = c.Map.HiddenRooms;
    allowedOrigins = c.Server.AllowedOrigins;
  }

  const std::vector<hub::AdminUserInfo> users = roomHub_->AdminListUsers();
  std::int64_t enabledAccounts = 0;
  if (userStore_ != nullptr) {
    // Without an account store, or when counting fails, the number stays 0 and the rest of the
    // status is still answered.
    if (auto n = userStore_->CountEnabled()) enabledAccounts = *n;
  }
  const std::vector<hub::RoomInfo> rooms = roomHub_->Rooms();

  std::string mapID = req.Query("map");
  std::optional<config::MapSpec> spec = roomHub_->Room(mapID);
  // An id the hub does not know is replaced by that of the first room, and mapID changes with it,
  // so "map_id" and "map" describe the same room. With no rooms at all, "map_id" is empty and
  // "map" is null.
  if (!spec) {
    mapID.clear();
    if (!rooms.empty()) {
      mapID = rooms.front().id;
      spec = roomHub_->Room(mapID);
    }
  }

  JsonMap m;
  // No allowed origins are written as null, while an empty hidden_rooms is written as an empty
  // array; a client has to accept both forms.
  m.SetRaw("allowed_origins", allowedOrigins.empty() ? "null" : textListJSON(allowedOrigins));
  m.Set("auth_mode", roomHub_->GetAuthMode());
  m.Set("enabled_accounts", enabledAccounts);
  m.SetRaw("hidden_rooms", textListJSON(hiddenRooms));
  m.Set("log_retention_days", retentionDays);
  m.Set("logging_enabled", roomLogger_ != nullptr);
  if (spec) {
    JsonWriter w;
    spec->WriteJSON(w);
    m.SetRaw("map", w.Take());
  } else {
    m.SetNull("map");
  }
  m.Set("map_id", mapID);
  {
    JsonWriter w;
    w.BeginArray();
    for (const auto& room : rooms) room.WriteJSON(w);
    w.EndArray();
    m.SetRaw("maps", w.Take());
  }
  m.Set("max_participants", roomHub_->Capacity());
  m.Set("moderation_log", moderationLog);
  m.Set("password_required", true);
  m.Set("podium_limit", roomHub_->PodiumLimit());
  m.Set("shared_password_ready", sharedReady);
  m.Set("speaker_limit", roomHub_->SpeakerLimit());
  m.Set("started_at", localRFC3339(startedAt_));
  m.Set("turn_provider", provider);
  m.Set("turn_ttl", ttl);
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(now() - startedSteady_).count();
  // Clamped so that a clock reading before the start gives 0 and not a negative uptime.
  m.Set("uptime_seconds", static_cast<std::int64_t>(up < 0 ? 0 : up));
  // Counted from the same list that is written under "users", so the two agree even if somebody
  // joins meanwhile.
  m.Set("user_count", static_cast<std::int64_t>(users.size()));
  {
    JsonWriter w;
    w.BeginArray();
    for (const auto& u : users) u.WriteJSON(w);
    w.EndArray();
    m.SetRaw("users", w.Take());
  }
  m.Set("version", unicode::TrimSpace(kReleaseText));
  writeJSON(resp, 200, m);
}

// A failed probe is still a completed test: it answers 200 with "ok" false, the cause and the time
// taken. Status 503 is kept for having no provider to test.
void Handler::handleTurnTest(http::Request&, http::Response& resp) {
  if (turnProvider_ == nullptr) {
    writeError(resp, 503, "TURNプロバイダが未初期化です");
    return;
  }
  const auto began = std::chrono::steady_clock::now();
  // The provider bounds its own calls; the server gives a request no cancellation of its
  // own, so the probe runs to its end.
  auto servers = turnProvider_->Probe(std::stop_token());
  // Measured right after the probe, so building the answer is not counted, and on the steady
  // clock, so a change of the system time does not distort it.
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  const std::int64_t latencyMS = latency.count();
  if (!servers) {
    writeJSON(resp, 200, JsonMap().Set("error", servers.error().message).Set("latency_ms", latencyMS).Set("ok", false));
    return;
  }
  bool credential = false;
  std::vector<std::string> urls;
  for (const auto& s : *servers) {
    // One server with both a user name and a credential is enough. Servers without them still add
    // their addresses to the list.
    if (!s.Username.empty() && !s.Credential.empty()) credential = true;
    urls.insert(urls.end(), s.URLs.begin(), s.URLs.end());
  }
  writeJSON(resp, 200,
            JsonMap()
                .Set("has_turn_credential", credential)
                .Set("latency_ms", latencyMS)
                .Set("ok", true)
                .SetRaw("urls", urls.empty() ? "null" : textListJSON(urls)));
}

void Handler::handleMute(http::Request& req, http::Response& resp) {
  std::string id;
  bool all = false;
  bool release = false;
  if (!decodeJSON(req, Fields().Text("id", id).Flag("all", all).Flag("release", release))) {
    writeError(resp, 400, kBadRequest);
    return;
  }
  // "all" is tested first and wins over the other two members:
  // {"id":"x","all":true,"release":true} mutes everybody.
  if (all) {
    // There is no way to release every lock at once: "release" does not apply here.
    const int n = roomHub_->ForceMuteAll();
    writeJSON(resp, 200, JsonMap().Set("muted_count", n).Set("ok", true));
    return;
  }
  // The lock is the opposite of "release", so a request with only an id locks that participant. An
  // empty id gives the 404 without asking the hub.
  if (id.empty() || !roomHub_->SetMuteLock(id, !release)) {
    writeError(resp, 404, kNoParticipant);
    return;
  }
  writeJSON(resp, 200, JsonMap().Set("ok", true));
}

void Handler::handleKick(http::Request& req, http::Response& resp) {
  std::string id;
  // A body that does not decode and a missing or empty id share this 400; only an id the hub does
  // not find gives 404.
  if (!decodeJSON(req, Fields().Text("id", id)) || id.empty()) {
    writeError(resp, 400, "対象の ID を指定してください");
    return;
  }
  if (!roomHub_->KickUser(id)) {
    writeError(resp, 404, kNoParticipant);
    return;
  }
  writeJSON(resp, 200, JsonMap().Set("ok", true));
}

void Handler::handleAnnounce(http::Request& req, http::Response& resp) {
  std::string text;
  if (!decodeJSON(req, Fields().Text("text", text))) {
    writeError(resp, 400, kBadRequest);
    return;
  }
  // The text is not checked here: the hub's refusal becomes the 400. A missing "text" reaches the
  // hub as an empty string.
  if (!roomHub_->BroadcastAnnouncement(text)) {
    writeError(resp, 400, "アナウンス文を1〜500文字で入力してください");
    return;
  }
  writeJSON(resp, 200, JsonMap().Set("ok", true));
}

void Handler::setCapacity(http::Request& req, http::Response& resp) {
  constexpr std::string_view kRange = "参加定員と各発話上限は1〜32767人で指定してください";
  // The zeros lie outside the accepted range, so a member missing from the request is refused just
  // like an explicit 0. All three values must be sent together, even to change one.
  std::int64_t maxParticipants = 0;
  std::int64_t speakerLimit = 0;
  std::int64_t podiumLimit = 0;
  auto inRange = [](std::int64_t v) { return v >= 1 && v <= 32767; };
  if (!decodeJSON(req, Fields()
                           .Int("max_participants", maxParticipants)
                           .Int("speaker_limit", speakerLimit)
                           .Int("podium_limit", podiumLimit)) ||
      !inRange(maxParticipants) || !inRange(speakerLimit) || !inRange(podiumLimit)) {
    writeError(resp, 400, kRange);
    return;
  }
  // These casts cannot lose anything, because inRange has already held each value between 1 and
  // 32767.
  const int capacity = static_cast<int>(maxParticipants);
  const int speakers = static_cast<int>(speakerLimit);
  const int podium = static_cast<int>(podiumLimit);
  {
    // Held across the file write and both hub calls: two changes cannot interleave, and
    // the file and the hub end with the same values.
    MutexLock lock(cfgMu_);
    auto saved = commitConfigLocked([&](config::Config& c) {
      c.Server.MaxParticipants = capacity;
      c.Server.SpeakerLimit = speakers;
      c.Server.PodiumLimit = podium;
    });
    if (!saved) {
      writeSaveError(resp, "参加定員を保存できませんでした", saved.error());
      // Leaves before the hub calls, so after a failed save the hub keeps its old limits; the lock
      // is released on the way out.
      return;
    }
    roomHub_->SetCapacity(capacity);
    roomHub_->SetSpeakerLimit(speakers, podium);
  }
  // A record, not a map: its fields in this order.
  JsonWriter w;
  w.BeginObject().Field("max_participants", capacity).Field("speaker_limit", speakers).Field("podium_limit", podium);
  w.EndObject();
  writeJSON(resp, 200, w.Take());
}

}  // namespace velmora::admin
