// Chat within earshot, reactions, avatars, announcements and voice status reports.
#include <boost/json.hpp>

#include "base/json_writer.h"
#include "hub/hub.h"
#include "hub/text.h"
#include "hub/voice_range.h"

namespace velmora::hub {
namespace {

// The string member `key` of a JSON object message, if the message parses and has it.
std::optional<std::string> stringMember(std::string_view message, std::string_view key) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(message, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* member = v.as_object().if_contains(key);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

}  // namespace

void Hub::handleChat(const ClientPtr& c, std::string_view message) {
  auto raw = stringMember(message, "text");
  if (!raw) return;
  auto text = SanitizeChatText(*raw);
  if (!text) return;
  LogEntry entry;
  {
    std::lock_guard lock(mu);
    if (!registeredLocked(*c)) return;
    JsonWriter line;
    line.BeginObject()
        .Key("type").String("chat")
        .Key("from").String(c->user.id)
        .Key("name").String(c->user.name)
        .Key("text").String(*text)
        .EndObject();
    std::string chat = line.Take();
    JsonWriter act;
    act.BeginObject().Key("type").String("activity").Key("id").String(c->user.id).Key("kind").String("chat").EndObject();
    std::string activity = act.Take();
    const config::MapSpec* map = mapLocked(c->mapID);
    for (Client* other : mapClientsLocked(c->mapID)) {
      bool hears = other == c.get() || (map && inVoiceRange(*map, c->user, other->user));
      sendLocked(*other, hears ? chat : activity);
    }
    entry.userCount = static_cast<int>(clients_.size());
    entry.userID = c->user.id;
    entry.loginID = c->loginID;
    entry.name = c->user.name;
  }
  if (logger_) logger_->CheckChat(entry, *text);
}

void Hub::handleReaction(const ClientPtr& c, std::string_view message) {
  auto reaction = stringMember(message, "reaction");
  if (!reaction) return;
  static constexpr std::string_view kReactions[] = {"like", "clap", "heart", "celebrate", "no"};
  if (std::find(std::begin(kReactions), std::end(kReactions), *reaction) == std::end(kReactions)) return;
  std::lock_guard lock(mu);
  if (!registeredLocked(*c)) return;
  JsonWriter w;
  w.BeginObject().Key("id").String(c->user.id).Key("reaction").String(*reaction).Key("type").String("reaction").EndObject();
  broadcastMapLocked(c->mapID, w.Take(), "");
}

void Hub::updateAvatar(const ClientPtr& c, std::string_view message) {
  auto avatar = stringMember(message, "avatar");
  if (!avatar || !validAvatar(*avatar)) return;
  std::lock_guard lock(mu);
  if (!registeredLocked(*c)) return;
  c->user.avatar = *avatar;
  JsonWriter w;
  w.BeginObject().Key("avatar").String(*avatar).Key("id").String(c->user.id).Key("type").String("avatar").EndObject();
  broadcastMapLocked(c->mapID, w.Take(), "");
}

void Hub::handleVoiceStatus(const ClientPtr& c, std::string_view message) {
  auto issue = stringMember(message, "issue");
  if (!issue) return;
  static constexpr std::string_view kIssues[] = {"", "relay", "webrtc", "insecure", "settings", "connection", "microphone"};
  if (std::find(std::begin(kIssues), std::end(kIssues), *issue) == std::end(kIssues)) return;
  std::lock_guard lock(mu);
  c->voiceIssue = *issue;
}

bool Hub::BroadcastAnnouncement(std::string_view raw) {
  auto text = SanitizeChatText(raw);
  if (!text) return false;
  JsonWriter w;
  w.BeginObject()
      .Key("type").String("chat")
      .Key("from").String("system")
      .Key("name").String("📢 管理者")
      .Key("text").String(*text)
      .EndObject();
  std::string line = w.Take();
  std::lock_guard lock(mu);
  if (!closed_) broadcastLocked(line, "");
  return true;
}

}  // namespace velmora::hub
