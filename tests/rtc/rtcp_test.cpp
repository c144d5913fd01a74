/*
 * Checks the RTCP writer and parser against each other and against hand-written bytes. Compounds
 * built by the Append functions go back through ParseRtcp and must come out with the same fields,
 * and ReportedSources then runs on the parsed list to show which SSRCs a compound refers to. The
 * rejection table mixes spoiled copies of small valid packets with raw ones, and the last test
 * compares NtpNow with the system clock.
 */
#include "rtc/rtcp.h"

#include <gtest/gtest.h>

#include "rtc/rtp.h"

namespace velmora::rtc {
namespace {

ReportBlock block(uint32_t ssrc, int32_t lost) {
  ReportBlock b;
  b.ssrc = ssrc;
  b.fractionLost = 12;
  b.cumulativeLost = lost;
  b.highestSequence = 0x0001ffff;
  b.jitter = 33;
  b.lastSenderReport = 0x11223344;
  b.delaySinceLastSenderReport = 65536;
  return b;
}

TEST(Rtcp, BuildsAndParsesCompoundPacket) {
  std::vector<uint8_t> c;
  SenderInfo info{0x0102030405060708ULL, 48000, 10, 700};
  // The loss count is a signed 24-bit field on the wire: -5 needs sign extension when read,
  // 0x7fffff is the largest value and -0x800000 below the smallest.
  const ReportBlock reports[] = {block(0xa, -5), block(0xb, 0x7fffff)};
  AppendSenderReport(c, 0x51, info, reports);
  const SdesChunk chunks[] = {{0x51, "abc"}, {0x52, "a-longer-cname-of-some-size"}};
  AppendSourceDescription(c, chunks);
  const ReportBlock rr[] = {block(0xc, -0x800000)};
  AppendReceiverReport(c, 0x53, rr);
  const uint32_t bye[] = {0x51, 0x52};
  AppendBye(c, bye);
  ASSERT_EQ(c.size() % 4, 0u);
  EXPECT_EQ(ClassifyPacket(c), PacketKind::Rtcp);

  auto parsed = ParseRtcp(c);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 4u);
  const auto& sr = (*parsed)[0];
  EXPECT_EQ(sr.type, kRtcpSenderReport);
  EXPECT_EQ(sr.senderSsrc, 0x51u);
  EXPECT_EQ(sr.sender, info);
  ASSERT_EQ(sr.reports.size(), 2u);
  EXPECT_EQ(sr.reports[0], reports[0]);
  EXPECT_EQ(sr.reports[1], reports[1]);
  const auto& sdes = (*parsed)[1];
  ASSERT_EQ(sdes.chunks.size(), 2u);
  EXPECT_EQ(sdes.chunks[0], chunks[0]);
  EXPECT_EQ(sdes.chunks[1], chunks[1]);
  EXPECT_EQ((*parsed)[2].senderSsrc, 0x53u);
  ASSERT_EQ((*parsed)[2].reports.size(), 1u);
  EXPECT_EQ((*parsed)[2].reports[0].cumulativeLost, -0x800000);
  EXPECT_EQ((*parsed)[3].byeSources, std::vector<uint32_t>({0x51, 0x52}));
  // Sources follow packet order: report blocks give 0xa, 0xb and 0xc, then the BYE gives 0x51 and
  // 0x52. The receiver report's own sender, 0x53, is not listed.
  EXPECT_EQ(ReportedSources(*parsed), std::vector<uint32_t>({0xa, 0xb, 0xc, 0x51, 0x52}));
}

TEST(Rtcp, ParsesBrowserStylePacketsWithPaddingAndFeedback) {
  // A receiver report without blocks, then a NACK (205) as the padded last packet.
  std::vector<uint8_t> c;
  AppendReceiverReport(c, 7, {});
  // 0xa1 is version 2 with the padding bit and format 1; length 4 means (4 + 1) * 4 = 20 bytes,
  // the last four being padding.
  const uint8_t nack[] = {0xa1, 205, 0, 4, 0, 0, 0, 7, 0, 0, 0, 9, 0, 5, 0, 0, 0, 0, 0, 4};
  c.insert(c.end(), nack, nack + sizeof nack);
  auto parsed = ParseRtcp(c);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[1].type, 205);
  EXPECT_EQ((*parsed)[1].count, 1);
  EXPECT_EQ((*parsed)[1].senderSsrc, 7u);
  // 20 bytes less the 4-byte header and 4 of padding leaves 12, so the body still includes both
  // SSRCs.
  EXPECT_EQ((*parsed)[1].body.size(), 12u);
  EXPECT_EQ(ReportedSources(*parsed), std::vector<uint32_t>({9}));
}

TEST(Rtcp, RejectsMalformedPackets) {
  std::vector<uint8_t> good;
  // One block makes 32 bytes: 4 of header, 4 of sender SSRC and 24 of block. A length of 9 would
  // claim 40, and a count of 2 would need 56.
  AppendReceiverReport(good, 1, std::vector<ReportBlock>{block(2, 0)});
  auto mutate = [&](auto f) {
    auto p = good;
    f(p);
    return p;
  };
  std::vector<uint8_t> sdes;
  // This chunk puts the item type at byte 8, its length at byte 9 and the text at byte 10, which
  // is why the case below overwrites p[9].
  AppendSourceDescription(sdes, std::vector<SdesChunk>{{1, "x"}});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"truncated header", {0x80, 201, 0}},
      {"version 1", mutate([](auto& p) { p[0] = 0x41; })},
      {"length past end", mutate([](auto& p) { p[3] = 9; })},
      {"trailing bytes", mutate([](auto& p) { p.push_back(0); })},
      {"count exceeds length", mutate([](auto& p) { p[0] = 0x82; })},
      {"type outside RTCP", mutate([](auto& p) { p[1] = 190; })},
      {"padding before last packet",
       [&] {
         auto p = good;
         p[0] |= 0x20;
         p.insert(p.end(), good.begin(), good.end());
         return p;
       }()},
      {"zero padding", mutate([](auto& p) { p[0] |= 0x20; p.back() = 0; })},
      {"padding past body", mutate([](auto& p) { p[0] |= 0x20; p.back() = 200; })},
      {"sender report too short", {0x80, 200, 0, 1, 0, 0, 0, 1}},
      {"SDES item past end", [&] { auto p = sdes; p[9] = 40; return p; }()},
      {"SDES count past chunks", [&] { auto p = sdes; p[0] = 0x82; return p; }()},
      {"SDES items without terminator", {0x81, 202, 0, 2, 0, 0, 0, 1, 7, 0, 8, 0}},
      {"BYE count past end", {0x82, 203, 0, 1, 0, 0, 0, 1}},
      {"BYE reason past end", {0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'a', 'b', 'c'}},
      {"feedback too short", {0x81, 205, 0, 1, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseRtcp(c.bytes)) << c.name;
  }
}

TEST(Rtcp, NtpClockIsCurrent) {
  const uint64_t ntp = NtpNow();
  // NTP keeps seconds since 1900 in the upper 32 bits; the constant is the distance to the Unix
  // epoch of 1970.
  const uint64_t unixSeconds = (ntp >> 32) - 2208988800ULL;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The system clock is read after NtpNow, so the NTP second may lag but not lead; two seconds of
  // slack cover a slow run.
  EXPECT_LE(static_cast<int64_t>(unixSeconds), now);
  EXPECT_GE(static_cast<int64_t>(unixSeconds), now - 2);
}

}  // namespace
}  // namespace velmora::rtc
