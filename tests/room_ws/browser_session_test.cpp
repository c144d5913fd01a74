// The browser identity cookie of the room's endpoint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "http/message.h"
#include "hub/hub_test_peer.h"
#include "room_ws/endpoint.h"
#include "room_ws/worker_pools.h"

namespace velmora::hub {
namespace {

// The browser identity cookie takes X-Forwarded-Proto from the same trusted proxies only.
TEST(BrowserSessionCookie, SecureOnlyOverTLSOrFromATrustedProxy) {
  struct Case {
    std::string name;
    bool trust;
    std::string remote;
    bool tls;
    std::string proto;
    std::string cookie;
  };
  const std::vector<Case> cases = {
      {"plain", true, "127.0.0.1:1", false, "", "velmora_browser="},
      {"tls", false, "192.0.2.7:1", true, "", "__Host-velmora_browser="},
      {"trusted proxy says https", true, "127.0.0.1:1", false, "HTTPS", "__Host-velmora_browser="},
      {"trusted proxy says http", true, "[::1]:1", false, "http", "velmora_browser="},
      {"switch off", false, "127.0.0.1:1", false, "https", "velmora_browser="},
      {"peer is no trusted proxy", true, "192.0.2.7:1", false, "https", "velmora_browser="},
  };
  for (const auto& c : cases) {
    // The hub and the endpoint are given this configuration's address, so it is declared before
    // them and outlives them.
    config::Config cfg = config::Default();
    cfg.Server.TrustProxyHeaders = c.trust;
    HubFixture f(&cfg);
    room_ws::WorkerPools pools;
    room_ws::Endpoint endpoint(*f.hub, &cfg, pools);
    http::Request req;
    req.remoteAddr = c.remote;
    req.tls = c.tls;
    // An empty proto leaves the header out altogether instead of sending it empty.
    if (!c.proto.empty()) req.headers.Add("X-Forwarded-Proto", c.proto);
    http::Headers out;
    EXPECT_FALSE(endpoint.BrowserSession(&out, req).empty()) << c.name;
    // Only the name is compared, from its first character, so "velmora_browser=" cannot match a
    // cookie called "__Host-velmora_browser". Browsers accept that prefix only on a cookie marked
    // Secure.
    EXPECT_TRUE(std::string(out.Get("Set-Cookie")).starts_with(c.cookie)) << c.name << ": " << out.Get("Set-Cookie");
  }
}

}  // namespace
}  // namespace velmora::hub
