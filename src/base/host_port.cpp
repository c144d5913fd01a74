/*
 * Splits at the last colon and refuses a host that still holds one outside brackets. "[::1]:80"
 * gives "::1" and "80", while a bare "::1" fails because its host part would be ":".
 */
#include "base/host_port.h"

namespace velmora {

std::optional<HostPort> SplitHostPort(std::string_view s) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort hp;
  // front() needs a non-empty s, which the colon found above ensures.
  if (s.front() == '[') {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    hp.host = s.substr(1, close - 1);
  } else {
    hp.host = s.substr(0, colon);
    if (hp.host.find(':') != std::string_view::npos) return std::nullopt;
  }
  hp.port = s.substr(colon + 1);
  auto hasBracket = [](std::string_view v) { return v.find_first_of("[]") != std::string_view::npos; };
  if (hasBracket(hp.host) || hasBracket(hp.port)) return std::nullopt;
  return hp;
}

}  // namespace velmora
