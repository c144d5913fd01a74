/*
 * Gives participants and the administrator's probe alike the one STUN entry built in the
 * constructor, whatever the user id.
 */
#include "turn/none_provider.h"

namespace velmora::turn {

noneProvider::noneProvider(std::string_view stunHost) : stun_(PublicSTUNEntry(stunHost)) {}

std::vector<ICEServer> noneProvider::ICEServers(std::stop_token, std::string_view) {
  return {stun_};
}

Result<std::vector<ICEServer>> noneProvider::Probe(std::stop_token stop) {
  return ICEServers(stop, "admin-probe");
}

}  // namespace velmora::turn
