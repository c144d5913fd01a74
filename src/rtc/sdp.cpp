/*
 * Turns SDP text into a SessionDescription and back, and answers questions about the result, such
 * as which transport values apply to a section. ParseSdp walks the lines and remembers the current
 * media section: attributes before the first m= fill the session, later ones go through
 * parseMediaAttribute into that section. Both levels share parseTransportAttribute, and
 * EffectiveTransport merges them on request. Unknown attributes are kept so that BuildSdp can
 * write them back. Parsing ends at the first error, and checks that need the whole text, on mids
 * and groups, run after the last line.
 */
#include "rtc/sdp.h"
#include "rtc/tokens.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "base/ascii.h"

namespace velmora::rtc {
namespace {

// Succeeds only if the entire text is one decimal number that fits T: "12x", " 12", "+12" and an
// overflow all fail. A minus sign passes when T is signed, so callers test the range themselves.
// out may be changed even on failure: "12x" stores 12 before the trailing character is noticed.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Token characters of RFC 8866 (mids, media kinds, attribute names).
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (c == '"' || c == '(' || c == ')' || c == ',' || c == '/' || c == ':' || c == ';' ||
        c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
        c == ']' || c == '{' || c == '}') {
      return false;
    }
  }
  return true;
}

// Tab and bytes from 0x80 up pass, so UTF-8 text is accepted. A carriage return inside a line is
// refused, which keeps every stored value on a single line when BuildSdp writes it out again.
bool visibleText(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\t') return false;
    if (c == 0x7f) return false;
  }
  return true;
}

// "ice-char" of RFC 8839: ALPHA / DIGIT / "+" / "/".
bool isIceChars(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

Result<Direction> directionOf(std::string_view name) {
  if (name == "sendrecv") return Direction::SendRecv;
  if (name == "sendonly") return Direction::SendOnly;
  if (name == "recvonly") return Direction::RecvOnly;
  if (name == "inactive") return Direction::Inactive;
  return Fail("unknown direction");
}

// Parses a=ice-ufrag, ice-pwd, ice-options, fingerprint and setup; false if `name` is none.
Result<bool> parseTransportAttribute(std::string_view name, std::string_view value,
                                     TransportAttributes& t) {
  if (name == "ice-ufrag") {
    if (!isIceChars(value) || value.size() > 256) return Fail("invalid ice-ufrag");
    t.iceUfrag = value;
  } else if (name == "ice-pwd") {
    if (!isIceChars(value) || value.size() > 256) return Fail("invalid ice-pwd");
    t.icePwd = value;
  } else if (name == "ice-options") {
    // Cleared first, so a repeated line replaces the earlier options instead of adding to them.
    t.iceOptions.clear();
    for (auto o : SplitSpaces(value)) t.iceOptions.emplace_back(o);
  } else if (name == "fingerprint") {
    auto parts = SplitSpaces(value);
    if (parts.size() != 2) return Fail("invalid fingerprint");
    Fingerprint f;
    // Normalised before the check, because ValidFingerprint knows the algorithm names in lower
    // case only. "SHA-256 ab:cd:..." is stored as "sha-256" with "AB:CD:...", so equal
    // fingerprints compare equal whatever case the peer used.
    f.algorithm = ascii::ToLower(parts[0]);
    f.value = ascii::ToUpper(parts[1]);
    if (!ValidFingerprint(f)) return Fail("invalid fingerprint");
    t.fingerprint = std::move(f);
  } else if (name == "setup") {
    if (value != "actpass" && value != "active" && value != "passive" && value != "holdconn") {
      return Fail("invalid setup");
    }
    t.setup = value;
  } else {
    return false;
  }
  return true;
}

Status parseMediaAttribute(std::string_view name, std::string_view value, bool hasValue,
                           MediaSection& m) {
  auto t = parseTransportAttribute(name, value, m.transport);
  // Two different tests: !t means a transport attribute with a bad value, while *t false means the
  // name is not a transport attribute and the search goes on below.
  if (!t) return std::unexpected(t.error());
  if (*t) return Ok();
  if (name == "mid") {
    if (!isToken(value) || value.size() > 64) return Fail("invalid mid");
    if (!m.mid.empty()) return Fail("more than one mid");
    m.mid = value;
  } else if (!hasValue && (name == "sendrecv" || name == "sendonly" || name == "recvonly" ||
                           name == "inactive")) {
    if (m.direction) return Fail("more than one direction");
    // directionOf cannot fail here, since name has just matched one of its four words. A direction
    // with a value, such as "sendrecv:x", does not enter this branch and ends up in
    // otherAttributes.
    m.direction = *directionOf(name);
  } else if (name == "rtcp-mux" && !hasValue) {
    m.rtcpMux = true;
  } else if (name == "rtcp-rsize" && !hasValue) {
    m.rtcpRsize = true;
  } else if (name == "rtpmap") {
    auto parts = SplitSpaces(value);
    RtpMap r;
    if (parts.size() != 2 || !parseNumber(parts[0], r.payloadType) || r.payloadType < 0 ||
        r.payloadType > 127) {
      return Fail("invalid rtpmap");
    }
    // The rest has the form encoding/clock or encoding/clock/channels. For "111 opus/48000/2" s1
    // is 4, rest is "48000/2" and s2 is 5, giving clock rate 48000 and 2 channels. Without a
    // second slash s2 is npos, and substr(0, s2) takes all of rest as the clock rate.
    std::string_view enc = parts[1];
    auto s1 = enc.find('/');
    if (s1 == std::string_view::npos || s1 == 0) return Fail("invalid rtpmap");
    r.encoding = enc.substr(0, s1);
    std::string_view rest = enc.substr(s1 + 1);
    auto s2 = rest.find('/');
    if (!parseNumber(rest.substr(0, s2), r.clockRate) || r.clockRate == 0) return Fail("invalid rtpmap");
    if (s2 != std::string_view::npos &&
        (!parseNumber(rest.substr(s2 + 1), r.channels) || r.channels == 0 || r.channels > 255)) {
      return Fail("invalid rtpmap");
    }
    // One mapping per payload type within a section, so that FindRtpMap has a single answer.
    if (m.FindRtpMap(r.payloadType)) return Fail("duplicate rtpmap");
    m.rtpmaps.push_back(std::move(r));
  } else if (name == "fmtp" || name == "rtcp-fb") {
    auto sp = value.find(' ');
    std::string_view ptText = value.substr(0, sp);
    // -1 stands for the "*" of rtcp-fb, meaning all payload types: "* nack" is stored as (-1,
    // "nack") and BuildSdp turns a negative number back into "*". For fmtp a "*" fails as a
    // number.
    int pt = -1;
    if (!(name == "rtcp-fb" && ptText == "*") &&
        (!parseNumber(ptText, pt) || pt < 0 || pt > 127)) {
      return Fail(fmt::format("invalid {}", name));
    }
    if (sp == std::string_view::npos) return Fail(fmt::format("invalid {}", name));
    std::string rest(value.substr(sp + 1));
    (name == "fmtp" ? m.fmtps : m.rtcpFeedback).emplace_back(pt, std::move(rest));
  } else if (name == "extmap") {
    m.extmaps.emplace_back(value);
  } else if (name == "msid") {
    auto parts = SplitSpaces(value);
    if (parts.empty() || parts.size() > 2) return Fail("invalid msid");
    m.msidStream = parts[0];
    m.msidTrack = parts.size() > 1 ? std::string(parts[1]) : std::string();
  } else if (name == "ssrc") {
    auto sp = value.find(' ');
    SsrcLine l;
    if (sp == std::string_view::npos || !parseNumber(value.substr(0, sp), l.ssrc)) {
      return Fail("invalid ssrc");
    }
    // Splits at the first colon only, so a value may contain colons itself. "1234 cname:a:b" gives
    // attribute "cname" and value "a:b". Each line becomes its own entry, so one SSRC can occur
    // several times in m.ssrcs.
    std::string_view attr = value.substr(sp + 1);
    auto colon = attr.find(':');
    l.attribute = attr.substr(0, colon);
    if (!isToken(l.attribute)) return Fail("invalid ssrc");
    if (colon != std::string_view::npos) l.value = attr.substr(colon + 1);
    m.ssrcs.push_back(std::move(l));
  } else if (name == "ssrc-group") {
    m.ssrcGroups.emplace_back(value);
  } else if (name == "candidate") {
    if (value.empty()) return Fail("invalid candidate");
    m.candidates.emplace_back(value);
  } else if (name == "end-of-candidates" && !hasValue) {
    m.endOfCandidates = true;
  } else {
    // Also takes flag names that came with a value, such as "rtcp-mux:1". A missing value is kept
    // as nullopt and an empty one as an empty string, so "a=x" and "a=x:" are each written back as
    // they came.
    m.otherAttributes.push_back({std::string(name), hasValue ? std::optional<std::string>(value) : std::nullopt});
  }
  return Ok();
}

// An empty field means the attribute was not given at this level, so it is left out and a section
// that relies on the session's value still does so in the output.
void writeTransport(std::string& out, const TransportAttributes& t) {
  if (!t.iceUfrag.empty()) out += fmt::format("a=ice-ufrag:{}\r\n", t.iceUfrag);
  if (!t.icePwd.empty()) out += fmt::format("a=ice-pwd:{}\r\n", t.icePwd);
  if (!t.iceOptions.empty()) out += fmt::format("a=ice-options:{}\r\n", fmt::join(t.iceOptions, " "));
  if (!t.fingerprint.empty()) {
    out += fmt::format("a=fingerprint:{} {}\r\n", t.fingerprint.algorithm, t.fingerprint.value);
  }
  if (!t.setup.empty()) out += fmt::format("a=setup:{}\r\n", t.setup);
}

void writeAttribute(std::string& out, const Attribute& a) {
  if (a.value) {
    out += fmt::format("a={}:{}\r\n", a.name, *a.value);
  } else {
    out += fmt::format("a={}\r\n", a.name);
  }
}

}  // namespace

std::string_view DirectionName(Direction d) {
  switch (d) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  // Reached only if d holds a value outside the four enumerators; inside the switch every
  // enumerator returns.
  return "inactive";
}

bool Sends(Direction d) { return d == Direction::SendRecv || d == Direction::SendOnly; }
bool Receives(Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; }
Direction MakeDirection(bool send, bool receive) {
  if (send && receive) return Direction::SendRecv;
  if (send) return Direction::SendOnly;
  if (receive) return Direction::RecvOnly;
  return Direction::Inactive;
}
// The same stream seen from the other side: SendOnly gives MakeDirection(false, true), which is
// RecvOnly. SendRecv and Inactive map to themselves.
Direction Reverse(Direction d) { return MakeDirection(Receives(d), Sends(d)); }

// The pointer refers into rtpmaps and becomes invalid when that list grows or the section goes
// away.
const RtpMap* MediaSection::FindRtpMap(int pt) const {
  for (const auto& r : rtpmaps) {
    if (r.payloadType == pt) return &r;
  }
  return nullptr;
}

// The first matching entry wins, as ParseSdp does not refuse repeated fmtp lines. An empty result
// can mean either no entry or an entry with empty parameters.
std::string MediaSection::Fmtp(int pt) const {
  for (const auto& [p, v] : fmtps) {
    if (p == pt) return v;
  }
  return {};
}

std::optional<uint32_t> MediaSection::PrimarySsrc() const {
  // Companion SSRCs (retransmission, FEC) are the later members of an ssrc-group.
  std::set<uint32_t> companions;
  for (const auto& g : ssrcGroups) {
    auto parts = SplitSpaces(g);
    // parts[0] is the group's semantics and parts[1] its main SSRC, so companions begin at index
    // 2: "FID 1111 2222" marks only 2222. Members that are not numbers are skipped, because
    // ParseSdp stores group lines unchecked.
    for (std::size_t i = 2; i < parts.size(); ++i) {
      uint32_t s = 0;
      if (parseNumber(parts[i], s)) companions.insert(s);
    }
  }
  // Takes the first SSRC in line order that no group lists as a companion; nullopt if there are no
  // ssrc lines or every one is a companion.
  for (const auto& l : ssrcs) {
    if (!companions.contains(l.ssrc)) return l.ssrc;
  }
  return std::nullopt;
}

std::string MediaSection::SsrcAttribute(uint32_t ssrc, std::string_view attribute) const {
  for (const auto& l : ssrcs) {
    if (l.ssrc == ssrc && l.attribute == attribute) return l.value;
  }
  return {};
}

// Only the first group whose semantics is exactly "BUNDLE" counts, and its mids keep their order.
// The result is empty both without such a group and for one that names no mids.
std::vector<std::string> SessionDescription::BundleMids() const {
  for (const auto& g : groups) {
    if (!g.empty() && g[0] == "BUNDLE") return {g.begin() + 1, g.end()};
  }
  return {};
}

// Starts from the session's values and lets each non-empty field of section i replace them
// separately, so a section with only its own setup keeps the session's fingerprint. at() throws if
// i is not a valid section index.
TransportAttributes SessionDescription::EffectiveTransport(std::size_t i) const {
  TransportAttributes t = transport;
  const TransportAttributes& m = media.at(i).transport;
  if (!m.iceUfrag.empty()) t.iceUfrag = m.iceUfrag;
  if (!m.icePwd.empty()) t.icePwd = m.icePwd;
  if (!m.iceOptions.empty()) t.iceOptions = m.iceOptions;
  if (!m.fingerprint.empty()) t.fingerprint = m.fingerprint;
  if (!m.setup.empty()) t.setup = m.setup;
  return t;
}

bool ValidFingerprint(const Fingerprint& f) {
  std::size_t bytes = 0;
  if (f.algorithm == "sha-1") bytes = 20;
  else if (f.algorithm == "sha-224") bytes = 28;
  else if (f.algorithm == "sha-256") bytes = 32;
  else if (f.algorithm == "sha-384") bytes = 48;
  else if (f.algorithm == "sha-512") bytes = 64;
  else return false;
  // Two hex digits per byte with a colon between bytes and none at the end: SHA-256 needs 32 * 3 -
  // 1 = 95 characters. In the loop every third position, index 2, 5, 8 and so on, must therefore
  // be the colon.
  if (f.value.size() != bytes * 3 - 1) return false;
  for (std::size_t i = 0; i < f.value.size(); ++i) {
    const char c = f.value[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

Result<SessionDescription> ParseSdp(std::string_view text) {
  if (text.size() > kMaxSdpSize) return Fail("SDP too large");
  SessionDescription sd;
  MediaSection* m = nullptr;
  bool sawVersion = false, sawOrigin = false, sawName = false;
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Lines may end in CRLF or a bare LF. Only one carriage return is removed; a second one is
    // caught by visibleText.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++lineNo;
    auto bad = [&](std::string_view why) {
      return Fail(fmt::format("SDP line {}: {}", lineNo, why));
    };
    if (line.empty()) {
      // A single blank line is tolerated at the very end of the text; anywhere else, or followed
      // by more text, it is an error.
      if (pos >= text.size()) break;
      return bad("empty line");
    }
    if (line.size() > kMaxSdpLine) return bad("line too long");
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return bad("not a type=value line");
    if (!visibleText(line)) return bad("control character");
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (!sawVersion) {
      if (type != 'v' || value != "0") return bad("must start with v=0");
      sawVersion = true;
      continue;
    }
    switch (type) {
      case 'v':
        return bad("repeated v=");
      case 'o': {
        // At most one o=, and it must precede the first m=. The same holds for s=, but the order
        // of the two between themselves is not enforced.
        if (sawOrigin || m) return bad("misplaced o=");
        auto parts = SplitSpaces(value);
        if (parts.size() != 6 || !parseNumber(parts[1], sd.sessionId) ||
            !parseNumber(parts[2], sd.sessionVersion)) {
          return bad("invalid origin");
        }
        sd.originUser = parts[0];
        // The network type, address type and address are kept as one string, which BuildSdp writes
        // back unchanged after the session version.
        sd.originAddress = fmt::format("{} {} {}", parts[3], parts[4], parts[5]);
        sawOrigin = true;
        break;
      }
      case 's':
        if (sawName || m) return bad("misplaced s=");
        sd.sessionName = value;
        sawName = true;
        break;
      case 'm': {
        if (!sawOrigin || !sawName) return bad("m= before o= and s=");
        if (sd.media.size() >= kMaxMediaSections) return bad("too many media sections");
        auto parts = SplitSpaces(value);
        if (parts.size() < 4 || !isToken(parts[0])) return bad("invalid media line");
        MediaSection ms;
        ms.kind = parts[0];
        // A port may carry a count, as in "5000/2"; only the part before the slash is read, and
        // the count is not kept. Port 0 is accepted.
        std::string_view portText = parts[1].substr(0, parts[1].find('/'));
        uint32_t port = 0;
        if (!parseNumber(portText, port) || port > 65535) return bad("invalid port");
        ms.port = static_cast<uint16_t>(port);
        ms.proto = parts[2];
        for (std::size_t i = 3; i < parts.size(); ++i) {
          if (!isToken(parts[i])) return bad("invalid format");
          ms.formats.emplace_back(parts[i]);
        }
        ms.connection.clear();
        sd.media.push_back(std::move(ms));
        // push_back may move the sections and leave the old pointer dangling, so m has to be set
        // again right after it. Nothing else may add to sd.media while m is in use.
        m = &sd.media.back();
        break;
      }
      case 'c':
        // Only a c= inside a media section is stored; one at session level is accepted but
        // dropped.
        if (m) m->connection = value;
        break;
      case 'a': {
        // Without a colon, substr(0, npos) takes the whole text as the name. hasValue is needed
        // besides v, since v is empty for both "a=x" and "a=x:".
        auto colon = value.find(':');
        std::string_view name = value.substr(0, colon);
        const bool hasValue = colon != std::string_view::npos;
        std::string_view v = hasValue ? value.substr(colon + 1) : std::string_view();
        if (name.empty()) return bad("empty attribute name");
        if (m) {
          if (auto st = parseMediaAttribute(name, v, hasValue, *m); !st) return bad(st.error().message);
          break;
        }
        auto t = parseTransportAttribute(name, v, sd.transport);
        if (!t) return bad(t.error().message);
        if (*t) break;
        if (name == "group") {
          auto parts = SplitSpaces(v);
          if (parts.empty()) return bad("invalid group");
          sd.groups.emplace_back(parts.begin(), parts.end());
        } else if (name == "msid-semantic") {
          sd.msidSemantic = v;
        } else if (name == "ice-lite" && !hasValue) {
          sd.iceLite = true;
        } else {
          sd.otherAttributes.push_back({std::string(name), hasValue ? std::optional<std::string>(v) : std::nullopt});
        }
        break;
      }
      default:
        // t=, b=, k=, r=, z=, i=, u=, e=, p=: accepted and not needed.
        break;
    }
  }
  if (!sawVersion || !sawOrigin || !sawName) return Fail("SDP lacks v=, o= or s=");
  // Sections without a mid are allowed and skipped here; mids that are present must be unique
  // across the description.
  std::set<std::string> mids;
  for (const auto& ms : sd.media) {
    if (ms.mid.empty()) continue;
    if (!mids.insert(ms.mid).second) return Fail(fmt::format("SDP: duplicate mid {}", ms.mid));
  }
  // Has to wait until all lines are read, because session-level group lines come before the
  // sections whose mids they name. g[0] is the semantics, so the mids start at index 1.
  for (const auto& g : sd.groups) {
    for (std::size_t i = 1; i < g.size(); ++i) {
      if (!mids.contains(g[i])) return Fail(fmt::format("SDP: group names unknown mid {}", g[i]));
    }
  }
  return sd;
}

// Writes the fields in a fixed order, session part first, so parsed text does not come back line
// for line the same. Nothing is validated here: a caller that fills in sd itself must keep line
// breaks out of the strings.
std::string BuildSdp(const SessionDescription& sd) {
  std::string out;
  out.reserve(1024 + sd.media.size() * 700);
  out += "v=0\r\n";
  out += fmt::format("o={} {} {} {}\r\n", sd.originUser, sd.sessionId, sd.sessionVersion,
                     sd.originAddress);
  // The t= line is required by SDP but ParseSdp does not store it, so "0 0", an unbounded session,
  // is written every time.
  out += fmt::format("s={}\r\nt=0 0\r\n", sd.sessionName);
  for (const auto& g : sd.groups) out += fmt::format("a=group:{}\r\n", fmt::join(g, " "));
  if (sd.iceLite) out += "a=ice-lite\r\n";
  writeTransport(out, sd.transport);
  if (!sd.msidSemantic.empty()) out += fmt::format("a=msid-semantic:{}\r\n", sd.msidSemantic);
  for (const auto& a : sd.otherAttributes) writeAttribute(out, a);
  for (const auto& m : sd.media) {
    out += fmt::format("m={} {} {} {}\r\n", m.kind, m.port, m.proto, fmt::join(m.formats, " "));
    if (!m.connection.empty()) out += fmt::format("c={}\r\n", m.connection);
    for (const auto& c : m.candidates) out += fmt::format("a=candidate:{}\r\n", c);
    if (m.endOfCandidates) out += "a=end-of-candidates\r\n";
    writeTransport(out, m.transport);
    if (!m.mid.empty()) out += fmt::format("a=mid:{}\r\n", m.mid);
    for (const auto& e : m.extmaps) out += fmt::format("a=extmap:{}\r\n", e);
    if (m.direction) out += fmt::format("a={}\r\n", DirectionName(*m.direction));
    if (!m.msidStream.empty()) {
      out += m.msidTrack.empty() ? fmt::format("a=msid:{}\r\n", m.msidStream)
                                 : fmt::format("a=msid:{} {}\r\n", m.msidStream, m.msidTrack);
    }
    if (m.rtcpMux) out += "a=rtcp-mux\r\n";
    if (m.rtcpRsize) out += "a=rtcp-rsize\r\n";
    for (const auto& r : m.rtpmaps) {
      // One channel is the default and is left out: "PCMU/8000/1" comes back as "PCMU/8000".
      out += r.channels > 1 ? fmt::format("a=rtpmap:{} {}/{}/{}\r\n", r.payloadType, r.encoding,
                                          r.clockRate, r.channels)
                            : fmt::format("a=rtpmap:{} {}/{}\r\n", r.payloadType, r.encoding,
                                          r.clockRate);
    }
    for (const auto& [pt, v] : m.rtcpFeedback) {
      out += pt < 0 ? fmt::format("a=rtcp-fb:* {}\r\n", v) : fmt::format("a=rtcp-fb:{} {}\r\n", pt, v);
    }
    for (const auto& [pt, v] : m.fmtps) out += fmt::format("a=fmtp:{} {}\r\n", pt, v);
    for (const auto& g : m.ssrcGroups) out += fmt::format("a=ssrc-group:{}\r\n", g);
    for (const auto& l : m.ssrcs) {
      out += l.value.empty() ? fmt::format("a=ssrc:{} {}\r\n", l.ssrc, l.attribute)
                             : fmt::format("a=ssrc:{} {}:{}\r\n", l.ssrc, l.attribute, l.value);
    }
    for (const auto& a : m.otherAttributes) writeAttribute(out, a);
  }
  return out;
}

}  // namespace velmora::rtc
