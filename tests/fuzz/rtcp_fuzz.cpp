// RTCP compound packets from the peer: parsing must stay inside the buffer, and what it
// accepts must be consistent.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace velmora::rtc;
  auto packets = ParseRtcp(std::span<const uint8_t>(data, size));
  if (!packets) return 0;
  if (packets->empty() || size % 4 != 0) __builtin_trap();
  (void)ReportedSources(*packets);
  // Reports we would build from what was read parse again.
  std::vector<uint8_t> out;
  for (const auto& p : *packets) {
    if (p.type == kRtcpSenderReport) AppendSenderReport(out, p.senderSsrc, p.sender, p.reports);
    if (p.type == kRtcpReceiverReport) AppendReceiverReport(out, p.senderSsrc, p.reports);
    if (p.type == kRtcpSourceDescription) AppendSourceDescription(out, p.chunks);
    if (p.type == kRtcpBye) AppendBye(out, p.byeSources);
  }
  if (!out.empty() && !ParseRtcp(out)) __builtin_trap();
  return 0;
}
