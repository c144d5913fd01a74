/*
 * Checks RTP header parsing and in-place rewriting, the sorting of datagrams by their first bytes,
 * wrapping sequence comparison, and the rewriter that joins changing sources into one outgoing
 * stream. Parser cases start from a small valid packet and alter its bytes. The rewriter tests
 * feed one RtpRewriter a series of incoming numbers with explicit arrival times, so no test
 * sleeps. Order matters there, since each mapping depends on what the earlier calls left behind.
 */
#include "rtc/rtp.h"

#include <gtest/gtest.h>

#include <vector>

#include "rtc/rtp_rewriter.h"

namespace velmora::rtc {
namespace {

// Builds a version 2 packet with no padding, extension or CSRCs, marker clear and payload type
// 111. The 0xab filler makes any change to the payload show up.
std::vector<uint8_t> packet(uint16_t seq, uint32_t ts, uint32_t ssrc, std::size_t payload = 20) {
  std::vector<uint8_t> p(kRtpHeaderSize + payload, 0xab);
  p[0] = 0x80;
  p[1] = 111;
  WriteU16(&p[2], seq);
  WriteU32(&p[4], ts);
  WriteU32(&p[8], ssrc);
  return p;
}

TEST(RtpParse, ReadsHeaderCsrcsExtensionAndPadding) {
  // Two CSRCs, a one-word extension and 3 bytes of padding around a 5-byte payload.
  std::vector<uint8_t> p = {0xb2, 0x80 | 111, 0x12, 0x34, 0, 0, 0x03, 0xe8, 0xde, 0xad, 0xbe, 0xef,
                            0, 0, 0, 1, 0, 0, 0, 2,         // CSRCs
                            0xbe, 0xde, 0, 1, 1, 2, 3, 4,   // extension
                            9, 9, 9, 9, 9,                  // payload
                            0, 0, 3};                       // padding
  auto h = ParseRtp(p);
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_TRUE(h->marker);
  EXPECT_EQ(h->payloadType, 111);
  EXPECT_EQ(h->sequence, 0x1234);
  EXPECT_EQ(h->timestamp, 1000u);
  EXPECT_EQ(h->ssrc, 0xdeadbeefu);
  EXPECT_EQ(h->csrcCount, 2);
  EXPECT_TRUE(h->hasExtension);
  // 12 bytes of fixed header, 8 for two CSRCs, 4 of extension header and 4 for its single word
  // make 28.
  EXPECT_EQ(h->payloadOffset, 28u);
  EXPECT_EQ(h->payloadSize, 5u);
  // The last byte holds the padding length and counts itself, so 0, 0, 3 is three bytes.
  EXPECT_EQ(h->paddingSize, 3u);
}

TEST(RtpParse, RejectsMalformedPackets) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The base is 16 bytes, 12 of header and 4 of payload. First byte 0x8f asks for 15 CSRCs, or 60
  // more bytes; 0x90 turns the filler into an extension header whose length reads 0xabab words.
  auto base = packet(1, 2, 3, 4);
  auto withFirst = [&](uint8_t b0) {
    auto p = base;
    p[0] = b0;
    return p;
  };
  // Type 72 with the marker bit set would be byte 200, the RTCP sender report, so types in that
  // range can't be told apart from RTCP.
  auto pt = [&](uint8_t b1) {
    auto p = base;
    p[1] = b1;
    return p;
  };
  // Sets the padding bit and writes the count into the last byte. With 4 payload bytes, 4 is the
  // largest count that fits and 5 is one too many.
  auto padded = [&](uint8_t pad) {
    auto p = base;
    p[0] |= 0x20;
    p.back() = pad;
    return p;
  };
  std::vector<uint8_t> extPastEnd = base;
  // The extension flag makes bytes 12 to 15 the extension header, with its length in words at
  // bytes 14 and 15.
  extPastEnd[0] |= 0x10;
  extPastEnd[14] = 0;
  extPastEnd[15] = 9;  // nine words of extension in a 4-byte payload
  const Case cases[] = {
      {"empty", {}},
      {"short header", {0x80, 111, 0, 1, 0, 0, 0, 2, 0, 0, 0}},
      {"version 1", withFirst(0x40)},
      {"version 0", withFirst(0x00)},
      {"csrc list past end", withFirst(0x8f)},
      {"extension header past end", withFirst(0x90)},
      {"extension past end", extPastEnd},
      {"zero padding", padded(0)},
      {"padding longer than payload", padded(5)},
      {"payload type in RTCP range", pt(72)},
      {"too large", packet(1, 2, 3, kMaxRtpPacketSize)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseRtp(c.bytes)) << c.name;
  }
  EXPECT_TRUE(ParseRtp(padded(4))) << "padding that fills the payload exactly";
}

TEST(RtpParse, RewritesHeaderFieldsOnly) {
  auto p = packet(7, 8, 9, 6);
  // The arguments run SSRC, sequence, timestamp, unlike packet(), which takes the SSRC last.
  // Values with differing bytes expose a swapped order.
  RewriteRtpHeader(p, 0x01020304, 0xfffe, 0xa0b0c0d0);
  auto h = ParseRtp(p);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ssrc, 0x01020304u);
  EXPECT_EQ(h->sequence, 0xfffe);
  EXPECT_EQ(h->timestamp, 0xa0b0c0d0u);
  EXPECT_EQ(h->payloadType, 111);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.end()), std::vector<uint8_t>(6, 0xab));
}

TEST(RtpParse, ClassifiesByFirstBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    PacketKind want;
  };
  // First bytes 20 to 63 mean DTLS and need no second byte. 0x80 and 0x81 do need one: 200 and 223
  // are RTCP, while 224 and 239 (marker plus 111) are RTP.
  const Case cases[] = {
      {{22, 0xfe, 0xfd}, PacketKind::Dtls},       {{20}, PacketKind::Dtls},
      {{63}, PacketKind::Dtls},                   {{0x80, 111}, PacketKind::Rtp},
      {{0x80, 0x80 | 111}, PacketKind::Rtp},      {{0x81, 200}, PacketKind::Rtcp},
      {{0x80, 223}, PacketKind::Rtcp},            {{0x80, 224}, PacketKind::Rtp},
      {{0x00, 0x01}, PacketKind::Other},          {{0x80}, PacketKind::Other},
      {{}, PacketKind::Other},                    {{192, 1}, PacketKind::Other},
  };
  for (const auto& c : cases) {
    // An empty packet prints as -1, which also avoids indexing into an empty vector.
    EXPECT_EQ(ClassifyPacket(c.bytes), c.want) << int(c.bytes.empty() ? -1 : c.bytes[0]);
  }
}

TEST(RtpParse, SequenceComparisonWraps) {
  EXPECT_TRUE(SequenceNewer(1, 0));
  EXPECT_TRUE(SequenceNewer(0, 65535));
  // Distance is taken modulo 65536: from 65500 to 100 is 136 steps forward, so 100 is newer. Going
  // from 0 to 65535 counts as one step back.
  EXPECT_TRUE(SequenceNewer(100, 65500));
  EXPECT_FALSE(SequenceNewer(65535, 0));
  EXPECT_FALSE(SequenceNewer(5, 5));
}

using Clock = RtpRewriter::Clock;

TEST(RtpRewriter, KeepsSpacingOfOneSource) {
  // The arguments are the clock rate, the first outgoing sequence number and the first outgoing
  // timestamp, as the first mapped packet shows.
  RtpRewriter r(48000, 1000, 50000);
  const auto t0 = Clock::now();
  auto a = r.Map(0xaaaa, 60000, 7000, t0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sequence, 1000);
  EXPECT_EQ(a->timestamp, 50000u);
  // A lost packet and a silence gap stay visible; a reordered packet maps to its slot.
  auto b = r.Map(0xaaaa, 60002, 7000 + 960 * 2, t0);
  auto late = r.Map(0xaaaa, 60001, 7000 + 960, t0);
  auto c = r.Map(0xaaaa, 60003, 7000 + 960 * 50, t0);
  ASSERT_TRUE(b && late && c);
  EXPECT_EQ(b->sequence, 1002);
  EXPECT_EQ(late->sequence, 1001);
  EXPECT_EQ(late->timestamp, 50960u);
  EXPECT_EQ(c->sequence, 1003);
  // Arrival time stayed at t0 throughout, so within one source the timestamp step comes from the
  // packets and not from the clock.
  EXPECT_EQ(c->timestamp, 50000u + 960 * 50);
}

TEST(RtpRewriter, WrapsSequenceAndTimestamp) {
  RtpRewriter r(48000, 65535, 0xffffffffu - 100);
  const auto t0 = Clock::now();
  auto a = r.Map(1, 10, 0, t0);
  auto b = r.Map(1, 11, 960, t0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->sequence, 65535);
  EXPECT_EQ(b->sequence, 0);
  // The start is 101 below 2^32, so adding 960 wraps to 960 - 101 = 859.
  EXPECT_EQ(b->timestamp, 859u);
}

TEST(RtpRewriter, ContinuesAcrossSourceChanges) {
  RtpRewriter r(48000, 500, 100000);
  const auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) {
    // Steps of 1920 at 48 kHz are 40 ms, the packet duration the rewriter has to learn before the
    // source changes.
    ASSERT_TRUE(r.Map(0x1111, static_cast<uint16_t>(40000 + i), 123456u + 1920u * i, t0));
  }
  // Last packet out: seq 504, ts 100000 + 4 * 1920. A new source right away continues at
  // the next sequence number, one learned packet duration (40 ms) later.
  auto n = r.Map(0x2222, 7, 999, t0 + std::chrono::milliseconds(1));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->sequence, 505);
  // Only 1 ms has passed, which is 48 ticks, so the learned step of 1920 is used instead of the
  // clock gap.
  EXPECT_EQ(n->timestamp, 100000u + 5 * 1920);
  auto n2 = r.Map(0x2222, 8, 999 + 960, t0 + std::chrono::milliseconds(21));
  ASSERT_TRUE(n2);
  EXPECT_EQ(n2->sequence, 506);
  EXPECT_EQ(n2->timestamp, 100000u + 5 * 1920 + 960);
  // Stray packets of the replaced source are dropped.
  EXPECT_FALSE(r.Map(0x1111, 40005, 0, t0));
  // A third source after a 2-second pause: timestamps advance by the wall-clock gap.
  auto n3 = r.Map(0x3333, 30000, 5, t0 + std::chrono::milliseconds(2021));
  ASSERT_TRUE(n3);
  EXPECT_EQ(n3->sequence, 507);
  // The previous packet left at 21 ms and this one comes at 2021 ms: 2000 ms * 48 = 96000 ticks.
  // Sequence 507 also shows that the dropped stray used up no number.
  EXPECT_EQ(n3->timestamp, 100000u + 5 * 1920 + 960 + 96000);
}

TEST(RtpRewriter, RestartsOfTheSameSourceContinueTheNumbering) {
  RtpRewriter r(48000, 10, 1000);
  const auto t0 = Clock::now();
  ASSERT_TRUE(r.Map(7, 20000, 500, t0));
  ASSERT_TRUE(r.Map(7, 20001, 500 + 960, t0));  // out: 11, ts 1960
  // Numbering starts over (far behind): the next packet out follows the last one.
  auto back = r.Map(7, 100, 77, t0 + std::chrono::milliseconds(5));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequence, 12);
  // 5 ms is just 240 ticks, so the step is one packet duration, 960, giving 2920.
  EXPECT_EQ(back->timestamp, 1960u + 960);
  // A jump far ahead after a long cut: still one step on, timestamps by wall clock.
  auto ahead = r.Map(7, 9000, 5'000'000, t0 + std::chrono::milliseconds(3005));
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->sequence, 13);
  // From 5 ms to 3005 ms is 3000 ms, or 144000 ticks. The source's own jump in sequence and
  // timestamp is ignored.
  EXPECT_EQ(ahead->timestamp, 1960u + 960 + 144000);
  auto next = r.Map(7, 9001, 5'000'960, t0 + std::chrono::milliseconds(3025));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->sequence, 14);
  // After the restart, spacing follows the source again: 9000 to 9001 adds one to the sequence and
  // 960 to the timestamp.
  EXPECT_EQ(next->timestamp, 1960u + 960 + 144000 + 960);
}

}  // namespace
}  // namespace velmora::rtc
