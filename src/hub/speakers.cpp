// Speaker and podium limits: the newest speakers are muted again when a limit is exceeded.
#include <algorithm>
#include <unordered_map>

#include "base/json_writer.h"
#include "hub/hub.h"
#include "hub/voice_range.h"

namespace velmora::hub {
namespace {
constexpr std::string_view kPodiumFull = "演台の発話枠が満員です。空いてからマイクをオンにしてください";
constexpr std::string_view kFloorFull = "この範囲の発話枠が満員です。空いてからマイクをオンにしてください";
}  // namespace

int Hub::SpeakerLimit() {
  std::lock_guard lock(mu);
  return speakerLimit_;
}

int Hub::PodiumLimit() {
  std::lock_guard lock(mu);
  return podiumLimit_;
}

void Hub::SetSpeakerLimit(int n, int podium) {
  std::lock_guard lock(mu);
  speakerLimit_ = n;
  podiumLimit_ = podium;
  for (const auto& [id, spec] : maps_) enforceSpeakersLocked(id);
}

void Hub::enforceSpeakersLocked(std::string_view room) {
  const config::MapSpec* map = mapLocked(room);
  std::vector<Client*> members = mapClientsLocked(room);
  std::vector<Client*> speakers;
  int stageCount = 0;
  std::unordered_map<const Client*, bool> onStage;
  for (Client* c : members) {
    if (c->user.muted) continue;
    speakers.push_back(c);
    const config::ZoneSpec* z = map ? voiceZone(*map, c->user) : nullptr;
    bool stage = z && z->Type == config::kZoneAnnouncement;
    onStage[c] = stage;
    if (stage) ++stageCount;
  }
  int floorCount = static_cast<int>(speakers.size()) - stageCount;
  if (stageCount <= podiumLimit_ && floorCount <= speakerLimit_) return;

  std::sort(speakers.begin(), speakers.end(), [](const Client* a, const Client* b) { return a->voiceOrder < b->voiceOrder; });
  int podium = 0;
  std::unordered_map<const Client*, int> hearing;
  auto refuse = [&](Client& s, std::string_view message) {
    s.user.muted = true;
    JsonWriter fm;
    fm.BeginObject().Key("locked").Bool(false).Key("message").String(message).Key("type").String("force_mute").EndObject();
    sendLocked(s, fm.Take());
    JsonWriter mv;
    mv.BeginObject().Key("type").String("move");
    s.user.WriteMembers(mv);
    mv.EndObject();
    broadcastMapLocked(room, mv.Take(), s.user.id);
  };
  for (Client* s : speakers) {
    if (onStage[s]) {
      if (podium < podiumLimit_) {
        ++podium;
      } else {
        refuse(*s, kPodiumFull);
      }
      continue;
    }
    std::vector<const Client*> audience{s};
    for (Client* other : members)
      if (other != s && map && inVoiceRange(*map, s->user, other->user)) audience.push_back(other);
    bool full = std::any_of(audience.begin(), audience.end(), [&](const Client* m) { return hearing[m] >= speakerLimit_; });
    if (full) {
      refuse(*s, kFloorFull);
      continue;
    }
    for (const Client* m : audience) ++hearing[m];
  }
}

}  // namespace velmora::hub
