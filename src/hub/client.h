#pragma once
// One joined participant and the public record others see of it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hub/outbox.h"
#include "hub/task_runner.h"
#include "turn/provider.h"

namespace velmora {
class JsonWriter;
}

namespace velmora::hub {

class Hub;

// The participant as shown to browsers.
struct User {
  std::uint16_t slot = 0;  // 1..32767; omitted when 0
  bool muteLocked = false;
  std::string avatar;  // base64 JPEG
  std::string id;
  std::string name;
  double x = 0;
  double y = 0;
  std::string zone;
  bool muted = true;

  // Writes the members (without braces) in the order "slot", "mute_locked", "avatar", "id",
  // "name", "x", "y", "zone", "muted", leaving out empty slot, lock and avatar.
  void WriteMembers(JsonWriter& w) const;
  void WriteJSON(JsonWriter& w) const;
};

// A position as last sent to (or received from) a batch client: version and 1/16 units.
struct MotionBase {
  std::uint64_t version = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// A fixed-window message counter.
struct MessageWindow {
  std::chrono::system_clock::time_point start{};
  bool used_once = false;
  int used = 0;
  bool allow(std::chrono::system_clock::time_point now, std::chrono::nanoseconds interval, int limit);
};

// Fields are guarded by the hub lock unless noted.
struct Client {
  Hub* hub = nullptr;
  bool batch = false;                     // fixed at join
  std::optional<MotionBase> inputBase;    // reader task only
  std::uint64_t version = 0;              // accepted moves since join
  std::uint64_t voiceOrder = 0;
  std::unordered_map<const Client*, MotionBase> seen;
  std::unordered_set<const Client*> near;
  std::vector<turn::ICEServer> ice;
  std::string mapID;
  std::string assetToken;                 // browser identity of the connection
  std::string imageToken;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> turnGrants;
  std::shared_ptr<Outbox> send;
  User user;
  std::string voiceIssue;
  std::string loginID;
  std::string ip;
  std::chrono::system_clock::time_point joinedAt;

  // Throttle of JSON move broadcasts; guarded by moveMu, never held with the hub lock.
  std::mutex moveMu;
  std::chrono::system_clock::time_point lastMoveSent{};
  bool movePending = false;
  std::shared_ptr<Cancelable> flushMoveTask;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace velmora::hub
