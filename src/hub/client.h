#pragma once
// One joined participant and the public record others see of it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hub/media_port.h"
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

// A receiver's motion bases, one per peer, indexed by the peer's motion index: a flat
// array, because the motion task looks up every pair of a map ten times a second.
class MotionBases {
 public:
  const MotionBase* find(std::uint32_t index) const {
    return index < known_.size() && known_[index] ? &bases_[index] : nullptr;
  }
  MotionBase* find(std::uint32_t index) { return index < known_.size() && known_[index] ? &bases_[index] : nullptr; }
  void set(std::uint32_t index, MotionBase base) {
    if (index >= bases_.size()) {
      bases_.resize(index + 1);
      known_.resize(index + 1, false);
    }
    bases_[index] = base;
    known_[index] = true;
  }
  void erase(std::uint32_t index) {
    if (index < known_.size()) known_[index] = false;
  }

 private:
  std::vector<MotionBase> bases_;
  std::vector<bool> known_;
};

// A fixed-window message counter on the monotonic clock (a wall clock that steps back
// would hold a window open for ever).
struct MessageWindow {
  std::chrono::steady_clock::time_point start{};
  bool used_once = false;
  int used = 0;
  bool allow(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds interval, int limit);
};

// A listener of a speaker: its track in the listener's media connection.
struct Sink {
  std::weak_ptr<Client> listener;
  std::shared_ptr<AudioSink> track;
};

// Fields are guarded by the hub lock unless noted.
struct Client {
  Hub* hub = nullptr;
  bool batch = false;                     // fixed at join
  std::optional<MotionBase> inputBase;    // reader task only
  std::uint64_t version = 0;              // accepted moves since join
  std::uint64_t voiceOrder = 0;
  std::uint32_t motionIndex = 0;          // fixed at join; reused after the client leaves
  MotionBases seen;                       // by peer motion index
  std::vector<const Client*> near;        // at most 32
  std::vector<turn::ICEServer> ice;
  std::string mapID;
  std::string assetToken;                 // browser identity of the connection
  std::string imageToken;
  // TURN user names handed to this client, each with the time after which it has expired
  // for good and no longer needs revoking.
  std::unordered_map<std::string, std::chrono::system_clock::time_point> turnGrants;
  std::shared_ptr<Outbox> send;
  User user;
  std::string voiceIssue;
  std::shared_ptr<MediaPeer> media;                     // none while voice is off
  std::unordered_map<const Client*, Sink> sinks;        // who listens to this speaker
  std::string loginID;
  std::string ip;
  std::chrono::system_clock::time_point joinedAt;

  // Throttle of JSON move broadcasts; guarded by moveMu, never held with the hub lock.
  std::mutex moveMu;
  std::optional<std::chrono::steady_clock::time_point> lastMoveSent;  // none before the first
  bool movePending = false;
  std::shared_ptr<Cancelable> flushMoveTask;

  // Records the TURN user names of a list just delivered to this client, after dropping
  // those that have expired. The caller holds the hub lock (or the client is not yet
  // registered).
  void rememberTURN(const std::vector<turn::ICEServer>& servers);
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace velmora::hub
