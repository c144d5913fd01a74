#pragma once
// The router of the whole server: public JSON endpoints, map assets, the hub's endpoints,
// the administration API and the embedded web client with its page fallback.
#include <string>
#include <string_view>

#include "base/embedded_tree.h"
#include "config/config.h"
#include "http/message.h"

namespace velmora::room_ws {
class Endpoint;
}
namespace velmora::admin {
class Handler;
}

namespace velmora::app {

// The router as the HTTP server's front (each request's route, checks and body limit from
// its header). `config`, `room` and `admin` must outlive it. Without an administration
// handler no administration route exists, the screens come from the configuration record
// and the administrators' map files are closed.
http::Front NewHTTPHandler(const config::Config& config, room_ws::Endpoint& room, const EmbeddedTree& webTree,
                           admin::Handler* admin = nullptr);

// The client page with its framing headers (and the same-origin variant for the login
// preview of the administration screens).
void serveEmbeddedIndex(const http::Request& req, http::Response& resp, const EmbeddedTree& webTree);

// Serves a file of the flat map directory; directories, trailing slashes and names that
// leave the directory answer 404.
void serveMapDirectoryFile(const http::Request& req, http::Response& resp, const std::string& mapDir,
                           std::string_view name);

}  // namespace velmora::app
