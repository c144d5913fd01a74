/*
 * Decides whether one user hears another from the first announcement or discussion zone each
 * stands in, falling back to distance when the speaker is in neither.
 */
#include "hub/voice_range.h"

#include <cmath>

namespace velmora::hub {

const config::ZoneSpec* voiceZone(const config::MapSpec& spec, const User& u) {
  for (const auto& z : spec.Zones) {
    if ((z.Type == config::kZoneAnnouncement || z.Type == config::kZoneDiscussion) && z.Contains({u.x, u.y}))
      return &z;
  }
  return nullptr;
}

bool inVoiceRange(const config::MapSpec& spec, const User& speaker, const User& listener) {
  const config::ZoneSpec* from = voiceZone(spec, speaker);
  const config::ZoneSpec* to = voiceZone(spec, listener);
  // Tested before the listener's zone, so one stage still hears another.
  if (from && from->Type == config::kZoneAnnouncement) return true;
  if (to && to->Type == config::kZoneAnnouncement) return false;
  if (!from || from->Type != config::kZoneDiscussion) {
    // Strict comparison: at exactly VoiceRadius the listener hears nothing.
    return std::hypot(speaker.x - listener.x, speaker.y - listener.y) < spec.VoiceRadius;
  }
  return to && to->Type == config::kZoneDiscussion && to->ID == from->ID;
}

}  // namespace velmora::hub
