// Speaker and podium limits: the newest speakers are muted again when a limit is exceeded.
#include <algorithm>
#include <unordered_map>

#include "hub/hub.h"
#include "hub/wire.h"
#include "hub/voice_range.h"

namespace velmora::hub {
namespace {
constexpr std::string_view kPodiumFull = "演台の発話枠が満員です。空いてからマイクをオンにしてください";
constexpr std::string_view kFloorFull = "この範囲の発話枠が満員です。空いてからマイクをオンにしてください";
}  // namespace

int Hub::SpeakerLimit() {
  MutexLock lock(mu);
  return speakerLimit_;
}

int Hub::PodiumLimit() {
  MutexLock lock(mu);
  return podiumLimit_;
}

void Hub::SetSpeakerLimit(int n, int podium) {
  MutexLock lock(mu);
  speakerLimit_ = n;
  podiumLimit_ = podium;
  for (const auto& [id, spec] : maps_) enforceSpeakersLocked(id);
}

void Hub::enforceSpeakersLocked(std::string_view room, const Client* mover) {
  auto it = members_.find(std::string(room));
  if (it == members_.end()) return;
  const std::vector<Client*>& members = it->second.clients;
  // No limit can be exceeded with fewer speakers than the smaller limit; this is the
  // common case on every move.
  if (static_cast<int>(it->second.speakers.size()) <= std::min(podiumLimit_, speakerLimit_)) return;
  const config::MapSpec* map = mapLocked(room);
  auto onStage = [&](const Client& c) {
    const config::ZoneSpec* z = map ? voiceZone(*map, c.user) : nullptr;
    return z && z->Type == config::kZoneAnnouncement;
  };
  // The limits held before a muted client moved: only what it hears can have changed.
  if (mover && mover->user.muted) {
    int heard = 0;
    for (const Client* s : it->second.speakers)
      if (map && !onStage(*s) && inVoiceRange(*map, s->user, mover->user)) ++heard;
    if (heard <= speakerLimit_) return;
  }

  std::vector<std::pair<Client*, bool>> speakers;  // with whether each is on a stage
  int stageCount = 0;
  for (Client* c : it->second.speakers) {
    bool stage = onStage(*c);
    speakers.emplace_back(c, stage);
    if (stage) ++stageCount;
  }
  int floorCount = static_cast<int>(speakers.size()) - stageCount;
  if (stageCount <= podiumLimit_ && floorCount <= speakerLimit_) return;

  std::sort(speakers.begin(), speakers.end(),
            [](const auto& a, const auto& b) { return a.first->voiceOrder < b.first->voiceOrder; });
  int podium = 0;
  std::unordered_map<const Client*, int> hearing;
  auto refuse = [&](Client& s, std::string_view message) REQUIRES(mu) {
    setMutedLocked(s, true);
    sendLocked(s, wire::ForceMute(false, message));
    broadcastMapLocked(room, wire::MoveRecord(s.user), s.user.id);
  };
  for (auto [s, stage] : speakers) {
    if (stage) {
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
    const int limit = speakerLimit_;
    bool full = std::any_of(audience.begin(), audience.end(), [&](const Client* m) { return hearing[m] >= limit; });
    if (full) {
      refuse(*s, kFloorFull);
      continue;
    }
    for (const Client* m : audience) ++hearing[m];
  }
}

}  // namespace velmora::hub
