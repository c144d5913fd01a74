#pragma once
// RTP packets (RFC 3550): header parsing with full validation, in-place header rewriting,
// and the demultiplexing rules for what arrives on a bundled transport (RFC 7983, RFC 5761).
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace velmora::rtc {

inline constexpr std::size_t kRtpHeaderSize = 12;
// Largest RTP packet this stack accepts from a writer or the network, before SRTP.
inline constexpr std::size_t kMaxRtpPacketSize = 1400;

struct RtpHeader {
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrcCount = 0;
  bool hasExtension = false;
  // Offset of the payload and its length without padding.
  std::size_t payloadOffset = 0;
  std::size_t payloadSize = 0;
  std::size_t paddingSize = 0;
};

// Parses and validates one RTP packet: version 2, CSRC list, extension header and padding
// must all fit the packet.
Result<RtpHeader> ParseRtp(std::span<const uint8_t> packet);

// Overwrites SSRC, sequence number and timestamp of a packet that ParseRtp accepted.
void RewriteRtpHeader(std::span<uint8_t> packet, uint32_t ssrc, uint16_t sequence,
                      uint32_t timestamp);

// What a datagram on the media transport is, by its first bytes.
enum class PacketKind { Dtls, Rtp, Rtcp, Other };
PacketKind ClassifyPacket(std::span<const uint8_t> datagram);

// Serial number arithmetic for 16-bit sequence numbers: true when a comes after b.
inline bool SequenceNewer(uint16_t a, uint16_t b) {
  return a != b && static_cast<uint16_t>(a - b) < 0x8000;
}

inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t ReadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void WriteU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace velmora::rtc
