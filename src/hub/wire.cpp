/*
 * Turns room state into the JSON texts and motion bytes browsers receive, and turns their texts
 * and bytes back into checked structs. Each text builder fills a JsonWriter of its own and takes
 * the string out, so calls share no state and may run side by side. The JSON parsers go through
 * parseObject and answer nullopt for input they refuse, leaving the reaction to the caller. Binary
 * numbers are big-endian in both directions.
 */
#include "hub/wire.h"

#include <algorithm>
#include <cmath>

#include <boost/json.hpp>

#include "base/json_fields.h"
#include "base/json_writer.h"
#include "config/map_spec.h"
#include "hub/hub.h"
#include "turn/ice_server.h"

namespace velmora::hub::wire {
namespace {

// High byte first: 300 is 0x012C and goes out as 01 2C.
void putU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void putI32(std::string& out, std::int32_t v) {
  // Shifting the unsigned form keeps the two's complement bits: -1 goes out as FF FF FF FF.
  auto u = static_cast<std::uint32_t>(v);
  out.push_back(static_cast<char>(u >> 24));
  out.push_back(static_cast<char>((u >> 16) & 0xFF));
  out.push_back(static_cast<char>((u >> 8) & 0xFF));
  out.push_back(static_cast<char>(u & 0xFF));
}

// Does no bounds check: the caller must have made sure that at + 4 bytes exist.
std::int32_t getI32(std::string_view s, std::size_t at) {
  // The step through unsigned char stops a byte such as 0xF0 from being sign-extended and spoiling
  // the bytes above it.
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return static_cast<std::int32_t>(b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3));
}

// The 16-bit pattern is reinterpreted as signed: FF F0 gives 0xFFF0, which is -16, one whole unit
// backwards. The caller checks the length.
std::int16_t getI16(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at + i])); };
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(b(0) << 8 | b(1)));
}

// Malformed JSON and valid JSON that is not an object, such as [1], both end as nullopt.
std::optional<boost::json::object> parseObject(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = jsonfield::Parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

}  // namespace

// 1.03125 becomes 16.5 and then 17; -1.03125 becomes -17. The clamp must come before the cast,
// because converting a double outside the integer's range is undefined.
std::int32_t ToWireUnits(double v) {
  double scaled = std::round(v * 16);  // halves away from zero
  return static_cast<std::int32_t>(std::clamp(scaled, -2147483648.0, 2147483647.0));
}

std::string Error(std::string_view code, std::string_view message) {
  JsonWriter w;
  w.BeginObject().Key("type").String("error").Key("code").String(code).Key("message").String(message).EndObject();
  return w.Take();
}

std::string QueueStatus(std::string_view type, int position, bool full) {
  JsonWriter w;
  w.BeginObject().Key("type").String(type).Key("position").Int(position).Key("full").Bool(full).EndObject();
  return w.Take();
}

std::string Maps(std::string_view grant, const std::vector<RoomInfo>& rooms) {
  JsonWriter w;
  w.BeginObject().Key("grant").String(grant).Key("maps").BeginArray();
  for (const auto& r : rooms) r.WriteJSON(w);
  w.EndArray().Key("type").String("maps").EndObject();
  return w.Take();
}

std::string PasswordChanged() { return "{\"type\":\"password_changed\"}"; }

// A null map is written as "map":null, so the member is present either way. The users appear in
// the order the caller gives.
std::string Welcome(const config::MapSpec* map, std::string_view imageToken, std::string_view userID,
                    const std::vector<const User*>& users, const std::vector<turn::ICEServer>& iceServers) {
  JsonWriter w;
  w.BeginObject().Key("map");
  if (map) map->WriteJSON(w);
  else w.Null();
  w.Key("large").Bool(true).Key("image_token").String(imageToken).Key("type").String("welcome");
  w.Key("id").String(userID).Key("users").BeginArray();
  for (const User* u : users) u->WriteJSON(w);
  w.EndArray().Key("iceServers");
  turn::WriteICEServersJSON(w, iceServers);
  w.EndObject();
  return w.Take();
}

// The avatar member is left out when empty, so a reader must treat a missing one as no picture.
// Unlike Move, this message carries the slot.
std::string Join(const User& u) {
  JsonWriter w;
  w.BeginObject().Key("slot").Int(u.slot);
  if (!u.avatar.empty()) w.Key("avatar").String(u.avatar);
  w.Key("type").String("join").Key("id").String(u.id).Key("name").String(u.name);
  w.Key("x").Number(u.x).Key("y").Number(u.y).Key("zone").String(u.zone).Key("muted").Bool(u.muted);
  w.EndObject();
  return w.Take();
}

std::string Leave(std::string_view userID) {
  JsonWriter w;
  w.BeginObject().Key("type").String("leave").Key("id").String(userID).EndObject();
  return w.Take();
}

std::string Move(const User& u) {
  JsonWriter w;
  w.BeginObject()
      .Key("type").String("move")
      .Key("id").String(u.id)
      .Key("name").String(u.name)
      .Key("x").Number(u.x)
      .Key("y").Number(u.y)
      .Key("zone").String(u.zone)
      .Key("muted").Bool(u.muted)
      .EndObject();
  return w.Take();
}

// Takes muted from the caller rather than from u, and carries no name.
std::string MoveCorrection(const User& u, bool muted) {
  JsonWriter w;
  w.BeginObject()
      .Key("id").String(u.id)
      .Key("muted").Bool(muted)
      .Key("type").String("move")
      .Key("x").Number(u.x)
      .Key("y").Number(u.y)
      .Key("zone").String(u.zone)
      .EndObject();
  return w.Take();
}

// Writes "muted" as true whatever u.muted holds at the time of the call.
std::string MuteBroadcast(const User& u) {
  JsonWriter w;
  w.BeginObject()
      .Key("id").String(u.id)
      .Key("muted").Bool(true)
      .Key("name").String(u.name)
      .Key("type").String("move")
      .Key("x").Number(u.x)
      .Key("y").Number(u.y)
      .Key("zone").String(u.zone)
      .EndObject();
  return w.Take();
}

// WriteMembers adds its members to the object already opened here, so "type" comes first.
std::string MoveRecord(const User& u) {
  JsonWriter w;
  w.BeginObject().Key("type").String("move");
  u.WriteMembers(w);
  w.EndObject();
  return w.Take();
}

std::string ForceMute(bool locked, std::string_view message) {
  JsonWriter w;
  w.BeginObject().Key("locked").Bool(locked).Key("message").String(message).Key("type").String("force_mute").EndObject();
  return w.Take();
}

std::string Chat(std::string_view fromID, std::string_view name, std::string_view text) {
  JsonWriter w;
  w.BeginObject()
      .Key("type").String("chat")
      .Key("from").String(fromID)
      .Key("name").String(name)
      .Key("text").String(text)
      .EndObject();
  return w.Take();
}

std::string ChatActivity(std::string_view userID) {
  JsonWriter w;
  w.BeginObject().Key("type").String("activity").Key("id").String(userID).Key("kind").String("chat").EndObject();
  return w.Take();
}

std::string Reaction(std::string_view userID, std::string_view reaction) {
  JsonWriter w;
  w.BeginObject().Key("id").String(userID).Key("reaction").String(reaction).Key("type").String("reaction").EndObject();
  return w.Take();
}

std::string Avatar(std::string_view userID, std::string_view avatar) {
  JsonWriter w;
  w.BeginObject().Key("avatar").String(avatar).Key("id").String(userID).Key("type").String("avatar").EndObject();
  return w.Take();
}

std::string MapUpdated(const config::MapSpec& map) {
  JsonWriter w;
  w.BeginObject().Key("type").String("map_updated").Key("map");
  map.WriteJSON(w);
  w.EndObject();
  return w.Take();
}

std::string ICEServers(const std::vector<turn::ICEServer>& servers) {
  JsonWriter w;
  w.BeginObject().Key("type").String("ice_servers").Key("iceServers");
  turn::WriteICEServersJSON(w, servers);
  w.EndObject();
  return w.Take();
}

// Appends 6 bytes. The slot must stay below 0x8000, since its top bit is what tells a reader that
// an absolute entry follows instead. The casts keep the bits of negative offsets: -1 becomes FF
// FF.
void MotionFrame::AddDelta(std::uint16_t slot, std::int16_t dx, std::int16_t dy) {
  putU16(bytes_, slot);
  putU16(bytes_, static_cast<std::uint16_t>(dx));
  putU16(bytes_, static_cast<std::uint16_t>(dy));
}

// Appends 10 bytes, the size Reserve counts with. Slot 5 is written as 80 05, and the set top bit
// announces two 32-bit values.
void MotionFrame::AddAbsolute(std::uint16_t slot, std::int32_t x, std::int32_t y) {
  putU16(bytes_, static_cast<std::uint16_t>(slot | 0x8000));
  putI32(bytes_, x);
  putI32(bytes_, y);
}

std::optional<JoinMessage> ParseJoin(std::string_view text) {
  auto o = parseObject(text);
  if (!o) return std::nullopt;
  JoinMessage m;
  // Returns false only for a present member of the wrong type. A missing or null one counts as
  // fine and leaves the default, so "name":null is accepted and "name":5 refuses the whole
  // message.
  auto str = [&](std::string_view key, std::string& out) {
    const auto* f = o->if_contains(key);
    if (!f || f->is_null()) return true;
    if (!f->is_string()) return false;
    out = std::string(f->as_string());
    return true;
  };
  if (!str("type", m.type) || !str("grant", m.grant) || !str("avatar", m.avatar) || !str("name", m.name) ||
      !str("login_id", m.loginID) || !str("password", m.password) || !str("new_password", m.newPassword) ||
      !str("resume_id", m.resumeID))
    return std::nullopt;
  // Absent or null keeps the default of true: a browser must say false to come in unmuted.
  if (const auto* f = o->if_contains("muted"); f && !f->is_null()) {
    if (!f->is_bool()) return std::nullopt;
    m.muted = f->as_bool();
  }
  return m;
}

std::optional<std::string> MessageType(std::string_view text) { return StringMember(text, "type"); }

std::optional<MoveRequest> ParseMove(std::string_view text) {
  auto o = parseObject(text);
  if (!o) return std::nullopt;
  // Here null counts as a wrong type, unlike in ParseJoin: {"x":null} is refused while {} gives 0,
  // 0. The three number kinds are tried because the JSON library stores 3, 3.5 and very large
  // integers differently.
  auto number = [&](std::string_view key) -> std::optional<double> {
    const auto* m = o->if_contains(key);
    if (!m) return 0.0;  // a missing coordinate reads as 0, like an absent number field
    if (m->is_double()) return m->as_double();
    if (m->is_int64()) return static_cast<double>(m->as_int64());
    if (m->is_uint64()) return static_cast<double>(m->as_uint64());
    return std::nullopt;
  };
  MoveRequest r;
  auto x = number("x"), y = number("y");
  if (!x || !y) return std::nullopt;
  r.x = *x;
  r.y = *y;
  if (const auto* m = o->if_contains("muted")) {
    if (!m->is_bool()) return std::nullopt;
    r.muted = m->as_bool();
  }
  return r;
}

// Both layouts start with the tag byte and a muted byte. Absolute adds two 32-bit values (1 + 1 +
// 4 + 4 = 10), delta two 16-bit ones (1 + 1 + 2 + 2 = 6). A known tag with another length is
// refused, so the reads below stay within the frame.
std::optional<BinaryMove> ParseBinaryMove(std::string_view f) {
  if (f.size() < 2) return std::nullopt;
  BinaryMove m;
  m.muted = f[1] != 0;
  // Both sides are plain char, so the comparison holds whether char is signed or not.
  if (f[0] == FrameByte(Frame::MoveAbsolute) && f.size() == 10) {
    m.absolute = true;
    m.x = getI32(f, 2);
    m.y = getI32(f, 6);
    return m;
  }
  if (f[0] == FrameByte(Frame::MoveDelta) && f.size() == 6) {
    m.x = getI16(f, 2);
    m.y = getI16(f, 4);
    return m;
  }
  return std::nullopt;
}

// A member that is an empty string comes back as "", distinct from nullopt. Each call parses the
// whole text again.
std::optional<std::string> StringMember(std::string_view text, std::string_view key) {
  auto o = parseObject(text);
  if (!o) return std::nullopt;
  const auto* member = o->if_contains(key);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

}  // namespace velmora::hub::wire
