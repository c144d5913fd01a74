#pragma once
// The one live room: connected participants, loaded maps, entry settings, the admission
// queue, the rate limiters and the motion task. All room state is guarded by one lock
// (`mu`); operations whose names end in "Locked" expect the caller to hold it. Messages to
// browsers are only ever queued (never written) while the lock is held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/held.h"
#include "base/mutex.h"
#include "config/config.h"
#include "config/map_spec.h"
#include "hub/admission_queue.h"
#include "hub/client.h"
#include "hub/join_rate_limiter.h"
#include "hub/password_gate.h"
#include "hub/task_runner.h"
#include "hub/work_registry.h"
#include "turn/provider.h"

namespace velmora::hub {

using SysClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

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

// An account's permitted maps: nullopt means every map.
using MapAccess = std::optional<std::vector<std::string>>;

// What the hub needs of the account store; may be absent. Every call may wait on the
// disk or on another writer: never call it with the hub lock held.
class AccountStore {
 public:
  virtual ~AccountStore() = default;
  struct Authenticated {
    std::string loginID;
    std::string displayName;
    std::string revision;
    bool mustChangePassword = false;
    // The stored hash the sign-in was checked against: a password change applies only
    // while it still stands.
    std::string passwordHash;
  };
  // One password comparison whatever the outcome; nullopt when the sign-in fails.
  virtual std::optional<Authenticated> Authenticate(std::string_view loginID, std::string_view password) = 0;
  // Errors carry the message shown to the browser.
  virtual Status ChangePassword(std::string_view next, const Authenticated& account) = 0;
  virtual Result<MapAccess> AllowedMaps(std::string_view loginID) = 0;
  virtual bool CurrentCredential(std::string_view loginID, std::string_view revision) = 0;
  // A count the store raises with every committed change, read without any lock: a join
  // that took it before its look-up and finds it unchanged under the hub lock knows that
  // no account was deleted, disabled or reset in between.
  virtual std::uint64_t Changes() = 0;
};

// What the account store said about a joining login, asked before the hub lock is taken.
struct AccountAccess {
  Result<MapAccess> maps = std::unexpected(Error("not asked"));
  bool currentCredential = false;
  std::uint64_t storeChanges = 0;  // the store's change count taken before the look-up
};

struct HubOptions {
  ActivityLogger* logger = nullptr;
  AccountStore* userStore = nullptr;
  std::shared_ptr<TaskRunner> tasks;  // timers; required before the first join
  // The wall clock (what is shown, logged or signed); the system clock when empty.
  std::function<SysClock::time_point()> now;
  // The clock of every interval, window and deadline; the steady clock when empty.
  std::function<SteadyClock::time_point()> monotonicNow;
  // Voice: makes the media peers; without it "sfu" messages are ignored.
  MediaFactory* media = nullptr;
  // The pause between attempts of a TURN revocation; the calling thread sleeps when empty.
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// Everything the join has established about a browser by the time it enters a map.
struct JoinRequest {
  std::string userID;
  std::string mapID;
  std::string mode;          // the authentication mode it signed in under
  std::string roomPassword;  // shared mode: the room password it signed in with
  std::string loginID;       // account mode
  std::string revision;      // account mode: the credential revision of its grant
  AccountAccess account;     // account mode: the store's answers for the login
  std::string name;
  std::string resumeID;      // the user id of the session it replaces, if it says so
  std::string avatar;
  bool muted = true;
  bool batch = false;
  std::string ip;
  std::string browser;       // the browser identity of the connection
  std::vector<turn::ICEServer> iceServers;
  std::shared_ptr<Outbox> send;
  std::optional<config::Point> at;  // a fixed position instead of a spawn point
};

// Why a join was refused: the error code and message the browser receives.
struct Refusal {
  std::string code;
  std::string message;
  // The account store changed after the join's look-up: look up again and retry.
  bool lookUpAgain = false;
  bool operator==(const Refusal&) const = default;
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

  // Ends admission waits and the motion task, stops every media peer, closes every
  // connection and waits, until `deadline`, for the work the room counts (connections,
  // media peers, ICE pushes, TURN revocations); returns what is still running then, which
  // it also logs. A later call only waits again.
  WorkRegistry::Outstanding Close(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu);
  // The same with a minute's patience (tests, the destructor).
  void Close() EXCLUDES(mu);
  bool Closed() EXCLUDES(mu);

  int Capacity() EXCLUDES(mu);
  void SetCapacity(int n) EXCLUDES(mu);
  std::string GetAuthMode() EXCLUDES(mu);
  void SetAuthMode(std::string_view mode) EXCLUDES(mu);
  void SetRoomPassword(std::string_view password) EXCLUDES(mu);
  std::chrono::nanoseconds IceRefreshInterval() const { return iceRefreshInterval_; }

  // A piece of work that Close must wait for; an empty lease once the hub is closed.
  // `onClose` (only posting or signalling) is called if the hub closes while it is held.
  WorkRegistry::Lease BeginWork(WorkKind kind, std::function<void()> onClose = {}) {
    return work_.TryBegin(kind, std::move(onClose));
  }
  const config::Config* Config() const { return cfg_; }

  // --- The join
  // Authentication settings as the join handshake reads them.
  struct EntrySettings {
    std::string mode;
    std::string roomPassword;
    int capacity = 0;
  };
  EntrySettings Entry() EXCLUDES(mu);
  const GrantSigner& Signer() const { return *signer_; }
  AccountStore* Accounts() const { return userStore_; }
  turn::Provider* ICEProvider() const { return turnProvider_; }
  std::chrono::nanoseconds JoinTimeout() const { return joinTimeout_.load(); }
  // The limiter of failed passwords and of joins per address, and the one of account
  // sign-ins per address (both take their own lock).
  JoinRateLimiter& JoinLimiter() { return limiter_; }
  JoinRateLimiter& AuthLimiter() { return authAttempts_; }
  // The places for password checks at once.
  PasswordGate& Passwords() { return passwords_; }

  // The one step that puts a browser into a map: the final checks, the replacement of the
  // login's earlier session, a slot and a spawn point, the registration, "welcome" to the
  // browser and "join" to the map, and the activity records.
  std::expected<ClientPtr, Refusal> Admit(JoinRequest request) EXCLUDES(mu);
  // The map-list step: the maps a browser may choose from (nullopt: every visible map).
  std::vector<RoomInfo> ParticipantRooms(const std::optional<std::vector<std::string>>& allowed) EXCLUDES(mu);

  // --- Admission
 private:
  // What the places below give back.
  void unreserveAdmission(std::string& ip) EXCLUDES(mu);
  void leaveQueue(std::shared_ptr<WaitingBrowser>& w) EXCLUDES(mu);

 public:
  // A place among the requests in progress, given back by its destructor (under the hub
  // lock, like it was taken); empty when refused.
  using AdmissionReservation = Held<Hub, std::string, &Hub::unreserveAdmission>;
  AdmissionReservation ReserveAdmission(const std::string& ip, bool waits) EXCLUDES(mu);

  // A browser's place in the admission queue (waiting, then admitted), given back by its
  // destructor; empty after reset.
  using QueuePlace = Held<Hub, std::shared_ptr<WaitingBrowser>, &Hub::leaveQueue>;
  // Queues a browser; `wake` is called (under the hub lock: it must only post or signal)
  // when it is admitted and when the hub closes.
  QueuePlace EnqueueWaiter(bool joining, const std::string& ip, const std::string& login, std::function<void()> wake)
      EXCLUDES(mu);
  struct QueueState {
    bool closed = false;
    bool ready = false;
    int position = 0;  // 1-based while waiting
    bool full = false;
  };
  // Where the browser stands. The queue is advanced and its positions counted at most once
  // a second for all waiters together (and at once when a place is given back).
  QueueState QueueStatus(const QueuePlace& place) EXCLUDES(mu);
  // What the account store says about a login (its maps, whether `revision` is its
  // current credential), asked without the hub lock; on a blocking thread, not an I/O one.
  AccountAccess LookUpAccount(std::string_view login, std::string_view revision) EXCLUDES(mu);
  // The final check before a client is added; nullopt when it may join. In the account
  // mode `account` carries the store's answers, asked beforehand.
  std::optional<Refusal> AdmissionError(std::string_view mapID, std::string_view mode, std::string_view password,
                                        std::string_view login, const AccountAccess& account) EXCLUDES(mu);
  std::optional<Refusal> admissionErrorLocked(std::string_view mapID, std::string_view mode,
                                              std::string_view password, std::string_view login,
                                              const AccountAccess& account) REQUIRES(mu);

  // --- Rooms
  std::optional<config::MapSpec> Room(std::string_view id) EXCLUDES(mu);
  std::vector<RoomInfo> Rooms() EXCLUDES(mu);
  void UpdateRoom(std::string_view id, const config::MapSpec* spec) EXCLUDES(mu);
  Status DeleteEmptyRoom(std::string_view id, const std::function<Status()>& removeFromStorage) EXCLUDES(mu);
  void SetHiddenRooms(const std::vector<std::string>& ids) EXCLUDES(mu);
  bool AssetAllowed(std::string_view mapID, std::string_view token) EXCLUDES(mu);
  void RecheckAccess(std::string_view login) EXCLUDES(mu);

  // --- Moderation
  std::vector<AdminUserInfo> AdminListUsers() EXCLUDES(mu);
  bool SetMuteLock(std::string_view userID, bool locked) EXCLUDES(mu);
  int ForceMuteAll() EXCLUDES(mu);
  bool KickUser(std::string_view userID) EXCLUDES(mu);
  bool BroadcastAnnouncement(std::string_view text) EXCLUDES(mu);

  // --- Speaker limits
  int SpeakerLimit() EXCLUDES(mu);
  int PodiumLimit() EXCLUDES(mu);
  void SetSpeakerLimit(int n, int podium) EXCLUDES(mu);

  // --- What a joined client does (called by its connection's reader)
  void applyMove(const ClientPtr& c, bool muted, double x, double y) EXCLUDES(mu);
  void handleMove(const ClientPtr& c, std::string_view message) EXCLUDES(mu);
  void handleBinaryMove(const ClientPtr& c, std::string_view frame) EXCLUDES(mu);
  void handleChat(const ClientPtr& c, std::string_view message) EXCLUDES(mu);
  void handleReaction(const ClientPtr& c, std::string_view message) EXCLUDES(mu);
  void updateAvatar(const ClientPtr& c, std::string_view message) EXCLUDES(mu);
  void handleVoiceStatus(const ClientPtr& c, std::string_view message) EXCLUDES(mu);
  void removeClient(const ClientPtr& c) EXCLUDES(mu);

  // --- ICE servers and TURN credentials. The provider calls below block (outbound HTTP,
  // retries): run them on a blocking thread, never on an I/O thread; none holds the lock
  // while it calls the provider.
  // A fresh list for a joined client, sent as "ice_servers" and kept as its `ice`; what is
  // fetched for a client that has left meanwhile is revoked at once. `stop` ends the
  // provider's call (the client's writer has ended).
  void pushFreshICEServers(const ClientPtr& c, std::stop_token stop) EXCLUDES(mu);
  // Takes the client's TURN user names (it keeps none) and revokes each.
  void revokeClientTURN(Client& c) EXCLUDES(mu);
  // Revokes one user name where the provider can: up to three attempts of at most 5 s,
  // 1 s and then 2 s apart, so up to about 18 s; a warning when all three fail.
  void revokeTURN(const std::string& username) EXCLUDES(mu);
  // Each distinct non-empty user name of a list once, in list order: credentials fetched
  // for a join that failed or for a client that left meanwhile.
  void revokeServers(const std::vector<turn::ICEServer>& servers) EXCLUDES(mu);
  // How long a user name handed out now may still need revoking: the configured TTL (not
  // capped by the provider) plus a minute.
  std::chrono::seconds turnGrantLifetime() const;

  // Counts for diagnostics and tests.
  std::size_t ClientCount() EXCLUDES(mu);

  // The wall clock: what is shown, logged or signed.
  SysClock::time_point now() const { return now_ ? now_() : SysClock::now(); }
  // The clock of every interval, window and deadline.
  SteadyClock::time_point monotonicNow() const { return monotonicNow_ ? monotonicNow_() : SteadyClock::now(); }

 private:
  // White-box access for the hub's unit tests.
  friend class HubTestPeer;

  // Fixed at construction.
  const config::Config* cfg_ = nullptr;
  turn::Provider* turnProvider_ = nullptr;
  ActivityLogger* logger_ = nullptr;
  MediaFactory* mediaFactory_ = nullptr;
  AccountStore* userStore_ = nullptr;
  std::shared_ptr<TaskRunner> tasks_;
  std::function<SysClock::time_point()> now_;
  std::function<SteadyClock::time_point()> monotonicNow_;
  std::chrono::nanoseconds iceRefreshInterval_{0};
  std::string browserKey_;
  std::unique_ptr<GrantSigner> signer_;
  // Settings read without the hub lock (tests change them).
  std::atomic<std::chrono::nanoseconds> joinTimeout_{std::chrono::seconds(10)};
  std::atomic<std::chrono::nanoseconds> moveInterval_{std::chrono::nanoseconds(66'666'666)};

  Mutex mu;
  int capacity_ GUARDED_BY(mu) = 256;
  int speakerLimit_ GUARDED_BY(mu) = 4;
  int podiumLimit_ GUARDED_BY(mu) = 1;
  std::uint16_t nextSlot_ GUARDED_BY(mu) = 0;
  int slotsInUse_ GUARDED_BY(mu) = 0;
  bool motionDirty_ GUARDED_BY(mu) = false;
  int motionTail_ GUARDED_BY(mu) = 0;
  std::uint64_t motionTick_ GUARDED_BY(mu) = 0;
  std::shared_ptr<Cancelable> motionTask_ GUARDED_BY(mu);
  int legacy_ GUARDED_BY(mu) = 0;
  std::uint64_t voiceOrder_ GUARDED_BY(mu) = 0;

  std::string authMode_ GUARDED_BY(mu) = "shared";
  std::string roomPassword_ GUARDED_BY(mu);
  std::map<std::string, config::MapSpec> maps_ GUARDED_BY(mu);
  std::unordered_map<std::string, bool> mutedAccounts_ GUARDED_BY(mu);
  std::unordered_map<std::string, bool> hiddenRooms_ GUARDED_BY(mu);
  std::unordered_map<std::string, ClientPtr> clients_ GUARDED_BY(mu);
  std::unordered_map<std::string, ClientPtr> activeAccounts_ GUARDED_BY(mu);
  // The clients of each map and, among them, those with their microphone on: the hot
  // paths (moves, the motion task, speaker limits) work on one map without walking
  // everybody. Kept in step by registerClientLocked, forgetClientLocked and setMutedLocked.
  struct MapMembers {
    std::vector<Client*> clients;
    std::vector<Client*> speakers;
  };
  std::unordered_map<std::string, MapMembers> members_ GUARDED_BY(mu);
  // Slots in use (1..kMaxSlot) and the motion indexes of joined clients (dense, reused).
  static constexpr int kMaxSlot = 32767;
  std::vector<bool> slotUsed_ GUARDED_BY(mu) = std::vector<bool>(kMaxSlot + 1, false);
  std::vector<std::uint32_t> freeMotionIndexes_ GUARDED_BY(mu);
  std::uint32_t motionIndexes_ GUARDED_BY(mu) = 0;
  bool closed_ GUARDED_BY(mu) = false;

  AdmissionQueue admission_ GUARDED_BY(mu);

  JoinRateLimiter limiter_;       // own lock
  JoinRateLimiter authAttempts_;  // own lock
  PasswordGate passwords_;        // own lock

  // The work Close waits for.
  WorkRegistry work_;
  // When the queue is next advanced and its positions counted for everyone.
  SteadyClock::time_point queueRefreshDue_ GUARDED_BY(mu){};

  void advanceQueueLocked() REQUIRES(mu);
  void refreshQueueLocked() REQUIRES(mu);
  std::vector<std::string> sharedClientIDsLocked() const REQUIRES(mu);

  // --- helpers used by several parts
  // Queues a message; a full queue closes the connection (later, on its strand: the
  // client stays in the room until its reader ends) and drops the message.
  static void sendLocked(Client& c, std::string message);
  static void sendFrameLocked(Client& c, std::string frame);
  void broadcastLocked(const std::string& payload, std::string_view exceptID) REQUIRES(mu);
  void broadcastMapLocked(std::string_view mapID, const std::string& payload, std::string_view exceptID) REQUIRES(mu);
  const config::MapSpec* mapLocked(std::string_view id) const REQUIRES(mu);
  bool registeredLocked(const Client& c) const REQUIRES(mu);
  const std::vector<Client*>& mapClientsLocked(std::string_view mapID) const REQUIRES(mu);
  // Builds the client of a join whose checks have passed and adds it to the room: position
  // (the request's or a spawn point), zone, the account's mute lock, then
  // registerClientLocked. nullptr when every slot is taken.
  ClientPtr enterLocked(const JoinRequest& r) REQUIRES(mu);
  // Adds a new client to the room: slot, motion index, the map's member lists, its login's
  // active entry, the legacy count, the voice order, the speaker limits, the motion task and
  // the motion bases both ways. The caller has filled in everything else; false when every
  // slot is taken (nothing was changed).
  bool registerClientLocked(const ClientPtr& c) REQUIRES(mu);
  // The one way to switch a microphone, so that the map's speaker list stays right.
  void setMutedLocked(Client& c, bool muted) REQUIRES(mu);
  // --- Voice: what the media peers ask of the room (each takes the lock itself).
 public:
  // A browser's "sfu" message (already within its rate): starts, stops or feeds its peer.
  void HandleMedia(const ClientPtr& c, std::string_view message) EXCLUDES(mu);
  // Queues a notice of peer m for its browser, while c is registered and m is its peer.
  void MediaNotice(const ClientPtr& c, const MediaPeer* m, std::string message) EXCLUDES(mu);
  // The end of peer m: c no longer has it (if it still had), and listens to nobody.
  void MediaEnded(const ClientPtr& c, const MediaPeer* m) EXCLUDES(mu);
  // Every registered client that the listener may hear now.
  std::vector<ClientPtr> WantedSpeakers(const Client& listener) EXCLUDES(mu);
  // Enters or removes the listener's track among the speaker's sinks.
  void Subscribe(const ClientPtr& speaker, const ClientPtr& listener, std::shared_ptr<AudioSink> track) EXCLUDES(mu);
  void Unsubscribe(const ClientPtr& speaker, const Client& listener) EXCLUDES(mu);
  // The tracks one packet of speaker c (arriving on its peer m) goes to now: nothing unless
  // c is registered, m is its peer and c is not muted; then each registered listener that
  // may hear it. `out` is cleared first (its capacity is kept for the next packet).
  void CollectSinks(const Client& c, const MediaPeer* m, std::vector<std::shared_ptr<AudioSink>>& out) EXCLUDES(mu);
  // The speaker's audience for the quality tiers: listeners whose media connection is up
  // (0 when muted), and whether it stands on a stage (or its map is missing).
  std::pair<int, bool> NearbyAudience(const Client& c) EXCLUDES(mu);

 private:
  // Whether the server may relay src's voice to dst now: two clients, the speaker neither
  // muted nor locked, both on one loaded map, and the voice rule lets dst hear src. The
  // listener's own microphone and either side's media connection do not matter.
  bool relayAllowedLocked(const Client& src, const Client& dst) const REQUIRES(mu);

  // Movement
  void forgetClientLocked(Client& c) REQUIRES(mu);
  std::pair<double, double> pickSpawnLocked(const config::MapSpec* spec, std::string_view mapID) REQUIRES(mu);
  static std::string detectZone(const config::MapSpec* spec, double x, double y);
  void rememberPosition(Client& receiver, const Client& peer);
  void startMotionLocked() REQUIRES(mu);
  void motionTick() EXCLUDES(mu);
  void flushMotionLocked(std::uint64_t tick) REQUIRES(mu);
  void updateNear(Client& receiver, const std::vector<Client*>& peers);
  void scheduleOrBroadcastMove(const ClientPtr& c, bool force);
  void flushPendingMove(const std::weak_ptr<Client>& c);
  void broadcastMove(const ClientPtr& c, bool all) EXCLUDES(mu);
  static void stopTimer(Client& c);

  // Rooms
  std::vector<RoomInfo> roomsLocked(const std::optional<std::vector<std::string>>& allowed, bool participants)
      REQUIRES(mu);

  // Moderation
  // Sets the lock and tells the browser and its map; returns the activity record, written
  // by the caller once the lock is released.
  LogEntry setMuteLockLocked(Client& c, bool locked) REQUIRES(mu);
  // Activity records go to the logger outside the hub lock.
  void recordAll(const std::vector<LogEntry>& records) EXCLUDES(mu);
  LogEntry dismissLocked(Client& c, std::string_view code, std::string_view message, std::string_view event)
      REQUIRES(mu);

  // Speaker limits. With `mover`, only that client's position changed since the limits
  // last held, which allows a shortcut for a muted mover.
  void enforceSpeakersLocked(std::string_view room, const Client* mover = nullptr) REQUIRES(mu);

  // TURN: the pause between revocation attempts (injectable for tests).
  std::function<void(std::chrono::nanoseconds)> sleep_;
};

// Text cleaning shared with the administration API.
std::optional<std::string> SanitizeNickname(std::string_view raw);
std::optional<std::string> SanitizeChatText(std::string_view raw);
bool validAvatar(std::string_view picture);

}  // namespace velmora::hub
