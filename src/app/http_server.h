#pragma once
// Turns the configuration into the HTTP server's settings.
#include "base/error.h"
#include "config/config.h"
#include "http/server.h"

namespace velmora::app {

// Validates the configuration again and picks the mode's settings: plain HTTP on `addr` with
// the three read time limits, the write stall limit and the per-address connection cap. The
// HTTPS mode with automatic certificates is not part of this build and is refused with a
// message saying so.
Result<http::ServerOptions> buildHTTPServer(config::Config& config);

}  // namespace velmora::app
