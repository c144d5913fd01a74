// The "sfu" signalling message: what browsers send decodes or is dropped whole, and what
// the server sends has its members in order with the empty ones left out.
#include "voice/media_message.h"

#include <gtest/gtest.h>

namespace velmora::voice {
namespace {

// Pins the JSON form of MediaMessage in both directions. The first test gives ParseMediaMessage
// raw text and checks the decoded members, then runs a table of texts that must yield no message
// at all. The second builds messages in code, compares the output of EncodeMediaMessage byte for
// byte, and parses that output again to show that sdp and quality survive the round trip.
TEST(MediaMessage, BrowserMessagesDecodeOrAreDroppedWhole) {
  auto answer = ParseMediaMessage(R"({"type":"sfu","action":"answer","session":"S","sdp":"v=0\r\n","extra":[1]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->action, "answer");
  EXPECT_EQ(answer->session, "S");
  EXPECT_EQ(answer->sdp, "v=0\r\n");
  EXPECT_FALSE(answer->candidate);

  auto candidate = ParseMediaMessage(
      R"({"type":"sfu","action":"candidate","session":"S","candidate":{"candidate":"candidate:1 1 udp 1 192.0.2.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})");
  ASSERT_TRUE(candidate && candidate->candidate);
  EXPECT_EQ(candidate->candidate->candidate, "candidate:1 1 udp 1 192.0.2.1 5000 typ host");
  EXPECT_EQ(candidate->candidate->sdpMid, "0");
  EXPECT_EQ(candidate->candidate->sdpMLineIndex, 0);
  EXPECT_FALSE(candidate->candidate->usernameFragment);

  // An explicit null counts as a missing member, not as a wrong type: session becomes the empty
  // string and the message is still accepted.
  auto start = ParseMediaMessage(R"({"type":"sfu","action":"start","session":null,"candidate":null})");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->action, "start");
  EXPECT_TRUE(start->session.empty());

  // After the two texts that are not objects, each entry has one member of the wrong type or
  // range, and that alone drops the whole message. The line index must fit 16 bits, so 65536 is
  // one past the largest value.
  const char* dropped[] = {
      "not json",
      R"(["sfu"])",
      R"({"action":7})",
      R"({"action":"answer","sdp":{"x":1}})",
      R"({"action":"candidate","candidate":"candidate:1"})",
      R"({"action":"candidate","candidate":{"sdpMLineIndex":65536}})",
      R"({"action":"candidate","candidate":{"sdpMLineIndex":-1}})",
      R"({"action":"candidate","candidate":{"sdpMLineIndex":0.5}})",
      R"({"action":"candidate","candidate":{"sdpMid":3}})",
      R"({"action":"offer","quality":{"maxBitrate":"fast"}})",
  };
  for (const char* text : dropped) EXPECT_FALSE(ParseMediaMessage(text)) << text;
}

TEST(MediaMessage, ServerMessagesInOrderWithEmptyMembersLeftOut) {
  struct Case {
    const char* name;
    MediaMessage m;
    std::string want;
  };
  rtc::IceCandidateInit c;
  c.candidate = "candidate:1 1 udp 1 127.0.0.1 5000 typ host";
  c.sdpMid = "0";
  c.sdpMLineIndex = 0;
  const Case cases[] = {
      {"offer", {"offer", "S", "v=0\r\n<&>", AudioProfile{20000, 40}, std::nullopt},
       R"({"type":"sfu","action":"offer","session":"S","sdp":"v=0\r\n\u003c\u0026\u003e","quality":{"maxBitrate":20000,"packetMs":40}})"},
      {"candidate", {"candidate", "S", "", std::nullopt, c},
       R"({"type":"sfu","action":"candidate","session":"S","candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})"},
      {"closed", {"closed", "S", "", std::nullopt, std::nullopt}, R"({"type":"sfu","action":"closed","session":"S"})"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(EncodeMediaMessage(k.m), k.want) << k.name;
    auto back = ParseMediaMessage(EncodeMediaMessage(k.m));
    ASSERT_TRUE(back) << k.name;
    EXPECT_EQ(back->sdp, k.m.sdp) << k.name;
    EXPECT_EQ(back->quality, k.m.quality) << k.name;
  }
}

}  // namespace
}  // namespace velmora::voice
