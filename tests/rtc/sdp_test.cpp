/*
 * Checks the SDP parser and builder through text. One sample answer with three audio sections is
 * parsed and read field by field, then altered, built, parsed and built again to show that the
 * text settles. A second, smaller description leaves lines out to show what is inherited or
 * assumed, and a table of broken texts must all be refused. ParseSdp returns a result that holds
 * either the description or an error, so the tests look at it before they dereference it.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

namespace velmora::rtc {
namespace {

// The shape of a browser's answer to a three-section offer: the microphone on the first
// section, the second receiving a track, the third inactive.
constexpr std::string_view kBrowserAnswer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS 5b1f6c3e-stream\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xy7/\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
    "a=setup:active\r\n"
    "a=mid:0\r\n"
    "a=sendonly\r\n"
    "a=msid:5b1f6c3e-stream 9d1c-track\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=ssrc:3735928559 cname:Q2bYw8Xx\r\n"
    "a=ssrc:3735928559 msid:5b1f6c3e-stream 9d1c-track\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xy7/\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
    "a=setup:active\r\n"
    "a=mid:1\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:2\r\n"
    "a=inactive\r\n"
    "a=rtcp-mux\r\n"
    "a=candidate:1 1 udp 2122260223 192.0.2.7 50000 typ host generation 0\r\n"
    "a=rtpmap:111 opus/48000/2\r\n";

TEST(Sdp, ParsesBrowserAnswer) {
  auto sd = ParseSdp(kBrowserAnswer);
  ASSERT_TRUE(sd) << sd.error().message;
  // Above 2^32, so the id only survives if it is parsed as a 64-bit number.
  EXPECT_EQ(sd->sessionId, 4611731400430051336ULL);
  EXPECT_EQ(sd->sessionVersion, 2u);
  EXPECT_EQ(sd->BundleMids(), std::vector<std::string>({"0", "1", "2"}));
  // Fatal on mismatch, because the indexing of media[0] to media[2] below relies on it.
  ASSERT_EQ(sd->media.size(), 3u);
  const auto& mic = sd->media[0];
  EXPECT_EQ(mic.mid, "0");
  // Directions are stated from the side that wrote the text: the browser sends here, so the reader
  // of this answer receives.
  EXPECT_EQ(mic.EffectiveDirection(), Direction::SendOnly);
  EXPECT_TRUE(mic.rtcpMux);
  ASSERT_NE(mic.FindRtpMap(111), nullptr);
  EXPECT_EQ(mic.FindRtpMap(111)->encoding, "opus");
  EXPECT_EQ(mic.FindRtpMap(111)->clockRate, 48000u);
  EXPECT_EQ(mic.FindRtpMap(111)->channels, 2u);
  EXPECT_EQ(mic.Fmtp(111), "minptime=10;useinbandfec=1");
  // Two a=ssrc lines carry this one id, with cname and msid. The value exceeds 2^31, so a signed
  // 32-bit parse would not hold it.
  EXPECT_EQ(mic.PrimarySsrc(), 3735928559u);
  EXPECT_EQ(mic.SsrcAttribute(3735928559u, "cname"), "Q2bYw8Xx");
  EXPECT_EQ(mic.msidStream, "5b1f6c3e-stream");
  EXPECT_EQ(mic.msidTrack, "9d1c-track");
  // The argument is the index of the media section, not its mid. In this text the transport lines
  // stand in the section itself.
  EXPECT_EQ(sd->EffectiveTransport(0).setup, "active");
  EXPECT_EQ(sd->EffectiveTransport(0).iceUfrag, "Xy7/");
  EXPECT_EQ(sd->EffectiveTransport(0).fingerprint.algorithm, "sha-256");
  EXPECT_EQ(sd->media[1].EffectiveDirection(), Direction::RecvOnly);
  EXPECT_EQ(sd->media[2].EffectiveDirection(), Direction::Inactive);
  ASSERT_EQ(sd->media[2].candidates.size(), 1u);
  // The candidate is kept as raw text, with the "candidate:" prefix removed.
  EXPECT_EQ(sd->media[2].candidates[0], "1 1 udp 2122260223 192.0.2.7 50000 typ host generation 0");
}

TEST(Sdp, BuildThenParseKeepsEverything) {
  auto sd = ParseSdp(kBrowserAnswer);
  ASSERT_TRUE(sd);
  // Section 1 has no SSRC in the sample, so the group and both ids are new. Of 1 and 2, the first
  // must come back as the primary one.
  sd->media[1].ssrcGroups.push_back("FID 1 2");
  sd->media[1].ssrcs.push_back({1, "cname", "c"});
  sd->media[1].ssrcs.push_back({2, "cname", "c"});
  // -1 is outside the payload type range of 0 to 127, so the entry is not bound to 111.
  sd->media[1].rtcpFeedback.emplace_back(-1, "transport-cc");
  sd->media[2].endOfCandidates = true;
  // Port 0 is how SDP marks a refused section; Rejected() below must see it after the round trip.
  sd->media[2].port = 0;
  const std::string text = BuildSdp(*sd);
  auto again = ParseSdp(text);
  ASSERT_TRUE(again) << again.error().message << "\n" << text;
  // Compares two built texts rather than the sample itself, so BuildSdp may order lines its own
  // way as long as a second pass changes nothing.
  EXPECT_EQ(BuildSdp(*again), text);
  EXPECT_EQ(again->media[1].PrimarySsrc(), 1u);
  EXPECT_TRUE(again->media[2].Rejected());
  EXPECT_TRUE(again->media[2].endOfCandidates);
  // The value starts right after the colon, so the leading space belongs to it.
  EXPECT_EQ(again->msidSemantic, " WMS 5b1f6c3e-stream");
  // Unknown attributes survive at both levels.
  EXPECT_NE(text.find("a=extmap-allow-mixed\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=rtcp:9 IN IP4 0.0.0.0\r\n"), std::string::npos);
}

// The ICE values sit before the m= line and the section has none, so EffectiveTransport(0) has to
// fall back to session level. They have the shortest lengths ICE permits, 4 and 22 characters.
TEST(Sdp, AcceptsBareLineFeedsAndSessionLevelTransport) {
  const std::string text =
      "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=ice-ufrag:abcd\na=ice-pwd:0123456789012345678901\n"
      "a=setup:passive\nm=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:a\n";
  auto sd = ParseSdp(text);
  ASSERT_TRUE(sd) << sd.error().message;
  EXPECT_EQ(sd->EffectiveTransport(0).iceUfrag, "abcd");
  EXPECT_EQ(sd->EffectiveTransport(0).setup, "passive");
  // With no direction line in the section, SDP's default of sendrecv applies.
  EXPECT_EQ(sd->media[0].EffectiveDirection(), Direction::SendRecv);
}

TEST(Sdp, RejectsMalformedDescriptions) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string m = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  struct Case {
    const char* name;
    std::string text;
  };
  // Values sit just past a rule where possible: port 70000 exceeds 65535, payload type 200 exceeds
  // 127, and the sha-1 fingerprint has its proper 20 pairs, so only "ZZ" spoils it. The last two
  // texts are sized from the parser's own limits and follow when those change.
  const Case cases[] = {
      {"empty", ""},
      {"no version", "o=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n"},
      {"version 1", "v=1\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n"},
      {"no origin", "v=0\r\ns=-\r\n"},
      {"bad origin", "v=0\r\no=- x 1 IN IP4 0.0.0.0\r\ns=-\r\n"},
      {"blank line inside", head + "\r\n" + m},
      {"not type=value", head + "hello\r\n"},
      {"upper-case type", head + "A=x\r\n"},
      {"control character", head + "a=mid:\x01\r\n"},
      {"media line too short", head + "m=audio 9 RTP/AVP\r\n"},
      {"bad port", head + "m=audio 70000 UDP/TLS/RTP/SAVPF 111\r\n"},
      {"bad rtpmap pt", head + m + "a=rtpmap:200 opus/48000/2\r\n"},
      {"bad rtpmap clock", head + m + "a=rtpmap:111 opus/0/2\r\n"},
      {"rtpmap without clock", head + m + "a=rtpmap:111 opus\r\n"},
      {"duplicate rtpmap", head + m + "a=rtpmap:111 opus/48000/2\r\na=rtpmap:111 opus/48000/2\r\n"},
      {"fmtp without parameters", head + m + "a=fmtp:111\r\n"},
      {"two directions", head + m + "a=sendonly\r\na=recvonly\r\n"},
      {"two mids", head + m + "a=mid:0\r\na=mid:1\r\n"},
      {"duplicate mid", head + m + "a=mid:0\r\n" + m + "a=mid:0\r\n"},
      {"bundle names unknown mid", head + "a=group:BUNDLE 0 9\r\n" + m + "a=mid:0\r\n"},
      {"fingerprint too short", head + m + "a=fingerprint:sha-256 AB:CD\r\n"},
      {"fingerprint unknown hash", head + m + "a=fingerprint:md5 AB:CD\r\n"},
      {"fingerprint not hex",
       head + m +
           "a=fingerprint:sha-1 ZZ:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64\r\n"},
      {"bad setup", head + m + "a=setup:sideways\r\n"},
      {"bad ufrag", head + m + "a=ice-ufrag:a b\r\n"},
      {"bad ssrc", head + m + "a=ssrc:abc cname:x\r\n"},
      {"ssrc without attribute", head + m + "a=ssrc:5\r\n"},
      {"empty candidate", head + m + "a=candidate:\r\n"},
      {"bad msid", head + m + "a=msid:a b c\r\n"},
      {"too large", head + std::string(kMaxSdpSize, 'x')},
      {"line too long", head + "a=x:" + std::string(kMaxSdpLine, 'y') + "\r\n"},
  };
  for (const auto& c : cases) {
    // Non-fatal, so one run lists each case that is wrongly accepted.
    EXPECT_FALSE(ParseSdp(c.text)) << c.name;
  }
}

TEST(Sdp, DirectionHelpers) {
  EXPECT_EQ(Reverse(Direction::SendOnly), Direction::RecvOnly);
  EXPECT_EQ(Reverse(Direction::RecvOnly), Direction::SendOnly);
  EXPECT_EQ(Reverse(Direction::SendRecv), Direction::SendRecv);
  EXPECT_EQ(Reverse(Direction::Inactive), Direction::Inactive);
  // The first argument is sending, the second receiving.
  EXPECT_EQ(MakeDirection(true, false), Direction::SendOnly);
  EXPECT_TRUE(Sends(Direction::SendRecv));
  EXPECT_FALSE(Receives(Direction::SendOnly));
}

}  // namespace
}  // namespace velmora::rtc
