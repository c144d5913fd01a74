#pragma once
// RTCP (RFC 3550): parsing of compound packets (sender and receiver reports, source
// descriptions, BYE; other packet types are kept opaque) and building the reports this
// stack sends.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::rtc {

inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpReceiverReport = 201;
inline constexpr uint8_t kRtcpSourceDescription = 202;
inline constexpr uint8_t kRtcpBye = 203;

struct ReportBlock {
  uint32_t ssrc = 0;  // the source this block reports on
  uint8_t fractionLost = 0;
  int32_t cumulativeLost = 0;  // 24-bit signed on the wire
  uint32_t highestSequence = 0;
  uint32_t jitter = 0;
  uint32_t lastSenderReport = 0;
  uint32_t delaySinceLastSenderReport = 0;
  bool operator==(const ReportBlock&) const = default;
};

struct SenderInfo {
  uint64_t ntpTimestamp = 0;
  uint32_t rtpTimestamp = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  bool operator==(const SenderInfo&) const = default;
};

struct SdesChunk {
  uint32_t ssrc = 0;
  std::string cname;  // other items are skipped
  bool operator==(const SdesChunk&) const = default;
};

struct RtcpPacket {
  uint8_t type = 0;
  uint8_t count = 0;  // reception report count, source count or feedback format
  uint32_t senderSsrc = 0;  // SR, RR and most other types; 0 for SDES and BYE
  SenderInfo sender;  // SR only
  std::vector<ReportBlock> reports;  // SR, RR
  std::vector<SdesChunk> chunks;  // SDES
  std::vector<uint32_t> byeSources;  // BYE
  std::vector<uint8_t> body;  // other types: everything after the first four bytes
};

// Parses a whole compound packet. Every packet must be version 2, lengths must add up
// exactly, and only the last packet may carry padding.
Result<std::vector<RtcpPacket>> ParseRtcp(std::span<const uint8_t> compound);

// Every SSRC that a compound packet speaks about as a media source (report blocks, BYE,
// and the media SSRC of feedback messages): used to route RTCP to the senders it concerns.
std::vector<uint32_t> ReportedSources(const std::vector<RtcpPacket>& packets);

// Builders append one packet to out. At most 31 report blocks each.
void AppendSenderReport(std::vector<uint8_t>& out, uint32_t ssrc, const SenderInfo& info,
                        std::span<const ReportBlock> reports);
void AppendReceiverReport(std::vector<uint8_t>& out, uint32_t ssrc,
                          std::span<const ReportBlock> reports);
void AppendSourceDescription(std::vector<uint8_t>& out, std::span<const SdesChunk> chunks);
void AppendBye(std::vector<uint8_t>& out, std::span<const uint32_t> sources);

// NTP time (RFC 5905 64-bit format) of the system clock now.
uint64_t NtpNow();

}  // namespace velmora::rtc
