/*
 * Tells apart the datagrams of a bundled transport, validates RTP packets and patches their
 * headers in place. ParseRtp copies no payload: its result holds offsets into the caller's bytes.
 * RewriteRtpHeader checks no length and relies on ParseRtp having accepted the packet.
 */
#include "rtc/rtp.h"

namespace velmora::rtc {

Result<RtpHeader> ParseRtp(std::span<const uint8_t> p) {
  if (p.size() < kRtpHeaderSize) return Fail("RTP packet shorter than its header");
  if (p.size() > kMaxRtpPacketSize) return Fail("RTP packet too large");
  if ((p[0] >> 6) != 2) return Fail("RTP version is not 2");
  RtpHeader h;
  const bool padding = (p[0] & 0x20) != 0;
  h.hasExtension = (p[0] & 0x10) != 0;
  h.csrcCount = p[0] & 0x0f;
  h.marker = (p[1] & 0x80) != 0;
  h.payloadType = p[1] & 0x7f;
  // Payload types 72-76 with the marker bit look like RTCP (RFC 5761); they are not RTP.
  if (h.payloadType >= 64 && h.payloadType <= 95) return Fail("RTP payload type in the RTCP range");
  h.sequence = ReadU16(&p[2]);
  h.timestamp = ReadU32(&p[4]);
  h.ssrc = ReadU32(&p[8]);
  std::size_t offset = kRtpHeaderSize + std::size_t{h.csrcCount} * 4;
  if (offset > p.size()) return Fail("RTP CSRC list runs past the packet");
  if (h.hasExtension) {
    if (offset + 4 > p.size()) return Fail("RTP extension header runs past the packet");
    const std::size_t words = ReadU16(&p[offset + 2]);
    // The length field counts 32-bit words after the four-byte extension header, so a value of 2
    // moves offset by 12.
    offset += 4 + words * 4;
    if (offset > p.size()) return Fail("RTP extension runs past the packet");
  }
  std::size_t end = p.size();
  if (padding) {
    const std::size_t pad = p[p.size() - 1];
    // offset is at most end here, so the subtraction cannot wrap. Padding may fill the whole
    // payload: with size 20 and offset 12, a last byte of 8 passes and leaves payloadSize 0.
    if (pad == 0 || pad > end - offset) return Fail("RTP padding length is invalid");
    end -= pad;
    h.paddingSize = pad;
  }
  h.payloadOffset = offset;
  h.payloadSize = end - offset;
  return h;
}

void RewriteRtpHeader(std::span<uint8_t> packet, uint32_t ssrc, uint16_t sequence,
                      uint32_t timestamp) {
  WriteU16(&packet[2], sequence);
  WriteU32(&packet[4], timestamp);
  WriteU32(&packet[8], ssrc);
}

PacketKind ClassifyPacket(std::span<const uint8_t> d) {
  if (d.empty()) return PacketKind::Other;
  const uint8_t b = d[0];
  if (b >= 20 && b <= 63) return PacketKind::Dtls;
  if (b >= 128 && b <= 191) {
    if (d.size() < 2) return PacketKind::Other;
    const uint8_t pt = d[1];
    // The marker bit is part of this byte: 192 to 223 equals marker plus payload types 64 to 95,
    // the range ParseRtp refuses.
    return (pt >= 192 && pt <= 223) ? PacketKind::Rtcp : PacketKind::Rtp;
  }
  return PacketKind::Other;
}

}  // namespace velmora::rtc
