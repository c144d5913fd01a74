#pragma once
// The administration handler in-process: a live configuration written to a temporary file,
// a hub without connections, the handler with a clock and a random source the test
// controls, and the router it registered its routes on. Requests go through the router,
// and the work of blocking routes runs on the calling thread; with an account store, its
// CSV imports hash on two threads of their own.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "accounts/import_jobs.h"
#include "admin/handler.h"
#include "config/config.h"
#include "http/message.h"
#include "http/router.h"
#include "hub/hub.h"
#include "support/temp_dir.h"

namespace velmora::admin {

inline constexpr const char* kAdminPassword = "admin-secret-42";
inline constexpr const char* kRemote = "198.51.100.7:5000";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;

  boost::json::object json() const { return boost::json::parse(body).as_object(); }
  std::string error() const {
    auto o = json();
    auto* e = o.if_contains("error");
    return e && e->is_string() ? std::string(e->as_string()) : std::string("(no error) ") + body;
  }
  // "name=value" of the session cookie this answer sets (empty when none).
  std::string sessionCookie() const {
    for (auto v : headers.Values("Set-Cookie")) {
      std::string line(v);
      if (line.starts_with(std::string(kSessionCookie) + "=")) return line.substr(0, line.find(';'));
    }
    return {};
  }
};

struct EnvOptions {
  std::string adminPassword = kAdminPassword;
  bool writeFile = true;  // false: an empty configuration path (changes stay live only)
  turn::Provider* provider = nullptr;
  accounts::Store* store = nullptr;
  activity::Logger* logger = nullptr;
  std::function<void(config::Config&)> tweak;
};

class Env {
 public:
  explicit Env(EnvOptions o = {}) {
    cfg.Server.AdminPassword = o.adminPassword;
    cfg.Server.RoomPassword = "room-password-1";
    cfg.Map.Dir = dir / "maps";
    if (o.tweak) o.tweak(cfg);
    if (o.writeFile) {
      path = dir / "etc/config.yaml";
      dir.Write("etc/config.yaml", "");
      config::Config copy = cfg;
      auto saved = config::Save(path, copy);
      if (!saved) throw std::runtime_error(saved.error().message);
    }
    clock = std::chrono::steady_clock::now();
    room = std::make_unique<hub::Hub>(&cfg, o.provider);
    HandlerOptions ho;
    ho.now = [this] { return clock; };
    ho.random = [this](unsigned char* buf, std::size_t n) {
      if (randomFails) return false;
      for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(++counter * 37 + i);
      return true;
    };
    if (o.store) imports = std::make_unique<accounts::ImportJobs>(*o.store, 2);
    handler = NewHandler(path, &cfg, room.get(), o.provider, o.logger, o.store, imports.get(), std::move(ho));
    handler->RegisterRoutes(router);
  }
  ~Env() { room->Close(); }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const HeaderList& headers = {}, const std::string& remote = kRemote, bool tls = false) {
    http::Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    req.rawPath = req.path;
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    for (const auto& [k, v] : headers) req.headers.Add(k, v);
    req.body = body;
    req.remoteAddr = remote;
    req.tls = tls;
    http::Response resp;
    router.Serve(req, resp);
    http::RunBlocking(req, resp);
    return Reply{resp.status, resp.headers, std::get<std::string>(resp.body)};
  }
  // A state-changing request as the administration screens send it.
  Reply post(const std::string& target, const std::string& body, const std::string& cookie = "",
             HeaderList more = {}) {
    more.emplace_back("X-Velmora-Admin", "1");
    if (!cookie.empty()) more.emplace_back("Cookie", cookie);
    return call("POST", target, body, more);
  }
  Reply get(const std::string& target, const std::string& cookie = "") {
    HeaderList h;
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return call("GET", target, "", h);
  }
  // Logs in with the admin password; returns the cookie pair.
  std::string login(const std::string& password = kAdminPassword, const std::string& remote = kRemote) {
    Reply r = call("POST", "/api/admin/login", R"({"password":)" + boost::json::serialize(boost::json::value(password)) + "}",
                   {{"X-Velmora-Admin", "1"}}, remote);
    if (r.status != 200) throw std::runtime_error("login failed: " + r.body);
    return r.sessionCookie();
  }
  config::Config fileConfig() const {
    auto c = config::Load(path);
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
  }

  velmora::testing::TempDir dir;
  std::string path;
  config::Config cfg;
  std::chrono::steady_clock::time_point clock;
  bool randomFails = false;
  int counter = 0;
  std::unique_ptr<hub::Hub> room;
  std::unique_ptr<accounts::ImportJobs> imports;  // with a store; joined after the handler goes
  std::unique_ptr<Handler> handler;
  http::Router router;
};

}  // namespace velmora::admin
