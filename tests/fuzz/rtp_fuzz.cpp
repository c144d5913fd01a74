// RTP arrives from the network (after SRTP) and from writers of local tracks: the parser
// must keep every offset inside the packet, and renumbering must accept whatever it gets.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/rtp.h"
#include "rtc/rtp_rewriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace velmora::rtc;
  const std::span<const uint8_t> in(data, size);
  (void)ClassifyPacket(in);
  auto h = ParseRtp(in);
  if (!h) return 0;
  if (h->payloadOffset + h->payloadSize + h->paddingSize != size) __builtin_trap();
  std::vector<uint8_t> copy(in.begin(), in.end());
  RewriteRtpHeader(copy, 1, 2, 3);
  auto again = ParseRtp(copy);
  if (!again || again->payloadSize != h->payloadSize || again->ssrc != 1) __builtin_trap();
  RtpRewriter rewriter(48000, 100, 1000);
  (void)rewriter.Map(h->ssrc, h->sequence, h->timestamp, RtpRewriter::Clock::now());
  (void)rewriter.Map(h->ssrc ^ 1, h->sequence, h->timestamp, RtpRewriter::Clock::now());
  return 0;
}
