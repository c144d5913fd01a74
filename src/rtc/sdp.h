#pragma once
// Session descriptions (RFC 8866) as WebRTC uses them (JSEP, RFC 8829): unified plan,
// BUNDLE, rtcp-mux, one audio codec. Parsing is strict about syntax and lenient about
// attributes it does not know (they are kept and written back).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmora::rtc {

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };
std::string_view DirectionName(Direction d);
bool Sends(Direction d);
bool Receives(Direction d);
// The direction seen from the other side (sendonly <-> recvonly).
Direction Reverse(Direction d);
Direction MakeDirection(bool send, bool receive);

// An attribute this stack does not interpret, kept to be written back as it came.
struct Attribute {
  std::string name;
  std::optional<std::string> value;  // unset for a flag ("a=name")
  bool operator==(const Attribute&) const = default;
};

struct RtpMap {
  int payloadType = 0;
  std::string encoding;  // as written, e.g. "opus"
  uint32_t clockRate = 0;
  uint32_t channels = 1;
  bool operator==(const RtpMap&) const = default;
};

struct SsrcLine {
  uint32_t ssrc = 0;
  std::string attribute;  // "cname", "msid", ...
  std::string value;
  bool operator==(const SsrcLine&) const = default;
};

struct Fingerprint {
  std::string algorithm;  // lower case, e.g. "sha-256"
  std::string value;      // upper-case hex pairs separated by colons
  bool empty() const { return algorithm.empty(); }
  bool operator==(const Fingerprint&) const = default;
};

// ICE and DTLS parameters; in a media section they override the session level.
struct TransportAttributes {
  std::string iceUfrag;
  std::string icePwd;
  std::vector<std::string> iceOptions;
  Fingerprint fingerprint;
  std::string setup;  // "actpass", "active", "passive"
  bool operator==(const TransportAttributes&) const = default;
};

struct MediaSection {
  std::string kind = "audio";
  uint16_t port = 9;
  std::string proto = "UDP/TLS/RTP/SAVPF";
  std::vector<std::string> formats;
  std::string connection = "IN IP4 0.0.0.0";
  std::string mid;
  std::optional<Direction> direction;  // unset: none written (means sendrecv)
  bool rtcpMux = false;
  bool rtcpRsize = false;
  TransportAttributes transport;
  std::vector<RtpMap> rtpmaps;
  std::vector<std::pair<int, std::string>> fmtps;
  std::vector<std::pair<int, std::string>> rtcpFeedback;
  std::vector<std::string> extmaps;
  std::string msidStream;  // a=msid:<stream> <track>
  std::string msidTrack;
  std::vector<std::string> ssrcGroups;
  std::vector<SsrcLine> ssrcs;
  std::vector<std::string> candidates;  // values of a=candidate, without "candidate:"
  bool endOfCandidates = false;
  std::vector<Attribute> otherAttributes;

  bool Rejected() const { return port == 0; }
  Direction EffectiveDirection() const { return direction.value_or(Direction::SendRecv); }
  const RtpMap* FindRtpMap(int pt) const;
  std::string Fmtp(int pt) const;
  // The first SSRC that is not a retransmission or FEC companion, with its cname.
  std::optional<uint32_t> PrimarySsrc() const;
  std::string SsrcAttribute(uint32_t ssrc, std::string_view attribute) const;
};

struct SessionDescription {
  std::string originUser = "-";
  uint64_t sessionId = 0;
  uint64_t sessionVersion = 0;
  std::string originAddress = "IN IP4 127.0.0.1";
  std::string sessionName = "-";
  std::vector<std::vector<std::string>> groups;  // e.g. {"BUNDLE", "0", "1"}
  std::string msidSemantic;  // value of a=msid-semantic, e.g. " WMS *"
  bool iceLite = false;
  TransportAttributes transport;
  std::vector<Attribute> otherAttributes;
  std::vector<MediaSection> media;

  // The mids of the BUNDLE group, empty when there is none.
  std::vector<std::string> BundleMids() const;
  // Transport parameters that apply to media section i (its own, else the session's).
  TransportAttributes EffectiveTransport(std::size_t i) const;
};

// Limits on what the parser accepts from outside.
inline constexpr std::size_t kMaxSdpSize = 256 * 1024;
inline constexpr std::size_t kMaxSdpLine = 8192;
inline constexpr std::size_t kMaxMediaSections = 512;

Result<SessionDescription> ParseSdp(std::string_view text);
std::string BuildSdp(const SessionDescription& sd);

// "sha-256" fingerprint value syntax: hex pairs joined by colons, of the digest's length.
bool ValidFingerprint(const Fingerprint& f);

}  // namespace velmora::rtc
