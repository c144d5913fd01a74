/*
 * Translates between the JSON text of voice signalling and MediaMessage. Decoding is all or
 * nothing: one member of the wrong type rejects the whole message. The helpers for the nested
 * objects answer twice, with the returned optional saying whether there is a value and ok saying
 * whether the input was acceptable.
 */
#include "voice/media_message.h"

#include <boost/json.hpp>

#include "base/json_fields.h"
#include "base/json_writer.h"

namespace velmora::voice {

namespace {

// Null gives nullopt with ok true, while a non-object gives nullopt with ok false, so the caller
// must test ok and not the result.
std::optional<rtc::IceCandidateInit> readCandidate(const boost::json::value& v, bool& ok) {
  ok = true;
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) {
    ok = false;
    return std::nullopt;
  }
  jsonfield::Object o(v.as_object());
  rtc::IceCandidateInit c;
  ok = o.Read("candidate", c.candidate) && o.Read("sdpMid", c.sdpMid) && o.Read("usernameFragment", c.usernameFragment);
  // Testing ok first keeps a valid line index from overwriting an earlier member's failure.
  if (const auto* index = v.as_object().if_contains("sdpMLineIndex"); ok && index && !index->is_null()) {
    std::uint16_t n = 0;
    // The 16-bit target sets the range: 65535 is accepted and 65536 fails.
    ok = static_cast<bool>(jsonfield::Read(*index, n));
    if (ok) c.sdpMLineIndex = n;
  }
  if (!ok) return std::nullopt;
  return c;
}

// Follows the same contract as readCandidate: null means no profile and is not an error.
std::optional<AudioProfile> readQuality(const boost::json::value& v, bool& ok) {
  ok = true;
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) {
    ok = false;
    return std::nullopt;
  }
  jsonfield::Object o(v.as_object());
  AudioProfile p;
  ok = o.Read("maxBitrate", p.maxBitrate) && o.Read("packetMs", p.packetMs);
  if (!ok) return std::nullopt;
  return p;
}

}  // namespace

std::optional<MediaMessage> ParseMediaMessage(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = jsonfield::Parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  jsonfield::Object o(v.as_object());
  MediaMessage m;
  if (!o.Read("action", m.action) || !o.Read("session", m.session) || !o.Read("sdp", m.sdp)) return std::nullopt;
  bool ok = true;
  // An absent member skips the helper and a null one passes through it; both leave the optional
  // empty.
  if (const auto* c = v.as_object().if_contains("candidate")) {
    m.candidate = readCandidate(*c, ok);
    if (!ok) return std::nullopt;
  }
  if (const auto* q = v.as_object().if_contains("quality")) {
    m.quality = readQuality(*q, ok);
    if (!ok) return std::nullopt;
  }
  return m;
}

// With only an action "closed" and a session "S" set, the result is
// {"type":"sfu","action":"closed","session":"S"}.
std::string EncodeMediaMessage(const MediaMessage& m) {
  JsonWriter w;
  w.BeginObject().Field("type", "sfu").Field("action", m.action);
  if (!m.session.empty()) w.Field("session", m.session);
  if (!m.sdp.empty()) w.Field("sdp", m.sdp);
  if (m.quality) {
    w.Key("quality");
    m.quality->WriteJSON(w);
  }
  if (m.candidate) {
    const rtc::IceCandidateInit& c = *m.candidate;
    // The outer "candidate" names the object and the inner one its candidate string.
    w.Key("candidate").BeginObject().Field("candidate", c.candidate);
    w.Key("sdpMid");
    if (c.sdpMid) w.String(*c.sdpMid);
    else w.Null();
    w.Key("sdpMLineIndex");
    if (c.sdpMLineIndex) w.Int(*c.sdpMLineIndex);
    else w.Null();
    w.Key("usernameFragment");
    if (c.usernameFragment) w.String(*c.usernameFragment);
    else w.Null();
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace velmora::voice
