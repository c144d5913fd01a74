#pragma once
// The room's wire format in one place: every message the server sends to a browser, the
// parsers of what browsers send, and the binary frame bytes. Nothing else in the hub writes
// or reads the wire.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/client.h"

namespace velmora::config {
struct MapSpec;
}
namespace velmora::turn {
struct ICEServer;
}

namespace velmora::hub {

struct RoomInfo;

namespace wire {

// First byte of a binary frame.
enum class Frame : std::uint8_t {
  Motion = 0xD1,        // server -> batch browsers: positions of peers
  MoveDelta = 0xD2,     // browser -> server: offset from its last absolute move
  MoveAbsolute = 0xD3,  // browser -> server: absolute position
};
inline constexpr char FrameByte(Frame f) { return static_cast<char>(f); }

// Coordinates travel in 1/16 units, halves away from zero, clamped to 32 bits.
std::int32_t ToWireUnits(double v);

// --- Server messages (text)

std::string Error(std::string_view code, std::string_view message);
// "waiting" (with the 1-based position and whether the room is full) and "ready".
std::string QueueStatus(std::string_view type, int position, bool full);
std::string Maps(std::string_view grant, const std::vector<RoomInfo>& rooms);
std::string PasswordChanged();
std::string Welcome(const config::MapSpec* map, std::string_view imageToken, std::string_view userID,
                    const std::vector<const User*>& users, const std::vector<turn::ICEServer>& iceServers);
std::string Join(const User& u);
std::string Leave(std::string_view userID);
// A mover's state for others: "type", "id", "name", "x", "y", "zone", "muted".
std::string Move(const User& u);
// The refusal of a move through a wall, to the mover: its unchanged position, keys sorted.
std::string MoveCorrection(const User& u, bool muted);
// A microphone locked by an administrator, to the others: keys sorted, "muted" true.
std::string MuteBroadcast(const User& u);
// "type" followed by the whole participant record (moved by a map update, muted by a limit).
std::string MoveRecord(const User& u);
std::string ForceMute(bool locked, std::string_view message);
std::string Chat(std::string_view fromID, std::string_view name, std::string_view text);
// What those out of earshot see of a chat line.
std::string ChatActivity(std::string_view userID);
std::string Reaction(std::string_view userID, std::string_view reaction);
std::string Avatar(std::string_view userID, std::string_view avatar);
std::string MapUpdated(const config::MapSpec& map);
// A fresh ICE server list for a joined browser: "type", "iceServers".
std::string ICEServers(const std::vector<turn::ICEServer>& servers);

// A 0xD1 frame: a run of entries, each either a delta against the receiver's base for that
// peer (slot, dx, dy as 16-bit) or an absolute position (slot | 0x8000, x, y as 32-bit).
class MotionFrame {
 public:
  MotionFrame() : bytes_(1, FrameByte(Frame::Motion)) {}
  void Reserve(std::size_t entries) { bytes_.reserve(1 + 10 * entries); }
  void AddDelta(std::uint16_t slot, std::int16_t dx, std::int16_t dy);
  void AddAbsolute(std::uint16_t slot, std::int32_t x, std::int32_t y);
  bool Empty() const { return bytes_.size() == 1; }
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// --- Browser messages

// The first message of a connection; every member optional, wrong member types refuse it.
struct JoinMessage {
  std::string type, grant, avatar, name, loginID, password, newPassword, resumeID;
  bool muted = true;
};
std::optional<JoinMessage> ParseJoin(std::string_view text);

// The "type" of a JSON object message; nullopt for anything else.
std::optional<std::string> MessageType(std::string_view text);

// A JSON move: missing coordinates read as 0; wrong types refuse it.
struct MoveRequest {
  double x = 0;
  double y = 0;
  bool muted = false;
};
std::optional<MoveRequest> ParseMove(std::string_view text);

// A binary move: absolute (x, y in 1/16 units) or a delta against the last absolute one.
struct BinaryMove {
  bool absolute = false;
  bool muted = false;
  std::int32_t x = 0;  // absolute: position; delta: offset (16-bit range)
  std::int32_t y = 0;
};
std::optional<BinaryMove> ParseBinaryMove(std::string_view frame);

// The string member `key` of a JSON object message, if the message parses and has one.
std::optional<std::string> StringMember(std::string_view text, std::string_view key);

}  // namespace wire
}  // namespace velmora::hub
