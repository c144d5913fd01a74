/*
 * Builds the server's front: one router that leads each request to the screen settings, map files,
 * room socket, administration routes or web client. The returned function shares ownership of the
 * router, but the routes hold plain pointers to the configuration, room endpoint, embedded tree
 * and administration handler, so those must outlive it. Map requests pass through serveMapAsset,
 * which checks the requester and then the room's own files before a name is looked up in the stock
 * maps or the map directory. Requests for the web client end at an embedded file, an error or the
 * index page.
 */
#include "app/http_handler.h"

#include <algorithm>
#include <memory>

#include "admin/handler.h"
#include "base/json_writer.h"
#include "config/patterns.h"
#include "http/file_server.h"
#include "http/router.h"
#include "http/url_path.h"
#include "hub/hub.h"
#include "room_ws/endpoint.h"

namespace velmora::app {
namespace {

// Leaves the status as it stands in the response, so a handler that wants another one must set it
// itself.
void setJSON(http::Response& resp, std::string body) {
  resp.headers.Set("Content-Type", "application/json; charset=utf-8");
  resp.headers.Set("Cache-Control", "no-store");
  resp.body = std::move(body);
}

// A browser may fetch a map's files while one of its participants is in that map.
bool assetAllowed(const room_ws::Endpoint& room, std::string_view mapID, const http::Request& req) {
  // BrowserSession gets no response headers to write to here, whereas /api/config hands it some.
  return room.Room().AssetAllowed(mapID, room.BrowserSession(nullptr, req));
}

void serveWebClient(const room_ws::Endpoint& room, const http::Request& req, http::Response& resp, const EmbeddedTree& web) {
  // The "/" route is registered without a method, so other methods have to be turned away here.
  if (req.method != "GET" && req.method != "HEAD") {
    http::WriteError(resp, 405, "method not allowed");
    return;
  }
  // The prefix tests and the lookup share this one cleaned form, so the map-guides check judges
  // the same name that web.Find receives.
  std::string path = http::CleanPath(req.path).substr(1);
  if (path.ends_with('/')) path.pop_back();
  if (path.empty() || path == "." || path == "index.html") {
    serveEmbeddedIndex(req, resp, web);
    return;
  }
  if (path.starts_with("map-guides/")) {
    // Set before the check so that a refusal carries these headers too.
    resp.headers.Set("Cache-Control", "private, no-store");
    resp.headers.Set("Referrer-Policy", "no-referrer");
    resp.headers.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'self'");
    if (!assetAllowed(room, req.Query("map"), req)) {
      http::WriteError(resp, 403, "forbidden");
      return;
    }
  }
  // A path with a trailing slash names a directory, never a file of the tree.
  if (!req.path.ends_with('/')) {
    if (const EmbeddedFile* file = web.Find(path)) {
      http::ServeEmbeddedFile(req, resp, *file);
      return;
    }
  }
  // Comes after the file lookup and before the fallback: an unknown API path must give 404, not
  // the index page with status 200.
  if (path.starts_with("api/") || path == "api") {
    http::WriteError(resp, 404, "404 page not found");
    return;
  }
  serveEmbeddedIndex(req, resp, web);
}

// Files of one map: its description, its background (or tiles) and its exhibits.
void serveMapAsset(const room_ws::Endpoint& room, const config::Config& cfg, http::Request& req, http::Response& resp,
                   std::string_view path, bool admin) {
  // Set first so that every refusal below carries them as well.
  resp.headers.Set("Cache-Control", "private, no-store");
  resp.headers.Set("Referrer-Policy", "no-referrer");
  std::string mapID = req.Query("map");
  // Checked before the room is looked up, so an outsider gets the same 403 whether or not the map
  // exists.
  if (!admin && !assetAllowed(room, mapID, req)) {
    http::WriteError(resp, 403, "forbidden");
    return;
  }
  auto spec = room.Room().Room(mapID);
  if (!spec) {
    http::WriteError(resp, 404, "404 page not found");
    return;
  }
  // Relies on the path starting with "/maps/": "/maps/map.json" gives "map.json". The
  // administration route cuts its own prefix to meet this.
  std::string name(path.substr(std::string_view("/maps/").size()));
  // The description is written from the room's current record, not read from a file, and replaces
  // the cache header set above.
  if (name == "map.json") {
    JsonWriter w;
    spec->WriteJSON(w);
    resp.headers.Set("Content-Type", "application/json");
    resp.headers.Set("Cache-Control", "no-store");
    resp.body = w.Take(true);
    return;
  }
  if (config::IsExhibitFile(name)) {
    // All maps share one directory, so the room must itself use the exhibit; access to one map
    // does not open another map's exhibits.
    if (!spec->UsesExhibit(name)) {
      http::WriteError(resp, 404, "404 page not found");
      return;
    }
    resp.headers.Set("X-Content-Type-Options", "nosniff");
    resp.headers.Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'self'");
    serveMapDirectoryFile(req, resp, cfg.Map.Dir, name);
    return;
  }
  const std::string& bg = spec->Background;
  bool isBackground = name == bg;
  // Tiles count as the background only when they lie directly in its tile directory. With the
  // background "hall.png", the name "hall.png.tiles/0.png" has the parent "hall.png.tiles" and
  // passes, while "hall.png.tiles/a/0.png" has the parent "hall.png.tiles/a" and gives 404.
  if (!isBackground && spec->TileWidth > 0 && name.starts_with(bg + ".tiles/")) {
    std::string clean = http::CleanPath("/" + name).substr(1);
    auto slash = clean.rfind('/');
    isBackground = slash != std::string::npos && clean.substr(0, slash) == bg + ".tiles";
  }
  if (!isBackground) {
    http::WriteError(resp, 404, "404 page not found");
    return;
  }
  resp.headers.Set("Content-Security-Policy", "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  // The prefix of the background decides, so tiles of a stock map are looked up here too. A name
  // the embedded tree lacks falls through to the map directory.
  if (bg.starts_with("stock-")) {
    if (const EmbeddedFile* file = StockMapTree().Find(name)) {
      http::ServeEmbeddedFile(req, resp, *file);
      return;
    }
  }
  serveMapDirectoryFile(req, resp, cfg.Map.Dir, name);
}

}  // namespace

void serveEmbeddedIndex(const http::Request& req, http::Response& resp, const EmbeddedTree& webTree) {
  resp.headers.Set("Content-Security-Policy", "frame-ancestors 'none'");
  resp.headers.Set("X-Frame-Options", "DENY");
  // Only the login preview may be framed, and only by pages of the same origin. The path must be
  // exactly "/", so "/index.html?preview=login" keeps the denial set above.
  if (req.path == "/" && req.Query("preview") == "login") {
    resp.headers.Set("Content-Security-Policy", "frame-ancestors 'self'");
    resp.headers.Set("X-Frame-Options", "SAMEORIGIN");
  }
  const EmbeddedFile* index = webTree.Find("index.html");
  if (!index) {
    http::WriteError(resp, 500, "frontend bundle not found");
    return;
  }
  resp.status = 200;
  resp.headers.Set("Content-Type", "text/html; charset=utf-8");
  resp.body = index->data;
}

void serveMapDirectoryFile(const http::Request& req, http::Response& resp, const std::string& mapDir,
                           std::string_view name) {
  std::string clean = http::CleanPath("/" + std::string(name));
  // The name is tested as well as its cleaned form, so a trailing slash is refused even where
  // cleaning has removed it.
  if (name.ends_with('/') || clean == "/" || clean.ends_with('/')) {
    http::WriteError(resp, 404, "404 page not found");
    return;
  }
  // The leading slash is cut because the name is resolved relative to mapDir. A failed open and a
  // directory give the same 404.
  auto file = http::OpenBeneath(mapDir, clean.substr(1));
  if (!file || file->directory) {
    http::WriteError(resp, 404, "404 page not found");
    return;
  }
  http::ServeOpenedFile(req, resp, clean, *file);
}

// admin may be null: its routes are then not registered, the screens come from the configuration
// and the administrators' map route answers 403.
http::Front NewHTTPHandler(const config::Config& config, room_ws::Endpoint& room, const EmbeddedTree& webTree,
                           admin::Handler* admin) {
  auto router = std::make_shared<http::Router>();
  const config::Config* cfg = &config;
  const EmbeddedTree* web = &webTree;
  hub::Hub* h = &room.Room();
  room_ws::Endpoint* ws = &room;
  // The administration API changes the screens at run time; it hands out copies read
  // under its lock. Without it the configuration record never changes.
  auto loginScreen = [cfg, admin] { return admin ? admin->LoginScreen() : cfg->LoginScreen; };
  // Called anew for each request, so a changed screen shows at once without rebuilding the router.
  auto roomSwitchScreen = [cfg, admin] { return admin ? admin->RoomSwitchScreen() : cfg->RoomSwitchScreen; };

  router->Handle("GET /api/config", [h, ws, loginScreen](http::Request& req, http::Response& resp) {
    ws->BrowserSession(&resp.headers, req);
    JsonWriter w;
    w.BeginObject();
    // The key is left out when there is no login screen, so clients must cope with its absence.
    if (auto screen = loginScreen()) {
      w.Key("login_screen");
      screen->WriteJSON(w);
    }
    w.Key("auth_mode").String(h->GetAuthMode());
    w.Key("password_required").Bool(true);
    w.EndObject();
    setJSON(resp, w.Take(true));
  });

  if (admin) admin->RegisterRoutes(*router);

  router->Handle("GET /api/room-switch", [roomSwitchScreen](http::Request&, http::Response& resp) {
    JsonWriter w;
    w.BeginObject().Key("images").BeginArray();
    for (const auto& name : config::ImageNames(roomSwitchScreen())) w.String(name);
    w.EndArray().EndObject();
    setJSON(resp, w.Take(true));
  });

  router->Handle("GET /room-switch-art/{name}", [cfg, roomSwitchScreen](http::Request& req, http::Response& resp) {
    std::string name(req.PathValue("name"));
    auto names = config::ImageNames(roomSwitchScreen());
    // The name must be an upload and also appear in the current list, so an image taken off the
    // screen is no longer served even if its file is still there.
    if (!config::IsRoomSwitchUpload(name) || std::find(names.begin(), names.end(), name) == names.end()) {
      http::WriteError(resp, 404, "404 page not found");
      return;
    }
    resp.headers.Set("X-Content-Type-Options", "nosniff");
    resp.headers.Set("Content-Security-Policy", "sandbox; default-src 'none'");
    serveMapDirectoryFile(req, resp, cfg->Map.Dir, name);
  });

  router->Handle("GET /maps/", [cfg, ws](http::Request& req, http::Response& resp) {
    serveMapAsset(*ws, *cfg, req, resp, req.path, false);
  });

  // The administrators' view of map files: the session cookie is only sent below
  // /api/admin, so the same files are offered there to a live administrator session,
  // without the participant check.
  router->Handle("GET /api/admin/maps/", [cfg, ws, admin](http::Request& req, http::Response& resp) {
    // Must stay ahead of serveMapAsset, which is called with admin set to true and then makes no
    // check of its own.
    if (admin == nullptr || !admin->IsAdmin(req)) {
      resp.headers.Set("Cache-Control", "private, no-store");
      resp.headers.Set("Referrer-Policy", "no-referrer");
      http::WriteError(resp, 403, "forbidden");
      return;
    }
    constexpr std::string_view prefix = "/api/admin";
    // Turns "/api/admin/maps/map.json" into the "/maps/map.json" that serveMapAsset expects.
    // rawPath is tested separately because it need not begin with the same text.
    req.path.erase(0, prefix.size());
    if (req.rawPath.starts_with(prefix)) req.rawPath.erase(0, prefix.size());
    serveMapAsset(*ws, *cfg, req, resp, req.path, true);
  });

  router->Handle("/ws", [ws](http::Request& req, http::Response& resp) { ws->ServeWS(req, resp); });

  router->Handle("/", [web, ws](http::Request& req, http::Response& resp) { serveWebClient(*ws, req, resp, *web); });

  // No route outside the administration API takes a request body: the defaults refuse one.
  return [router](http::Request& req, http::Response& resp) { return router->Route(req, resp); };
}

}  // namespace velmora::app
