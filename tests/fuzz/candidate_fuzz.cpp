// Trickled ICE candidates come from browsers as text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/ice_candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto c = velmora::rtc::ParseIceCandidate(std::string_view(reinterpret_cast<const char*>(data), size));
  // Refusing input is fine, but an accepted candidate must have a nonzero component and priority
  // and a type; otherwise the trap stops the run.
  if (c && (c->component == 0 || c->priority == 0 || c->type.empty())) __builtin_trap();
  if (c) (void)c->IsMdns();
  return 0;
}
