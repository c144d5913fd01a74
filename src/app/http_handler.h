#pragma once
// The router of the whole server: public JSON endpoints, map assets, the hub's endpoints,
// the administration API and the embedded web client with its page fallback.
#include <string>
#include <string_view>

#include "base/embedded_tree.h"
#include "config/config.h"
#include "http/message.h"

namespace velmora::hub {
class Hub;
}

namespace velmora::app {

// `config` and `hub` must outlive the handler. Without an administration handler (not yet
// part of this build) no administration route exists.
http::Handler NewHTTPHandler(const config::Config& config, hub::Hub& hub, const EmbeddedTree& webTree);

// The client page with its framing headers (and the same-origin variant for the login
// preview of the administration screens).
void serveEmbeddedIndex(const http::Request& req, http::Response& resp, const EmbeddedTree& webTree);

// Serves a file of the flat map directory; directories, trailing slashes and names that
// leave the directory answer 404.
void serveMapDirectoryFile(const http::Request& req, http::Response& resp, const std::string& mapDir,
                           std::string_view name);

}  // namespace velmora::app
