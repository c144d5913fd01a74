#pragma once
// The one live room: connected participants, loaded maps, entry settings, the admission
// queue, the rate limiters and the motion task. All room state is guarded by one lock
// (`mu`); operations whose names end in "Locked" expect the caller to hold it. Messages to
// browsers are only ever queued (never written) while the lock is held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "config/map_spec.h"
#include "hub/client.h"
#include "hub/join_rate_limiter.h"
#include "hub/task_runner.h"
#include "turn/provider.h"

namespace velmora::http {
struct Request;
struct Response;
class Headers;
}  // namespace velmora::http

namespace velmora::hub {

using SysClock = std::chrono::system_clock;

// One map as listed to browsers and administrators.
struct RoomInfo {
  std::string id;
  std::string name;
  double width = 0;   // omitted when 0
  double height = 0;  // omitted when 0
  std::string preview;
  std::int64_t page = 0;
  void WriteJSON(JsonWriter& w) const;
};

// One joined participant as listed to administrators.
struct AdminUserInfo {
  bool muteLocked = false;
  std::string voiceIssue;
  std::string mapID;
  std::string id;
  std::string loginID;
  std::string name;
  double x = 0;  // rounded, halves away from zero
  double y = 0;
  std::string zone;
  bool muted = false;
  SysClock::time_point joinedAt;
  std::string ip;
  void WriteJSON(JsonWriter& w) const;
};

// An activity-log record produced by the hub (written by the logger once it exists).
struct LogEntry {
  std::string event;  // "join", "leave", "kick", "force_mute", "release_mute"
  int userCount = 0;
  std::string userID;
  std::string loginID;
  std::string name;
  std::int64_t staySeconds = -1;  // -1: not part of this entry
  std::string ip;
  std::string reason;
};

// What the hub needs of the activity log; may be absent.
class ActivityLogger {
 public:
  virtual ~ActivityLogger() = default;
  virtual void Record(const LogEntry& entry) = 0;
  virtual void CheckChat(const LogEntry& entry, std::string_view text) = 0;
};

// What the hub needs of the account store; may be absent.
class AccountStore {
 public:
  virtual ~AccountStore() = default;
  struct Authenticated {
    std::string loginID;
    std::string displayName;
    std::string revision;
    bool mustChangePassword = false;
  };
  // Errors carry the message shown to the browser where the join says so.
  virtual Result<Authenticated> Authenticate(std::string_view loginID, std::string_view password) = 0;
  virtual Status ChangePassword(std::string_view loginID, std::string_view oldPassword,
                                std::string_view newPassword) = 0;
  // nullopt inside the result: every map is allowed.
  virtual Result<std::optional<std::vector<std::string>>> AllowedMaps(std::string_view loginID) = 0;
  virtual bool CurrentCredential(std::string_view loginID, std::string_view revision) = 0;
};

struct HubOptions {
  ActivityLogger* logger = nullptr;
  AccountStore* userStore = nullptr;
  std::shared_ptr<TaskRunner> tasks;  // timers; required before the first join
  std::function<SysClock::time_point()> now;  // the hub clock; system clock when empty
};

// The admission queue's entry of one waiting browser.
struct WaitingBrowser {
  bool joining = false;
  std::string ip;
  std::string login;
  bool ready = false;            // raised once on admission
  bool finished = false;         // its place was given back
  std::function<void()> wake;    // called (under the hub lock) on admission and on close
};

// The text of DeleteEmptyRoom's error when the map has participants.
inline constexpr std::string_view kErrRoomOccupied = "room is occupied";

// RFC 3339 with fractional seconds in the server's zone (the administrators' list).
std::string FormatJoinedAt(std::chrono::system_clock::time_point t);

class GrantSigner;

class Hub {
 public:
  // `config` may be null (every default stays); `provider` may be null.
  Hub(const config::Config* config, turn::Provider* provider, HubOptions options = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Ends admission waits and the motion task, closes every connection, waits for the
  // join handlers and TURN revocations. A second call does nothing.
  void Close();
  bool Closed();

  int Capacity();
  void SetCapacity(int n);
  std::string GetAuthMode();
  void SetAuthMode(std::string_view mode);
  void SetRoomPassword(std::string_view password);
  std::chrono::nanoseconds IceRefreshInterval() const { return iceRefreshInterval_; }

  // --- HTTP entry points
  // The /ws endpoint: checks before the upgrade, then takes the connection over.
  void ServeWS(http::Request& req, http::Response& resp);
  // The browser identity of the request's cookie; with `responseHeaders` a new identity
  // is issued (Set-Cookie added) when the request has no valid one.
  std::string BrowserSession(http::Headers* responseHeaders, const http::Request& req);

  // --- Rooms
  std::optional<config::MapSpec> Room(std::string_view id);
  std::vector<RoomInfo> Rooms();
  void UpdateRoom(std::string_view id, const config::MapSpec* spec);
  Status DeleteEmptyRoom(std::string_view id, const std::function<Status()>& removeFromStorage);
  void SetHiddenRooms(const std::vector<std::string>& ids);
  bool AssetAllowed(std::string_view mapID, std::string_view token);
  void RecheckAccess(std::string_view login);

  // --- Moderation
  std::vector<AdminUserInfo> AdminListUsers();
  bool SetMuteLock(std::string_view userID, bool locked);
  int ForceMuteAll();
  bool KickUser(std::string_view userID);
  bool BroadcastAnnouncement(std::string_view text);

  // --- Speaker limits
  int SpeakerLimit();
  int PodiumLimit();
  void SetSpeakerLimit(int n, int podium);

  // Counts for diagnostics and tests.
  std::size_t ClientCount();

  // The hub clock.
  SysClock::time_point now() const { return now_ ? now_() : SysClock::now(); }

 private:
  friend class JoinSession;
  friend struct ClientSession;
  friend class HubTestPeer;

  // Everything below is guarded by mu unless noted.
  std::mutex mu;
  const config::Config* cfg_ = nullptr;
  turn::Provider* turnProvider_ = nullptr;
  ActivityLogger* logger_ = nullptr;
  AccountStore* userStore_ = nullptr;
  std::shared_ptr<TaskRunner> tasks_;
  std::function<SysClock::time_point()> now_;

  int capacity_ = 256;
  int speakerLimit_ = 4;
  int podiumLimit_ = 1;
  std::uint16_t nextSlot_ = 0;
  bool motionDirty_ = false;
  int motionTail_ = 0;
  std::uint64_t motionTick_ = 0;
  std::shared_ptr<Cancelable> motionTask_;
  int legacy_ = 0;
  std::uint64_t voiceOrder_ = 0;
  std::chrono::nanoseconds iceRefreshInterval_{0};
  std::chrono::nanoseconds joinTimeout_ = std::chrono::seconds(10);
  std::chrono::nanoseconds moveInterval_{66'666'666};
  std::string browserKey_;  // not guarded: fixed at construction
  std::unique_ptr<GrantSigner> signer_;

  std::string authMode_ = "shared";
  std::string roomPassword_;
  std::map<std::string, config::MapSpec> maps_;
  std::unordered_map<std::string, bool> mutedAccounts_;
  std::unordered_map<std::string, bool> hiddenRooms_;
  std::unordered_map<std::string, ClientPtr> clients_;
  std::unordered_map<std::string, ClientPtr> activeAccounts_;
  // The clients of each map and, among them, those with their microphone on: the hot
  // paths (moves, the motion task, speaker limits) work on one map without walking
  // everybody. Kept in step by registerClientLocked, forgetClientLocked and setMutedLocked.
  struct MapMembers {
    std::vector<Client*> clients;
    std::vector<Client*> speakers;
  };
  std::unordered_map<std::string, MapMembers> members_;
  // Slots in use (1..32767) and the motion indexes of joined clients (dense, reused).
  std::vector<bool> slotUsed_ = std::vector<bool>(32768, false);
  std::vector<std::uint32_t> freeMotionIndexes_;
  std::uint32_t motionIndexes_ = 0;
  bool closed_ = false;

  // Admission (request cap and queue).
  std::unordered_map<std::string, int> pending_;
  int pendingCount_ = 0;
  std::list<std::shared_ptr<WaitingBrowser>> waiting_;
  int active_ = 0;
  int joining_ = 0;
  std::unordered_map<std::string, int> byIP_;

  JoinRateLimiter limiter_;       // own lock
  JoinRateLimiter authAttempts_;  // own lock

  // Connections still in their handshake, closed by Close so that it need not wait for
  // their join timeout.
  std::unordered_map<const void*, std::function<void()>> handshakes_;

  // Work that may revoke TURN credentials at its end; Close waits for zero.
  std::mutex workersMu_;
  std::condition_variable workersDone_;
  int turnWorkers_ = 0;
  void addWorker();
  void doneWorker();

  // Bounded concurrent password checks.
  std::mutex passwordMu_;
  std::condition_variable passwordFree_;
  int passwordSlots_ = 4;

  // Admission
 public:
  // A place among the requests in progress; nullptr when refused. The returned release
  // may be called any number of times.
  std::function<void()> reserveAdmission(const std::string& ip, bool waits);
  std::shared_ptr<WaitingBrowser> enqueueWaiter(bool joining, const std::string& ip, const std::string& login,
                                                std::function<void()> wake);
  struct QueueState {
    bool closed = false;
    bool ready = false;
    int position = 0;  // 1-based while waiting
    bool full = false;
  };
  // Advances the queue and reports where the browser stands.
  QueueState queueState(const std::shared_ptr<WaitingBrowser>& w);
  // Gives the place back (once).
  void finishWaiter(const std::shared_ptr<WaitingBrowser>& w);
  // The final check before a client is added: {code, message}, empty code when it may join.
  std::pair<std::string, std::string> admissionErrorLocked(std::string_view mapID, std::string_view mode,
                                                           std::string_view password, std::string_view login);

 private:
  void advanceQueueLocked();
  void admitLocked(WaitingBrowser& w);
  std::vector<std::string> sharedClientIDsLocked() const;

  // --- helpers used by several parts
  // Queues a message; a full queue closes the connection (later, on its strand: the
  // client stays in the room until its reader ends) and drops the message.
  static void sendLocked(Client& c, std::string message);
  void broadcastLocked(const std::string& payload, std::string_view exceptID);
  void broadcastMapLocked(std::string_view mapID, const std::string& payload, std::string_view exceptID);
  const config::MapSpec* mapLocked(std::string_view id) const;
  bool registeredLocked(const Client& c) const;
  const std::vector<Client*>& mapClientsLocked(std::string_view mapID) const;
  // Adds a new client to the room: slot, motion index, the map's member lists, its login's
  // active entry, the legacy count, the voice order, the speaker limits, the motion task and
  // the motion bases both ways. The caller has filled in everything else.
  void registerClientLocked(const ClientPtr& c);
  // The one way to switch a microphone, so that the map's speaker list stays right.
  void setMutedLocked(Client& c, bool muted);

  // Movement
  friend struct Movement;
  void forgetClientLocked(Client& c);
  std::pair<double, double> pickSpawnLocked(const config::MapSpec* spec, std::string_view mapID);
  static std::string detectZone(const config::MapSpec* spec, double x, double y);
  void rememberPosition(Client& receiver, const Client& peer);
  void startMotionLocked();
  void motionTick();
  void flushMotionLocked(std::uint64_t tick);
  void updateNear(Client& receiver, const std::vector<Client*>& peers);

 public:
  // Used by the connection's reader task.
  void applyMove(const ClientPtr& c, bool muted, double x, double y);
  void handleMove(const ClientPtr& c, std::string_view message);
  void handleBinaryMove(const ClientPtr& c, std::string_view frame);
  void handleChat(const ClientPtr& c, std::string_view message);
  void handleReaction(const ClientPtr& c, std::string_view message);
  void updateAvatar(const ClientPtr& c, std::string_view message);
  void handleVoiceStatus(const ClientPtr& c, std::string_view message);
  void removeClient(const ClientPtr& c);

 private:
  void scheduleOrBroadcastMove(const ClientPtr& c, bool force);
  void flushPendingMove(const std::weak_ptr<Client>& c);
  void broadcastMove(const ClientPtr& c, bool all);
  static void stopTimer(Client& c);

  // Rooms
  std::vector<RoomInfo> roomsLocked(const std::optional<std::vector<std::string>>& allowed, bool participants);

  // Moderation
  void setMuteLockLocked(Client& c, bool locked);
  LogEntry dismissLocked(Client& c, std::string_view code, std::string_view message, std::string_view event);

  // Speaker limits. With `mover`, only that client's position changed since the limits
  // last held, which allows a shortcut for a muted mover.
  void enforceSpeakersLocked(std::string_view room, const Client* mover = nullptr);

  // TURN credentials handed out with a refused or ended join are withdrawn.
  void revokeTURN(const std::vector<turn::ICEServer>& servers);
  void revokeTURNUsers(const std::vector<std::string>& users);
};

// Text cleaning shared with the administration API.
std::optional<std::string> SanitizeNickname(std::string_view raw);
std::optional<std::string> SanitizeChatText(std::string_view raw);
bool validAvatar(std::string_view picture);

}  // namespace velmora::hub
