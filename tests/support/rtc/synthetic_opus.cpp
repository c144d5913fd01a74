#include "support/rtc/synthetic_opus.h"

#include <algorithm>

#include "rtc/rtp.h"

namespace velmora::rtc {

SyntheticOpus::SyntheticOpus(uint32_t ssrc, int packetMs, std::size_t payloadBytes, uint8_t payloadType)
    : ssrc_(ssrc),
      packetMs_(packetMs == 40 ? 40 : 20),
      payloadBytes_(std::max<std::size_t>(payloadBytes, 3)),
      payloadType_(payloadType),
      sequence_(static_cast<uint16_t>(ssrc * 7919u)),
      timestamp_(ssrc * 104729u),
      noise_(0x9e3779b97f4a7c15ULL ^ ssrc) {
  // Two equal frames need an even number of frame bytes after the TOC byte.
  if (packetMs_ == 40 && (payloadBytes_ - 1) % 2 != 0) ++payloadBytes_;
}

std::vector<uint8_t> SyntheticOpus::Next() {
  std::vector<uint8_t> p(kRtpHeaderSize + payloadBytes_);
  p[0] = 0x80;
  p[1] = payloadType_;
  WriteU16(&p[2], sequence_);
  WriteU32(&p[4], timestamp_);
  WriteU32(&p[8], ssrc_);
  // TOC: configuration 31 (CELT, fullband, 20 ms), mono; code 0 = one frame,
  // code 1 = two frames of equal size.
  p[kRtpHeaderSize] = packetMs_ == 40 ? 0xF9 : 0xF8;
  for (std::size_t i = kRtpHeaderSize + 1; i < p.size(); ++i) {
    noise_ ^= noise_ << 13;
    noise_ ^= noise_ >> 7;
    noise_ ^= noise_ << 17;
    p[i] = static_cast<uint8_t>(noise_);
  }
  ++sequence_;
  timestamp_ += static_cast<uint32_t>(48 * packetMs_);
  return p;
}

}  // namespace velmora::rtc
