// Chat within earshot, reactions, avatars, announcements and voice status reports.
#include "hub/hub.h"
#include "hub/text.h"
#include "hub/voice_range.h"
#include "hub/wire.h"

namespace velmora::hub {
// Listeners in voice range get the text, the others on the map only a notice that this user is
// chatting. The log entry is filled under mu but written after its release, so logging does not
// hold up the hub.
void Hub::handleChat(const ClientPtr& c, std::string_view message) {
  auto raw = wire::StringMember(message, "text");
  if (!raw) return;
  auto text = SanitizeChatText(*raw);
  if (!text) return;
  LogEntry entry;
  {
    MutexLock lock(mu);
    if (!registeredLocked(*c)) return;
    std::string chat = wire::Chat(c->user.id, c->user.name, *text);
    std::string activity = wire::ChatActivity(c->user.id);
    const config::MapSpec* map = mapLocked(c->mapID);
    for (Client* other : mapClientsLocked(c->mapID)) {
      // Without a map no range can be worked out, so only the sender gets the text.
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
  auto reaction = wire::StringMember(message, "reaction");
  if (!reaction) return;
  static constexpr std::string_view kReactions[] = {"like", "clap", "heart", "celebrate", "no"};
  // Only these fixed words are passed on to other browsers; anything else is dropped without a
  // reply.
  if (std::find(std::begin(kReactions), std::end(kReactions), *reaction) == std::end(kReactions)) return;
  MutexLock lock(mu);
  if (!registeredLocked(*c)) return;
  broadcastMapLocked(c->mapID, wire::Reaction(c->user.id, *reaction), "");
}

void Hub::updateAvatar(const ClientPtr& c, std::string_view message) {
  auto avatar = wire::StringMember(message, "avatar");
  if (!avatar || !validAvatar(*avatar)) return;
  MutexLock lock(mu);
  if (!registeredLocked(*c)) return;
  c->user.avatar = *avatar;
  broadcastMapLocked(c->mapID, wire::Avatar(c->user.id, *avatar), "");
}

void Hub::handleVoiceStatus(const ClientPtr& c, std::string_view message) {
  auto issue = wire::StringMember(message, "issue");
  if (!issue) return;
  // The empty string is a valid report and replaces an earlier issue, which clears it.
  static constexpr std::string_view kIssues[] = {"", "relay", "webrtc", "insecure", "settings", "connection", "microphone"};
  if (std::find(std::begin(kIssues), std::end(kIssues), *issue) == std::end(kIssues)) return;
  MutexLock lock(mu);
  c->voiceIssue = *issue;
}

// False means only that the text was rejected. After the hub has closed, valid text still returns
// true although nothing is sent.
bool Hub::BroadcastAnnouncement(std::string_view raw) {
  auto text = SanitizeChatText(raw);
  if (!text) return false;
  std::string line = wire::Chat("system", "📢 管理者", *text);
  MutexLock lock(mu);
  if (!closed_) broadcastLocked(line, "");
  return true;
}

}  // namespace velmora::hub
