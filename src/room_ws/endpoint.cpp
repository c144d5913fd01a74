// The checks before the upgrade of /ws: the page's origin, the caps on requests in
// progress, the room still open; then the connection is taken over for its handshake.
#include "room_ws/endpoint.h"

#include "http/client_address.h"
#include "http/connection.h"
#include "hub/hub.h"
#include "hub/origin.h"
#include "room_ws/join_handshake.h"

namespace velmora::room_ws {

void Endpoint::ServeWS(http::Request& req, http::Response& resp) {
  const std::vector<std::string> noOrigins;
  const auto& allowed = cfg_ ? cfg_->Server.AllowedOrigins : noOrigins;
  if (!hub::CheckOrigin(req.headers.Get("Origin"), req.headers.Get("Host"), req.tls, allowed)) {
    http::WriteError(resp, 403, "forbidden origin");
    return;
  }
  JoinParams p;
  p.ip = http::ExtractClientIP(req, cfg_);
  p.queued = req.Query("wait") == "1";
  p.reservation = hub_.ReserveAdmission(p.ip, p.queued);
  if (!p.reservation) {
    http::WriteError(resp, 429, "too many pending connections");
    return;
  }
  p.closeHook = std::make_shared<CloseHook>();
  p.work = hub_.BeginWork(hub::WorkKind::connection, [hook = p.closeHook] { hook->Close(); });
  if (!p.work) {
    http::WriteError(resp, 503, "shutting down");
    return;
  }
  p.accountJoin = hub_.Entry().mode == "account" && req.HasQuery("map");
  p.list = req.HasQuery("list");
  p.changePassword = req.Query("action") == "change-password";
  p.hasMap = req.HasQuery("map");
  p.mapID = req.Query("map");
  p.batch = req.Query("batch") == "1";
  http::Headers cookieHeaders;
  p.browser = BrowserSession(&cookieHeaders, req);
  for (auto v : cookieHeaders.Values("Set-Cookie")) p.setCookies.emplace_back(v);

  // If the connection is never handed over, the reservation and the lease go with the
  // answer.
  auto pending = std::make_shared<JoinParams>(std::move(p));
  resp.takeover = [this, pending](std::unique_ptr<http::Connection> taken) {
    StartJoinHandshake(hub_, pools_, std::move(taken), std::move(*pending));
  };
}

}  // namespace velmora::room_ws
