#pragma once
// The one rule of who may hear whom: used for voice, speaker limits, shared-image
// visibility and the reach of chat.
#include "config/map_spec.h"
#include "hub/client.h"

namespace velmora::hub {

// The first announcement or discussion zone containing the user's point, or null.
const config::ZoneSpec* voiceZone(const config::MapSpec& spec, const User& u);
// Whether listener may hear speaker on this map (not symmetric: stages reach everyone
// but hear only stages; a discussion zone keeps its voices in but not others out).
bool inVoiceRange(const config::MapSpec& spec, const User& speaker, const User& listener);

}  // namespace velmora::hub
