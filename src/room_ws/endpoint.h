#pragma once
// The room's WebSocket endpoint: the checks before the upgrade of /ws, then the join
// handshake of each connection and, once joined, its reader and writer. Reaches the room
// only through the hub's public operations.
#include <string>

#include "config/config.h"
#include "http/message.h"

namespace velmora::hub {
class Hub;
}

namespace velmora::room_ws {

class WorkerPools;

class Endpoint {
 public:
  // `config` may be null (defaults); all three must outlive the endpoint's connections,
  // which the hub's Close ends.
  Endpoint(hub::Hub& hub, const config::Config* config, WorkerPools& pools)
      : hub_(hub), cfg_(config), pools_(pools) {}

  // The /ws route: checks before the upgrade, then takes the connection over.
  void ServeWS(http::Request& req, http::Response& resp);
  // The browser identity of the request's cookie; with `responseHeaders` a new identity
  // is issued (Set-Cookie added) when the request has no valid one.
  std::string BrowserSession(http::Headers* responseHeaders, const http::Request& req) const;

  hub::Hub& Room() const { return hub_; }

 private:
  hub::Hub& hub_;
  const config::Config* cfg_;
  WorkerPools& pools_;
};

}  // namespace velmora::room_ws
