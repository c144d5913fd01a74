/*
 * Translates between RTCP compound packets and the structs the rest of the code works with.
 * ParseRtcp walks a buffer packet by packet, checks each length before reading, and fails as a
 * whole at the first malformed packet, so a caller never gets a partial list. ReportedSources then
 * reduces the parsed list to the SSRCs it talks about. In the other direction, each Append
 * function adds one finished packet to the end of the same buffer, so a compound packet is built
 * by calling them in the wanted order.
 */
#include "rtc/rtcp.h"

#include <algorithm>
#include <chrono>

#include "rtc/rtp.h"

namespace velmora::rtc {
namespace {

constexpr std::size_t kReportBlockSize = 24;

// Reads kReportBlockSize bytes without a check; parseReports has made sure they are there.
ReportBlock readBlock(const uint8_t* p) {
  ReportBlock b;
  b.ssrc = ReadU32(p);
  b.fractionLost = p[4];
  int32_t lost = (int32_t{p[5]} << 16) | (int32_t{p[6]} << 8) | p[7];
  // The loss count is a signed 24-bit number, so its sign has to be extended by hand: bytes ff ff
  // fe read as 16777214 and become -2.
  if (lost & 0x800000) lost -= 0x1000000;
  b.cumulativeLost = lost;
  b.highestSequence = ReadU32(p + 8);
  b.jitter = ReadU32(p + 12);
  b.lastSenderReport = ReadU32(p + 16);
  b.delaySinceLastSenderReport = ReadU32(p + 20);
  return b;
}

void writeBlock(std::vector<uint8_t>& out, const ReportBlock& b) {
  uint8_t p[kReportBlockSize];
  WriteU32(p, b.ssrc);
  p[4] = b.fractionLost;
  // Clamping comes before the cut to 24 bits, because a loss of 0x800000 would otherwise be read
  // back as a large negative number.
  const int32_t lost = std::clamp<int32_t>(b.cumulativeLost, -0x800000, 0x7fffff);
  const uint32_t wire = static_cast<uint32_t>(lost) & 0xffffff;
  p[5] = static_cast<uint8_t>(wire >> 16);
  p[6] = static_cast<uint8_t>(wire >> 8);
  p[7] = static_cast<uint8_t>(wire);
  WriteU32(p + 8, b.highestSequence);
  WriteU32(p + 12, b.jitter);
  WriteU32(p + 16, b.lastSenderReport);
  WriteU32(p + 20, b.delaySinceLastSenderReport);
  out.insert(out.end(), p, p + kReportBlockSize);
}

// Writes the common header with a placeholder length; finishHeader fixes the length.
std::size_t startPacket(std::vector<uint8_t>& out, uint8_t count, uint8_t type) {
  const std::size_t at = out.size();
  out.push_back(static_cast<uint8_t>(0x80 | (count & 0x1f)));
  out.push_back(type);
  out.push_back(0);
  out.push_back(0);
  return at;
}

// Takes the offset that startPacket returned. Padding and length are measured from there, not from
// the start of the buffer, which may hold earlier packets.
void finishPacket(std::vector<uint8_t>& out, std::size_t at) {
  while ((out.size() - at) % 4 != 0) out.push_back(0);
  // The length field counts 32-bit words less one: a 32-byte packet stores 7.
  WriteU16(&out[at + 2], static_cast<uint16_t>((out.size() - at) / 4 - 1));
}

void appendU32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t p[4];
  WriteU32(p, v);
  out.insert(out.end(), p, p + 4);
}

// The blocks start at byte `at` of the body, after the fixed fields of the report. Bytes after the
// last block are ignored.
Status parseReports(std::span<const uint8_t> body, std::size_t at, uint8_t count,
                    RtcpPacket& pkt) {
  if (body.size() < at + count * kReportBlockSize) return Fail("RTCP report blocks run past the packet");
  for (uint8_t i = 0; i < count; ++i) pkt.reports.push_back(readBlock(&body[at + i * kReportBlockSize]));
  return Ok();
}

// Chunks have no length of their own, so the items must be walked to find where the next chunk
// starts. Only the CNAME (item type 1) is kept; other items are checked for length and skipped.
Status parseSdes(std::span<const uint8_t> body, uint8_t count, RtcpPacket& pkt) {
  std::size_t at = 0;
  for (uint8_t i = 0; i < count; ++i) {
    if (at + 4 > body.size()) return Fail("RTCP SDES chunk runs past the packet");
    SdesChunk chunk;
    chunk.ssrc = ReadU32(&body[at]);
    at += 4;
    for (;;) {
      if (at >= body.size()) return Fail("RTCP SDES items are not terminated");
      const uint8_t type = body[at];
      if (type == 0) {
        // The terminating null octet, then padding to the next 32-bit boundary.
        at = (at + 4) & ~std::size_t{3};
        break;
      }
      if (at + 2 > body.size()) return Fail("RTCP SDES item runs past the packet");
      const std::size_t len = body[at + 1];
      if (at + 2 + len > body.size()) return Fail("RTCP SDES item runs past the packet");
      if (type == 1) chunk.cname.assign(reinterpret_cast<const char*>(body.data() + at + 2), len);
      at += 2 + len;
    }
    // Rounding up past the null octet can move beyond the body when the final padding is cut
    // short.
    if (at > body.size()) return Fail("RTCP SDES chunk runs past the packet");
    pkt.chunks.push_back(std::move(chunk));
  }
  return Ok();
}

}  // namespace

Result<std::vector<RtcpPacket>> ParseRtcp(std::span<const uint8_t> c) {
  std::vector<RtcpPacket> out;
  std::size_t offset = 0;
  if (c.empty()) return Fail("empty RTCP packet");
  while (offset < c.size()) {
    if (c.size() - offset < 4) return Fail("RTCP header runs past the packet");
    const uint8_t* h = &c[offset];
    if ((h[0] >> 6) != 2) return Fail("RTCP version is not 2");
    const bool padding = (h[0] & 0x20) != 0;
    RtcpPacket pkt;
    pkt.count = h[0] & 0x1f;
    pkt.type = h[1];
    if (pkt.type < 192 || pkt.type > 223) return Fail("RTCP packet type out of range");
    // The field excludes the first word, so 0 means a bare 4-byte header. The length is therefore
    // at least 4, which keeps the loop moving forward and the body size below from underflowing.
    const std::size_t length = (std::size_t{ReadU16(h + 2)} + 1) * 4;
    if (length > c.size() - offset) return Fail("RTCP length runs past the packet");
    std::size_t bodyEnd = length;
    if (padding) {
      if (offset + length != c.size()) return Fail("RTCP padding before the last packet");
      const std::size_t pad = h[length - 1];
      // The last octet holds the padding size and counts itself, so 0 is invalid, and more than
      // length - 4 would reach into the header.
      if (pad == 0 || pad > length - 4) return Fail("RTCP padding length is invalid");
      bodyEnd -= pad;
    }
    const std::span<const uint8_t> body = c.subspan(offset + 4, bodyEnd - 4);
    switch (pkt.type) {
      case kRtcpSenderReport: {
        if (body.size() < 24) return Fail("RTCP sender report too short");
        pkt.senderSsrc = ReadU32(&body[0]);
        pkt.sender.ntpTimestamp = (uint64_t{ReadU32(&body[4])} << 32) | ReadU32(&body[8]);
        pkt.sender.rtpTimestamp = ReadU32(&body[12]);
        pkt.sender.packetCount = ReadU32(&body[16]);
        pkt.sender.octetCount = ReadU32(&body[20]);
        if (auto st = parseReports(body, 24, pkt.count, pkt); !st) return std::unexpected(st.error());
        break;
      }
      case kRtcpReceiverReport: {
        if (body.size() < 4) return Fail("RTCP receiver report too short");
        pkt.senderSsrc = ReadU32(&body[0]);
        if (auto st = parseReports(body, 4, pkt.count, pkt); !st) return std::unexpected(st.error());
        break;
      }
      case kRtcpSourceDescription:
        if (auto st = parseSdes(body, pkt.count, pkt); !st) return std::unexpected(st.error());
        break;
      case kRtcpBye: {
        if (body.size() < std::size_t{pkt.count} * 4) return Fail("RTCP BYE too short");
        for (uint8_t i = 0; i < pkt.count; ++i) pkt.byeSources.push_back(ReadU32(&body[i * 4]));
        const std::size_t rest = pkt.count * 4;
        // An optional reason follows the sources as a length octet and text. With one source and
        // an 8-byte body, the octet at 4 may be at most 3.
        if (body.size() > rest && rest + 1 + body[rest] > body.size()) {
          return Fail("RTCP BYE reason runs past the packet");
        }
        break;
      }
      default:
        // APP, feedback and extended reports start with the sender's SSRC.
        if (pkt.type >= 204 && pkt.type <= 207) {
          if (body.size() < 4) return Fail("RTCP packet too short");
          pkt.senderSsrc = ReadU32(&body[0]);
          if ((pkt.type == 205 || pkt.type == 206) && body.size() < 8) {
            return Fail("RTCP feedback message too short");
          }
        }
        // The body is kept whole, sender SSRC included, so in feedback messages the media source
        // is found at byte 4, where ReportedSources reads it.
        pkt.body.assign(body.begin(), body.end());
        break;
    }
    out.push_back(std::move(pkt));
    offset += length;
  }
  return out;
}

// Returns each SSRC once, in order of first appearance, from report blocks, BYE sources and the
// media source of feedback messages. Senders of the packets are not included.
std::vector<uint32_t> ReportedSources(const std::vector<RtcpPacket>& packets) {
  std::vector<uint32_t> out;
  auto add = [&](uint32_t s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  for (const auto& p : packets) {
    for (const auto& r : p.reports) add(r.ssrc);
    for (uint32_t s : p.byeSources) add(s);
    if ((p.type == 205 || p.type == 206) && p.body.size() >= 8) add(ReadU32(&p.body[4]));
  }
  return out;
}

void AppendSenderReport(std::vector<uint8_t>& out, uint32_t ssrc, const SenderInfo& info,
                        std::span<const ReportBlock> reports) {
  // The header has five bits for the count. Blocks beyond 31 are left out, since startPacket would
  // mask a count of 32 to 0.
  const std::size_t n = std::min<std::size_t>(reports.size(), 31);
  const std::size_t at = startPacket(out, static_cast<uint8_t>(n), kRtcpSenderReport);
  appendU32(out, ssrc);
  appendU32(out, static_cast<uint32_t>(info.ntpTimestamp >> 32));
  appendU32(out, static_cast<uint32_t>(info.ntpTimestamp));
  appendU32(out, info.rtpTimestamp);
  appendU32(out, info.packetCount);
  appendU32(out, info.octetCount);
  for (std::size_t i = 0; i < n; ++i) writeBlock(out, reports[i]);
  finishPacket(out, at);
}

void AppendReceiverReport(std::vector<uint8_t>& out, uint32_t ssrc,
                          std::span<const ReportBlock> reports) {
  const std::size_t n = std::min<std::size_t>(reports.size(), 31);
  const std::size_t at = startPacket(out, static_cast<uint8_t>(n), kRtcpReceiverReport);
  appendU32(out, ssrc);
  for (std::size_t i = 0; i < n; ++i) writeBlock(out, reports[i]);
  finishPacket(out, at);
}

void AppendSourceDescription(std::vector<uint8_t>& out, std::span<const SdesChunk> chunks) {
  const std::size_t n = std::min<std::size_t>(chunks.size(), 31);
  const std::size_t at = startPacket(out, static_cast<uint8_t>(n), kRtcpSourceDescription);
  for (std::size_t i = 0; i < n; ++i) {
    appendU32(out, chunks[i].ssrc);
    // The item length is a single octet, so a longer name is cut to 255 bytes.
    const std::size_t len = std::min<std::size_t>(chunks[i].cname.size(), 255);
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(len));
    // A 4-byte name fills the packet to 14 bytes; the null octet makes 15 and padding 16, so the
    // next chunk starts on a word boundary.
    out.insert(out.end(), chunks[i].cname.begin(), chunks[i].cname.begin() + len);
    // At least one null octet ends the item list, then padding to 32 bits.
    out.push_back(0);
    while ((out.size() - at) % 4 != 0) out.push_back(0);
  }
  finishPacket(out, at);
}

void AppendBye(std::vector<uint8_t>& out, std::span<const uint32_t> sources) {
  const std::size_t n = std::min<std::size_t>(sources.size(), 31);
  const std::size_t at = startPacket(out, static_cast<uint8_t>(n), kRtcpBye);
  for (std::size_t i = 0; i < n; ++i) appendU32(out, sources[i]);
  finishPacket(out, at);
}

// Wall-clock time as 32.32 fixed point, with seconds counted from 1900 in the upper half. It
// follows system clock adjustments, unlike the steady clock used for arrival times.
uint64_t NtpNow() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  const auto frac = duration_cast<nanoseconds>(since - secs).count();
  constexpr uint64_t kNtpUnixOffset = 2208988800ULL;
  const uint64_t ntpSecs = static_cast<uint64_t>(secs.count()) + kNtpUnixOffset;
  // Half a second gives 2^31. Nanoseconds stay below 2^30, so the shift fits in 64 bits.
  const uint64_t ntpFrac = (static_cast<uint64_t>(frac) << 32) / 1'000'000'000ULL;
  return (ntpSecs << 32) | ntpFrac;
}

}  // namespace velmora::rtc
