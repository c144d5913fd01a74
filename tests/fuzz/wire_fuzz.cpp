// What browsers send over the room's WebSocket: the join message, JSON messages read for
// their type, moves and string members, and the binary move frames. Every parser must
// refuse garbage without harm, agree with the others on the same text, and read back what
// the server itself would write.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_writer.h"
#include "hub/wire.h"

#include "fuzz_check.h"

namespace {

using namespace velmora;
using namespace velmora::hub;

std::string writeJoin(const wire::JoinMessage& m) {
  JsonWriter w;
  w.BeginObject()
      .Field("type", m.type)
      .Field("grant", m.grant)
      .Field("avatar", m.avatar)
      .Field("name", m.name)
      .Field("login_id", m.loginID)
      .Field("password", m.password)
      .Field("new_password", m.newPassword)
      .Field("resume_id", m.resumeID)
      .Field("muted", m.muted)
      .EndObject();
  return w.Take();
}

void checkJoin(std::string_view text) {
  auto m = wire::ParseJoin(text);
  auto type = wire::MessageType(text);
  FUZZ_CHECK(type == wire::StringMember(text, "type"));
  if (!m) return;
  // A join is an object, so its type (if a string) is the message's type.
  if (type) FUZZ_CHECK(m->type == *type);
  // The fields were valid UTF-8 JSON strings, so writing them gives the same message back.
  auto again = wire::ParseJoin(writeJoin(*m));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->type == m->type && again->grant == m->grant && again->avatar == m->avatar &&
        again->name == m->name && again->loginID == m->loginID && again->password == m->password &&
        again->newPassword == m->newPassword && again->resumeID == m->resumeID && again->muted == m->muted);
}

void checkMove(std::string_view text) {
  auto m = wire::ParseMove(text);
  if (!m) return;
  // Something parsed as a move is a JSON object, hence has a (maybe absent) type.
  (void)wire::MessageType(text);
  if (!std::isfinite(m->x) || !std::isfinite(m->y)) return;  // the hub drops those
  JsonWriter w;
  w.BeginObject().Field("type", "move").Field("x", m->x).Field("y", m->y).Field("muted", m->muted).EndObject();
  auto again = wire::ParseMove(w.Take());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->x == m->x && again->y == m->y && again->muted == m->muted);
}

std::uint32_t readBE(std::string_view s, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

void checkBinaryMove(std::string_view frame) {
  auto m = wire::ParseBinaryMove(frame);
  if (!m) return;
  FUZZ_CHECK(frame.size() >= 2);
  FUZZ_CHECK(m->muted == (frame[1] != 0));
  if (m->absolute) {
    FUZZ_CHECK(frame.size() == 10 && frame[0] == wire::FrameByte(wire::Frame::MoveAbsolute));
    FUZZ_CHECK(static_cast<std::uint32_t>(m->x) == readBE(frame, 2, 4));
    FUZZ_CHECK(static_cast<std::uint32_t>(m->y) == readBE(frame, 6, 4));
  } else {
    FUZZ_CHECK(frame.size() == 6 && frame[0] == wire::FrameByte(wire::Frame::MoveDelta));
    FUZZ_CHECK(m->x >= -32768 && m->x <= 32767 && m->y >= -32768 && m->y <= 32767);
    FUZZ_CHECK(static_cast<std::uint16_t>(m->x) == readBE(frame, 2, 2));
    FUZZ_CHECK(static_cast<std::uint16_t>(m->y) == readBE(frame, 4, 2));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkJoin(text);
  checkMove(text);
  checkBinaryMove(text);
  // Keys other than "type": the first line names the key, the rest is the message.
  if (auto nl = text.find('\n'); nl != std::string_view::npos) {
    const std::string_view key = text.substr(0, nl), body = text.substr(nl + 1);
    auto v = wire::StringMember(body, key);
    auto m = wire::ParseJoin(body);
    if (v && m) {
      // Both readers see the same member of the same object.
      const std::pair<std::string_view, const std::string*> fields[] = {
          {"type", &m->type}, {"grant", &m->grant}, {"avatar", &m->avatar}, {"name", &m->name},
          {"login_id", &m->loginID}, {"password", &m->password}, {"new_password", &m->newPassword},
          {"resume_id", &m->resumeID}};
      for (const auto& [name, field] : fields)
        if (name == key) FUZZ_CHECK(*field == *v);
    }
  }
  return 0;
}
