// The handler's core: construction, the route table, the two guards, sessions and their
// cookie, and the login, logout and session endpoints.
#include "admin/handler.h"

#include <openssl/rand.h>

#include <utility>

#include "base/ascii.h"
#include "base/json_writer.h"
#include "http/router.h"
#include "http/client_address.h"
#include "hub/grants.h"
#include "hub/hub.h"

namespace velmora::admin {

namespace {

constexpr std::string_view kBadRequest = "リクエスト形式が不正です";
constexpr std::string_view kLoginDisabled = "server.admin_password が未設定のため管理画面は無効です";

bool opensslRandom(unsigned char* buf, std::size_t len) {
  return RAND_bytes(buf, static_cast<int>(len)) == 1;
}

std::string hex(const unsigned char* data, std::size_t len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

}  // namespace

Handler::Handler(std::string configPath, config::Config* config, hub::Hub* hub, turn::Provider* provider,
                 activity::Logger* logger, accounts::Store* store, accounts::ImportJobs* imports,
                 HandlerOptions options)
    : configPath_(std::move(configPath)),
      cfg_(config),
      roomHub_(hub),
      turnProvider_(provider),
      roomLogger_(logger),
      userStore_(store),
      importJobs_(imports),
      startedAt_(options.wallNow ? options.wallNow() : std::chrono::system_clock::now()),
      startedSteady_(options.now ? options.now() : std::chrono::steady_clock::now()),
      options_(std::move(options)) {}

std::unique_ptr<Handler> NewHandler(std::string configPath, config::Config* config, hub::Hub* hub,
                                    turn::Provider* provider, activity::Logger* logger, accounts::Store* store,
                                    accounts::ImportJobs* imports, HandlerOptions options) {
  return std::make_unique<Handler>(std::move(configPath), config, hub, provider, logger, store, imports,
                                   std::move(options));
}

std::chrono::steady_clock::time_point Handler::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void Handler::RegisterRoutes(http::Router& r) {
  // Every guard is a check on the request header, which the router runs before any body is
  // read: a request that fails one costs no more than its header. Routes that may wait for
  // the disk, the account database or the ICE provider are blocking, so that they run on
  // the server's blocking pool.
  auto bind = [this](void (Handler::*endpoint)(http::Request&, http::Response&)) -> http::Handler {
    return [this, endpoint](http::Request& req, http::Response& resp) { (this->*endpoint)(req, resp); };
  };
  r.Handle("GET /api/admin/session", bind(&Handler::handleSessionInfo));
  r.Handle("POST /api/admin/login", bind(&Handler::handleLogin),
           {.body = kJSONBody, .checks = {requireCSRF(), loginGate()}});
  // Logout reads no body, and one that comes along does not keep it from answering.
  r.Handle("POST /api/admin/logout", bind(&Handler::handleLogout),
           {.body = {.bytes = 0, .cut = true}, .checks = {requireCSRF()}});
  r.Handle("GET /api/admin/status", bind(&Handler::handleStatus), reading(true));
  // The screens send "{}" with every change; the test reads nothing of it.
  r.Handle("POST /api/admin/turn-test", bind(&Handler::handleTurnTest), changing(true, {.bytes = 0, .cut = true}));
  r.Handle("POST /api/admin/users/mute", bind(&Handler::handleMute), changing(false));
  r.Handle("POST /api/admin/users/kick", bind(&Handler::handleKick), changing(false));
  r.Handle("POST /api/admin/announce", bind(&Handler::handleAnnounce), changing(false));
  // The login-screen and room-switch settings and the login art come with the screen
  // editor; until then their paths answer as unknown ones.
  r.Handle("POST /api/admin/settings/capacity", bind(&Handler::setCapacity), changing(true));
  r.Handle("POST /api/admin/settings/auth-mode", bind(&Handler::handleUpdateAuthMode), changing(true));
  r.Handle("POST /api/admin/settings/room-password", bind(&Handler::handleUpdateRoomPassword), changing(true));
  // The current password it asks for is limited like the login's.
  http::RouteOptions adminPasswordRoute = changing(true);
  adminPasswordRoute.checks.push_back(passwordAttemptGate());
  r.Handle("POST /api/admin/settings/admin-password", bind(&Handler::handleUpdateAdminPassword),
           std::move(adminPasswordRoute));
  registerAccountRoutes(r);
  // The map editor's routes come with it; until then their paths answer as unknown ones.
  registerLogRoutes(r);
}

http::RouteOptions Handler::reading(bool blocking) { return {.checks = {requireAuth()}, .blocking = blocking}; }

http::RouteOptions Handler::changing(bool blocking, http::BodyLimit body) {
  return {.body = body, .checks = {requireCSRF(), requireAuth()}, .blocking = blocking};
}

// --- guards ----------------------------------------------------------------------------

http::Check Handler::requireCSRF() {
  return [](const http::Request& req, http::Response& resp) {
    // Exactly "1": a cross-site form or image request cannot set a custom header at all.
    if (req.headers.Get(kCSRFHeader) != "1") {
      writeError(resp, 403, "不正なリクエストヘッダーです");
      return false;
    }
    return true;
  };
}

http::Check Handler::requireAuth() {
  return [this](const http::Request& req, http::Response& resp) {
    if (adminPassword().empty()) {
      writeError(resp, 403, "管理画面は無効化されています");
      return false;
    }
    if (!hasValidSession(req)) {
      writeError(resp, 401, "管理者ログインが必要です");
      return false;
    }
    return true;
  };
}

http::Check Handler::loginGate() {
  return [this, attempts = passwordAttemptGate()](const http::Request& req, http::Response& resp) {
    if (adminPassword().empty()) {
      writeError(resp, 403, kLoginDisabled);
      return false;
    }
    return attempts(req, resp);
  };
}

http::Check Handler::passwordAttemptGate() {
  return [this](const http::Request& req, http::Response& resp) {
    // A blocked address is turned away before its body is read.
    if (limiter_.IsBlocked(clientIP(req), now())) {
      writeError(resp, 429, "試行回数が上限に達しました。60秒後に再試行してください");
      return false;
    }
    return true;
  };
}

void Handler::recordWrongPassword(const http::Request& req) { limiter_.RecordFailure(clientIP(req), now()); }

// --- sessions --------------------------------------------------------------------------

std::string Handler::adminPassword() {
  if (cfg_ == nullptr) return {};
  MutexLock lock(liveMu_);
  return cfg_->Server.AdminPassword;
}

std::optional<config::LoginScreen> Handler::LoginScreen() {
  if (cfg_ == nullptr) return std::nullopt;
  MutexLock lock(liveMu_);
  return cfg_->LoginScreen;
}

std::optional<config::RoomSwitchScreen> Handler::RoomSwitchScreen() {
  if (cfg_ == nullptr) return std::nullopt;
  MutexLock lock(liveMu_);
  return cfg_->RoomSwitchScreen;
}

Result<std::string> Handler::issueSession() {
  unsigned char bytes[32];
  const bool drawn = options_.random ? options_.random(bytes, sizeof bytes) : opensslRandom(bytes, sizeof bytes);
  if (!drawn) return Fail("random source failed");
  std::string token = hex(bytes, sizeof bytes);
  const auto t = now();
  MutexLock lock(sessMu_);
  std::erase_if(sessions_, [t](const auto& s) { return s.second < t; });
  sessions_[token] = t + kSessionLifetime;
  return token;
}

bool Handler::hasValidSession(const http::Request& req) {
  const std::optional<std::string> token = req.Cookie(kSessionCookie);
  if (!token || token->empty()) return false;
  const auto t = now();
  MutexLock lock(sessMu_);
  auto it = sessions_.find(*token);
  if (it == sessions_.end()) return false;
  if (t > it->second) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

bool Handler::IsAdmin(const http::Request& req) { return hasValidSession(req); }

std::size_t Handler::SessionCount() {
  MutexLock lock(sessMu_);
  return sessions_.size();
}

void Handler::endSession(std::string_view token) {
  MutexLock lock(sessMu_);
  auto it = sessions_.find(std::string(token));
  if (it != sessions_.end()) sessions_.erase(it);
}

void Handler::clearSessions() {
  MutexLock lock(sessMu_);
  sessions_.clear();
}

namespace {
// Over TLS, or behind a proxy that says so; the header counts whatever
// trust_proxy_headers says, since a Secure flag can only make the cookie stricter.
bool secureRequest(const http::Request& req) {
  return req.tls || ascii::EqualFold(req.headers.Get("X-Forwarded-Proto"), "https");
}

std::string cookieLine(std::string_view value, int maxAge, bool secure) {
  std::string c = std::string(kSessionCookie) + "=" + std::string(value) + "; Path=" + std::string(kSessionCookiePath) +
                  "; Max-Age=" + std::to_string(maxAge) + "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Strict";
  return c;
}
}  // namespace

void Handler::setSessionCookie(http::Response& resp, const http::Request& req, std::string_view token) const {
  resp.headers.Add("Set-Cookie", cookieLine(token, static_cast<int>(kSessionLifetime.count()), secureRequest(req)));
}

void Handler::clearSessionCookie(http::Response& resp, const http::Request& req) const {
  resp.headers.Add("Set-Cookie", cookieLine("", 0, secureRequest(req)));
}

std::string Handler::clientIP(const http::Request& req) const {
  // The proxy settings are fixed for the life of the process: read without a lock.
  return http::ExtractClientIP(req, cfg_);
}

// --- endpoints -------------------------------------------------------------------------

void Handler::handleSessionInfo(http::Request& req, http::Response& resp) {
  const bool enabled = !adminPassword().empty();
  const bool authenticated = enabled && hasValidSession(req);
  writeJSON(resp, 200, JsonMap().Set("authenticated", authenticated).Set("enabled", enabled));
}

// After loginGate, which refused a disabled API and a blocked address before the body.
void Handler::handleLogin(http::Request& req, http::Response& resp) {
  const std::string expected = adminPassword();
  if (expected.empty()) {
    writeError(resp, 403, kLoginDisabled);
    return;
  }
  std::string password;
  if (!decodeJSON(req, Fields().Text("password", password))) {
    writeError(resp, 400, kBadRequest);
    return;
  }
  if (!hub::CheckPassword(expected, password)) {
    recordWrongPassword(req);
    writeError(resp, 401, "管理者パスワードが違います");
    return;
  }
  auto token = issueSession();
  if (!token) {
    writeError(resp, 500, "セッション発行に失敗しました");
    return;
  }
  setSessionCookie(resp, req, *token);
  writeJSON(resp, 200, JsonMap().Set("ok", true));
}

void Handler::handleLogout(http::Request& req, http::Response& resp) {
  if (auto token = req.Cookie(kSessionCookie); token && !token->empty()) endSession(*token);
  clearSessionCookie(resp, req);
  writeJSON(resp, 200, JsonMap().Set("ok", true));
}

// --- settings --------------------------------------------------------------------------

config::Config Handler::liveCopy() {
  if (cfg_ == nullptr) return config::Default();
  MutexLock lock(liveMu_);
  return *cfg_;
}

Status Handler::commitConfigLocked(const std::function<void(config::Config&)>& change) {
  if (!configPath_.empty()) {
    config::Config next = liveCopy();
    change(next);
    // The file must give back what is live, or the next start would run with something
    // else: the YAML writer replaces a few code points (noncharacters such as U+FFFF).
    if (auto valid = next.Validate(); !valid) return valid;
    auto text = config::Marshal(next);
    if (!text) return std::unexpected(text.error());
    if (auto back = config::Parse(*text); !back || !(*back == next)) {
      return Fail("marshal config yaml: a value would not read back unchanged");
    }
    if (auto saved = config::Save(configPath_, next); !saved) return saved;
  }
  if (cfg_ == nullptr) return Ok();
  MutexLock lock(liveMu_);
  change(*cfg_);
  return Ok();
}

}  // namespace velmora::admin
