// The HTTP front of the running server: the client page and its fallback, client files with
// validators and ranges, the room-switch endpoints, and refusals that reveal nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

// Starts one server process on a map directory prepared in advance and lets the tests share both
// through static members, sending it requests and comparing status, headers and body. The files
// must exist before the server starts, and the port must be chosen before the configuration that
// names it is written. The tests only send requests and change no file, so they don't depend on
// each other's order. Teardown is a check too: the server must still exit with status 0 on SIGTERM
// after everything it was sent.
class HttpFrontTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    port_ = FreePort();
    // RoomSwitchListAndPictures compares the served body with this same literal, so change both
    // together. A hex escape takes in every hex digit that follows it, so the character after \x89
    // or \x1a must not be one.
    dir_->Write("maps/switch-art-3.png", "\x89PNG\r\n\x1a\nnot really a picture");
    dir_->Write("maps/switch-art-4.png", "\x89PNG\r\n\x1a\nnot listed");
    dir_->Write("secret.txt", "outside the map directory");
    // The link sits in the map directory under a name the configuration lists, but its target is
    // one level up. A refusal of it therefore comes from where the link leads, not from the list.
    std::filesystem::create_symlink(dir_->path() / "secret.txt", dir_->path() / "maps/switch-art-5.png");
    // The three names cover a regular picture, a link leading out of the directory and a name with
    // no file behind it. switch-art-4.png is left out on purpose: it exists on disk but must not
    // be served.
    dir_->Write("config.yaml", "room_switch_screen:\n  images: [switch-art-3.png, switch-art-5.png, library]\n"
                               "server:\n  addr: 127.0.0.1:" + std::to_string(port_) +
                               "\nmap:\n  dir: " + dir_->str() + "/maps\n");
    server_ = new ServerProcess({"-config", *dir_ / "config.yaml"}, dir_->str());
    ASSERT_TRUE(server_->WaitForPort(port_)) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    // The server has to be gone before its directory is deleted, so the signal and the wait come
    // first.
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0);
    delete server_;
    delete dir_;
  }
  static HttpReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Http(port_, HttpCall{"GET", target, std::move(headers), {}});
  }

  // Static because GoogleTest builds a new fixture object for each test, while the server has to
  // outlive them all.
  static inline TempDir* dir_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(HttpFrontTest, ClientPageForRootRoutesAndDirectories) {
  // The last two targets mark the limits of the framing exception checked below: another preview
  // value on the root, and preview=login on another path, both keep the strict headers.
  for (const char* target : {"/", "/index.html", "/assets/", "/room/abc", "/?preview=other", "/room?preview=login"}) {
    HttpReply r = get(target);
    SCOPED_TRACE(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_NE(r.body.find("<html"), std::string::npos);
  }
  // Only the root path together with preview=login may be framed, and then only by a page of the
  // same origin. Both headers have to change together, as browsers may follow either one.
  HttpReply preview = get("/?preview=login");
  EXPECT_EQ(preview.Header("Content-Security-Policy"), "frame-ancestors 'self'");
  EXPECT_EQ(preview.Header("X-Frame-Options"), "SAMEORIGIN");

  // HEAD has to announce the length that GET would send while sending no body, so the expected
  // value is taken from a real GET.
  HttpReply head = Http(port_, {"HEAD", "/", {}, {}});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(get("/").body.size()));
}

// Unlisted pictures, the listed link and unknown API paths share one 404 text, so the answer
// doesn't tell a client whether a file exists. The map guide stays forbidden with or without a map
// parameter.
TEST_F(HttpFrontTest, RefusalsArePlainText) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    // Compared as a whole, so the closing newline is part of the expected text.
    const char* body;
  } cases[] = {
      {"POST", "/", 405, "method not allowed\n"},
      {"DELETE", "/index.html", 405, "method not allowed\n"},
      {"POST", "/api/config", 405, "method not allowed\n"},
      {"GET", "/api/unknown", 404, "404 page not found\n"},
      {"GET", "/api/", 404, "404 page not found\n"},
      {"GET", "/map-guides/fieldbook.html", 403, "forbidden\n"},
      {"GET", "/map-guides/fieldbook.html?map=01-round", 403, "forbidden\n"},
      {"GET", "/room-switch-art/courtyard", 404, "404 page not found\n"},
      {"GET", "/room-switch-art/switch-art-4.png", 404, "404 page not found\n"},
      {"GET", "/room-switch-art/switch-art-5.png", 404, "404 page not found\n"},  // symlink leaving the directory
      {"GET", "/room-switch-art/secret.txt", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpReply r = Http(port_, {c.method, c.target, {}, {}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(HttpFrontTest, TraversalNeverLeavesTheTrees) {
  // Dot segments (plain or escaped) are cleaned before routing and redirected; what remains
  // is inside the client tree or the page fallback.
  for (const char* target : {"/room-switch-art/..%2f..%2fsecret.txt", "/room-switch-art/%2e%2e/%2e%2e/secret.txt",
                             "/assets/../../../../etc/passwd", "//etc/passwd"}) {
    SCOPED_TRACE(target);
    HttpReply r = get(target);
    // The rest of the loop needs a Location to follow, so any other status ends the test here.
    ASSERT_EQ(r.status, 301);
    std::string location = r.Header("Location");
    EXPECT_EQ(location.find(".."), std::string::npos);
    HttpReply followed = get(location);
    // This is the content of secret.txt, and "root:" below is how a passwd file usually shows
    // itself. The status of the followed request is left open, since the page and a 404 are both
    // acceptable.
    EXPECT_EQ(followed.body.find("outside the map directory"), std::string::npos);
    EXPECT_EQ(followed.body.find("root:"), std::string::npos);
  }
  // A backslash is an ordinary file name character on Linux, so this is one unlisted name rather
  // than a dot segment: it gets a direct 404 and no redirect.
  HttpReply backslash = get("/room-switch-art/..\\secret.txt");
  EXPECT_EQ(backslash.status, 404);
}

TEST_F(HttpFrontTest, RoomSwitchListAndPictures) {
  HttpReply list = get("/api/room-switch");
  EXPECT_EQ(list.status, 200);
  // The list repeats the configuration in its order, including switch-art-5.png, whose picture is
  // refused when asked for.
  EXPECT_EQ(list.body, "{\"images\":[\"switch-art-3.png\",\"switch-art-5.png\",\"library\"]}\n");
  EXPECT_EQ(list.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(list.Header("Cache-Control"), "no-store");

  HttpReply art = get("/room-switch-art/switch-art-3.png");
  EXPECT_EQ(art.status, 200);
  EXPECT_EQ(art.Header("Content-Type"), "image/png");
  EXPECT_EQ(art.Header("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(art.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(art.Header("Last-Modified").empty());
  EXPECT_EQ(art.body, "\x89PNG\r\n\x1a\nnot really a picture");

  // Sends the server's own date back unchanged; the file hasn't been touched since, so the answer
  // is 304 without a body.
  HttpReply again = get("/room-switch-art/switch-art-3.png", {{"If-Modified-Since", art.Header("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
}

TEST_F(HttpFrontTest, ClientFilesCarryValidatorsAndRanges) {
  HttpReply manifest = get("/room.webmanifest");
  ASSERT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.Header("Content-Type"), "application/manifest+json");
  std::string etag = manifest.Header("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_FALSE(manifest.HasHeader("Content-Security-Policy"));
  EXPECT_FALSE(manifest.HasHeader("Cache-Control"));

  EXPECT_EQ(get("/room.webmanifest", {{"If-None-Match", etag}}).status, 304);
  // Both ends of a byte range are inclusive: 2-5 covers bytes 2, 3, 4 and 5, hence substr(2, 4).
  HttpReply part = get("/room.webmanifest", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, manifest.body.substr(2, 4));
  EXPECT_EQ(part.Header("Content-Range"), "bytes 2-5/" + std::to_string(manifest.body.size()));
  // A range starting past the end can't be satisfied. This holds as long as the manifest is no
  // longer than 99999 bytes.
  EXPECT_EQ(get("/room.webmanifest", {{"Range", "bytes=99999-"}}).status, 416);
}

TEST_F(HttpFrontTest, MalformedRequestsDoNotHurtTheServer) {
  EXPECT_NE(RawExchange(port_, "GARBAGE\r\n\r\n").find("400"), std::string::npos);
  EXPECT_NE(RawExchange(port_, "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n").find("400"), std::string::npos);
  // 2 << 20 makes a header value of 2097152 bytes, 2 MiB, which must be refused with 431.
  std::string huge = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  EXPECT_NE(RawExchange(port_, huge).find("431"), std::string::npos);
  // A normal request at the end shows that the process survived the three bad ones.
  EXPECT_EQ(get("/").status, 200);
}

}  // namespace
}  // namespace velmora::testing
