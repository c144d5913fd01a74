#include "app/http_server.h"

#include "base/unicode.h"

namespace velmora::app {

Result<http::ServerOptions> buildHTTPServer(config::Config& config) {
  if (auto valid = config.Validate(); !valid) return std::unexpected(valid.error());
  const std::string& mode = config.Server.TLSMode;
  if (mode == "http") {
    http::ServerOptions options;
    options.addr = config.Server.Addr;
    options.readHeaderTimeout = std::chrono::seconds(10);
    options.readTimeout = std::chrono::seconds(120);
    options.idleTimeout = std::chrono::seconds(90);
    // A client that stops reading a response is dropped after a minute without progress;
    // downloads that keep moving are not cut (WebSocket connections have their own limit).
    options.writeStallTimeout = std::chrono::seconds(60);
    options.maxHeaderBytes = 1 << 20;
    options.maxConnectionsPerAddress = static_cast<std::size_t>(config.Server.MaxConnectionsPerIP);
    return options;
  }
  if (mode == "autocert") {
    return Fail("tls_mode \"autocert\" is not available yet: this build serves only \"http\" (set server.tls_mode to \"http\" and terminate HTTPS in a reverse proxy)");
  }
  return Fail("unsupported tls_mode " + unicode::Quote(mode));
}

}  // namespace velmora::app
