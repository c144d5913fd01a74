#pragma once
// The "sfu" message: voice signalling between a browser and its media peer on the server,
// carried over the room's WebSocket. The server always offers; the browser starts, answers,
// trickles candidates and stops.
//
//   {"type":"sfu","action":"offer","session":S,"sdp":...,"quality":{"maxBitrate":N,"packetMs":N}}
//   {"type":"sfu","action":"candidate","session":S,"candidate":{"candidate":...,"sdpMid":...,
//    "sdpMLineIndex":...,"usernameFragment":...}}
#include <optional>
#include <string>
#include <string_view>

#include "rtc/peer_connection.h"
#include "voice/media_quality.h"

namespace velmora::voice {

struct MediaMessage {
  std::string action;   // "start", "answer", "candidate", "stop" / "offer", "candidate", "closed"
  std::string session;  // left out when empty
  std::string sdp;      // left out when empty
  std::optional<AudioProfile> quality;
  std::optional<rtc::IceCandidateInit> candidate;
};

// A browser's "sfu" message; nullopt when it does not decode (not an object, a member of
// the wrong type, a line index beyond 16 bits). Unknown members are ignored, null keeps a
// member empty.
std::optional<MediaMessage> ParseMediaMessage(std::string_view text);

// The server's message: "type" first, then the members in the order above, empty ones left
// out; a candidate's absent sdpMid, sdpMLineIndex and usernameFragment are written as null.
std::string EncodeMediaMessage(const MediaMessage& m);

}  // namespace velmora::voice
