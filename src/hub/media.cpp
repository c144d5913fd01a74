// Who the server relays voice to: the voice rule applied to two joined clients.
#include "hub/hub.h"
#include "hub/voice_range.h"

namespace velmora::hub {

bool Hub::relayAllowedLocked(const Client& src, const Client& dst) const {
  if (&src == &dst) return false;
  if (src.user.muted || src.user.muteLocked) return false;
  if (src.mapID != dst.mapID) return false;
  const config::MapSpec* map = mapLocked(src.mapID);
  return map && inVoiceRange(*map, src.user, dst.user);
}

}  // namespace velmora::hub
