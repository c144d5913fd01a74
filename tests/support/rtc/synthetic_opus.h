#pragma once
// A synthetic Opus RTP stream for tests, tools and benchmarks: valid RTP, a valid Opus
// table-of-contents byte for 20 ms CELT frames (one frame per 20 ms packet, two per
// 40 ms packet) and pseudo-random frame bytes. It sounds like noise; it is never meant
// to be listened to.
#include <cstdint>
#include <vector>

namespace velmora::rtc {

class SyntheticOpus {
 public:
  // packetMs is 20 or 40; payloadBytes includes the TOC byte.
  SyntheticOpus(uint32_t ssrc, int packetMs, std::size_t payloadBytes, uint8_t payloadType = 111);

  std::vector<uint8_t> Next();
  uint16_t NextSequence() const { return sequence_; }
  uint32_t Ssrc() const { return ssrc_; }
  int PacketMs() const { return packetMs_; }

 private:
  uint32_t ssrc_;
  int packetMs_;
  std::size_t payloadBytes_;
  uint8_t payloadType_;
  uint16_t sequence_;
  uint32_t timestamp_;
  uint64_t noise_;
};

}  // namespace velmora::rtc
