// Session descriptions come from browsers over the WebSocket: the parser must reject
// anything malformed without crashing, and what it accepts must write back stably.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sd = velmora::rtc::ParseSdp(text);
  if (!sd) return 0;
  for (std::size_t i = 0; i < sd->media.size(); ++i) {
    (void)sd->EffectiveTransport(i);
    (void)sd->media[i].PrimarySsrc();
    (void)sd->media[i].EffectiveDirection();
  }
  (void)sd->BundleMids();
  // Once written, a description reads back to the same text.
  const std::string once = velmora::rtc::BuildSdp(*sd);
  auto again = velmora::rtc::ParseSdp(once);
  if (!again) __builtin_trap();
  if (velmora::rtc::BuildSdp(*again) != once) __builtin_trap();
  return 0;
}
