#pragma once
// The administration API: one handler per process behind /api/admin/. Access rests on
// three rules: the API exists only while server.admin_password is set; a password login
// issues a random session token in an HTTP-only cookie; and every state-changing request
// carries the header "X-Velmora-Admin: 1", which a cross-site form or image cannot add.
//
// Locks, outermost first: mapMu_, cfgMu_, liveMu_. cfgMu_ serialises every settings
// change together with its file write and hub call; liveMu_ guards the changeable fields
// of the live record for the moment of a read or of applying a written change, so that
// readers on the I/O threads (the password check of every request, the screen records of
// /api/config) never wait for a disk. sessMu_ guards the sessions alone and is never held
// with another lock. Hub, account store and logger calls may happen under mapMu_ or cfgMu_,
// never under liveMu_ or sessMu_.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "http/message.h"
#include "http/router.h"
#include "hub/join_rate_limiter.h"

namespace velmora {
class JsonWriter;
}
namespace velmora::hub {
class Hub;
}
namespace velmora::turn {
class Provider;
}
namespace velmora::activity {
class Logger;
}
namespace velmora::accounts {
class Store;
class ImportJobs;
}

namespace velmora::admin {

inline constexpr std::string_view kSessionCookie = "velmora_admin_session";
inline constexpr std::string_view kSessionCookiePath = "/api/admin";
inline constexpr std::chrono::seconds kSessionLifetime{12 * 60 * 60};
// Request bodies are read up to this many bytes; a JSON value must end within them.
inline constexpr std::size_t kMaxBodyBytes = 256 * 1024;
// What a route that takes a JSON body reads of it: the first kMaxBodyBytes (the rest is
// never read, so that a longer body costs no more).
inline constexpr http::BodyLimit kJSONBody{.bytes = kMaxBodyBytes, .cut = true};
// The release text, kept with a line break as in a release file; trimmed when sent.
inline constexpr std::string_view kReleaseText = "2026-12-02.1\n";

// The request header that state-changing requests must carry, and its one accepted value.
inline constexpr std::string_view kCSRFHeader = "X-Velmora-Admin";

// Where a request body's members go. Keys match without regard to ASCII letter case;
// members with other keys are ignored. A null member leaves its field as it is (an
// optional field becomes empty); a member of another JSON type is an error. Members are
// applied in document order, so of repeated keys the last wins, and a wrong type in any
// of them fails the whole body.
class Fields {
 public:
  Fields& Text(std::string_view key, std::string& out);
  Fields& OptionalText(std::string_view key, std::optional<std::string>& out);
  Fields& Flag(std::string_view key, bool& out);
  Fields& OptionalFlag(std::string_view key, std::optional<bool>& out);
  // A whole number that fits 64 bits; 1.0 or 1e3 are refused as they are for any integer.
  Fields& Int(std::string_view key, std::int64_t& out);
  Fields& Number(std::string_view key, double& out);
  // A list of strings; null empties it.
  Fields& TextList(std::string_view key, std::vector<std::string>& out);
  // Any JSON value, for members whose reading belongs to the endpoint.
  Fields& Value(std::string_view key, boost::json::value& out);
  // The same, engaged whenever the key is present, also with null (a member whose mere
  // presence counts, such as the map list of an account).
  Fields& OptionalValue(std::string_view key, std::optional<boost::json::value>& out);

  struct Field {
    std::string key;
    std::function<bool(const boost::json::value&)> read;  // false: wrong type
  };
  const std::vector<Field>& list() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Decodes exactly one JSON value from the first kMaxBodyBytes of the body into the fields:
// an object, or null (every field stays as it is). Data after the value is not read. The
// error (empty body, malformed JSON or UTF-8, a value cut off by the limit, a top-level
// value that is not an object, a member of the wrong type) is for the caller to word.
Status decodeJSON(const http::Request& req, const Fields& fields);

// A JSON object built as a key-value map: written with its keys sorted.
class JsonMap {
 public:
  JsonMap& Set(std::string_view key, std::string_view v);
  JsonMap& Set(std::string_view key, const char* v) { return Set(key, std::string_view(v)); }
  JsonMap& Set(std::string_view key, const std::string& v) { return Set(key, std::string_view(v)); }
  JsonMap& Set(std::string_view key, bool v);
  JsonMap& Set(std::string_view key, int v) { return Set(key, static_cast<std::int64_t>(v)); }
  JsonMap& Set(std::string_view key, std::int64_t v);
  JsonMap& SetNull(std::string_view key);
  // An already-encoded JSON value.
  JsonMap& SetRaw(std::string_view key, std::string json);
  void Write(JsonWriter& w) const;
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;  // sorted by key, unique
};

// Writes an encoded JSON value: Content-Type application/json; charset=utf-8,
// Cache-Control no-store (replacing any earlier value), the status, the value and a line
// feed.
void writeJSON(http::Response& resp, int status, std::string_view json);
void writeJSON(http::Response& resp, int status, const JsonMap& value);
// {"error": message, "ok": false} through writeJSON.
void writeError(http::Response& resp, int status, std::string_view message);
// A setting that could not be written: 500 with "what: cause", so that the screen shows
// why (a full disk, a read-only file system, a missing directory).
void writeSaveError(http::Response& resp, std::string_view what, const Error& cause);

// What tests replace: the clocks and the random source.
struct HandlerOptions {
  // Session expiry and the login limiter's windows; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  // started_at of the status; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> wallNow;
  // Fills the buffer with secure random bytes; false when the source fails. OpenSSL's
  // generator when empty.
  std::function<bool(unsigned char*, std::size_t)> random;
};

class Handler {
 public:
  // `config` is the process's one live record, shared with the hub and the HTTP front; it
  // and every other argument must outlive the handler. provider, logger and store may be
  // null; `imports` runs the CSV imports of `store` (null with it). An empty configPath
  // makes setting changes live only (no file is written).
  Handler(std::string configPath, config::Config* config, hub::Hub* hub, turn::Provider* provider,
          activity::Logger* logger, accounts::Store* store, accounts::ImportJobs* imports,
          HandlerOptions options = {});
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Adds the administration routes to the router, in the order of the route table.
  void RegisterRoutes(http::Router& router);

  // Whether the request carries a live admin session (whether or not an admin password is
  // still configured).
  bool IsAdmin(const http::Request& req) EXCLUDES(sessMu_);
  // The live screen records, for the public configuration routes.
  std::optional<config::LoginScreen> LoginScreen() EXCLUDES(liveMu_);
  std::optional<config::RoomSwitchScreen> RoomSwitchScreen() EXCLUDES(liveMu_);

  // Number of stored sessions, expired ones included until they are swept (diagnostics and
  // tests).
  std::size_t SessionCount() EXCLUDES(sessMu_);

 private:
  // --- guards: checks on the request header, which the router runs in the given order
  // before the body is read and the endpoint runs
  static http::Check requireCSRF();
  http::Check requireAuth();
  // The login's refusals that need no body: the API disabled, the address blocked.
  http::Check loginGate();
  // Guessing the admin password is limited per client address, wherever it is asked for
  // (the login and the current password of a change): five wrong ones within a minute
  // block the address for a minute. The check runs before the body is read.
  http::Check passwordAttemptGate();
  void recordWrongPassword(const http::Request& req);
  // The route options of the table: a reading route checks the session; a changing one the
  // request header and then the session, and reads a JSON body (or, given, another limit).
  http::RouteOptions reading(bool blocking);
  http::RouteOptions changing(bool blocking, http::BodyLimit body = kJSONBody);

  // --- sessions
  std::string adminPassword() EXCLUDES(liveMu_);
  Result<std::string> issueSession() EXCLUDES(sessMu_);
  bool hasValidSession(const http::Request& req) EXCLUDES(sessMu_);
  void endSession(std::string_view token) EXCLUDES(sessMu_);
  // Ends every session (admin password changed).
  void clearSessions() EXCLUDES(sessMu_);
  void setSessionCookie(http::Response& resp, const http::Request& req, std::string_view token) const;
  void clearSessionCookie(http::Response& resp, const http::Request& req) const;
  std::string clientIP(const http::Request& req) const;

  // --- settings: the one way a setting changes. With cfgMu_ held: applies `change` to a
  // copy of the live record and writes the copy (when configPath_ is set); only when the
  // write succeeded is the same change applied to the live record. On failure nothing
  // live has changed and the write's error is returned.
  Status commitConfigLocked(const std::function<void(config::Config&)>& change) REQUIRES(cfgMu_) EXCLUDES(liveMu_);
  // A copy of the live record (for reading several settings consistently).
  config::Config liveCopy() EXCLUDES(liveMu_);

  // --- session endpoints
  void handleSessionInfo(http::Request& req, http::Response& resp);
  void handleLogin(http::Request& req, http::Response& resp);
  void handleLogout(http::Request& req, http::Response& resp);
  // --- room status and live control
  void handleStatus(http::Request& req, http::Response& resp);
  void handleTurnTest(http::Request& req, http::Response& resp);
  void handleMute(http::Request& req, http::Response& resp);
  void handleKick(http::Request& req, http::Response& resp);
  void handleAnnounce(http::Request& req, http::Response& resp);
  void setCapacity(http::Request& req, http::Response& resp);
  // --- authentication settings
  void handleUpdateAuthMode(http::Request& req, http::Response& resp);
  void handleUpdateRoomPassword(http::Request& req, http::Response& resp);
  void handleUpdateAdminPassword(http::Request& req, http::Response& resp);

  // Routes of the account store and of the activity log, each in a file of its own
  // (accounts_routes.cpp, log_routes.cpp).
  void registerAccountRoutes(http::Router& router);
  void registerLogRoutes(http::Router& router);

  std::chrono::steady_clock::time_point now() const;

  Mutex mapMu_;
  const std::string configPath_;
  Mutex cfgMu_;
  Mutex liveMu_;
  config::Config* const cfg_;  // changeable fields: written under cfgMu_ and liveMu_ together
  hub::Hub* const roomHub_;
  turn::Provider* const turnProvider_;
  activity::Logger* const roomLogger_;
  accounts::Store* const userStore_;
  accounts::ImportJobs* const importJobs_;
  const std::chrono::system_clock::time_point startedAt_;
  const std::chrono::steady_clock::time_point startedSteady_;
  hub::JoinRateLimiter limiter_;  // failed logins per client address; its own lock
  Mutex sessMu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> sessions_ GUARDED_BY(sessMu_);
  HandlerOptions options_;
};

// Start-up builds the one handler of the process with this, also when no admin password
// is set (the routes then answer that the API is disabled).
std::unique_ptr<Handler> NewHandler(std::string configPath, config::Config* config, hub::Hub* hub,
                                    turn::Provider* provider, activity::Logger* logger, accounts::Store* store,
                                    accounts::ImportJobs* imports, HandlerOptions options = {});

}  // namespace velmora::admin
