/*
 * Drives the router with hand-built requests and no network. Patterns, a path with an optional
 * method in front, are registered through Handle. A request then goes through Serve, which also
 * runs the handler unless the route is blocking, or through Route, which stops before the handler
 * and returns what is to run. Handlers write a known body, record path values or count their
 * calls, so a test can tell which one ran, if any.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::http {
namespace {

// Registers every pattern with a handler that records its own pattern in the body.
Router routerOf(const std::vector<std::string>& patterns) {
  Router r;
  for (const auto& p : patterns) {
    // p is captured by value because the handler outlives this loop and often the vector too:
    // routerOf({"/"}) passes a temporary.
    r.Handle(p, [p](Request&, Response& resp) {
      resp.status = 200;
      resp.body = p;
    });
  }
  return r;
}

// Keeps the request beside the response, because routing also writes to the request: its path
// values are read after serve returns, and RunBlocking needs both.
struct Served {
  Request req;
  Response resp;
  std::string body() const { return std::get<std::string>(resp.body); }
};

Served serve(const Router& r, std::string method, std::string path, std::string rawQuery = "") {
  Served s;
  s.req.method = std::move(method);
  s.req.path = std::move(path);
  // Copied from req.path, since the parameter was moved from on the line before.
  s.req.rawPath = s.req.path;
  s.req.rawQuery = std::move(rawQuery);
  r.Serve(s.req, s.resp);
  return s;
}

struct RouteCase {
  std::string name;
  std::vector<std::string> patterns;
  std::string method;
  std::string path;
  std::string want;  // pattern that must answer
};

TEST(Router, MostSpecificPatternWins) {
  const std::vector<std::string> app = {
      "GET /api/config",       "GET /api/room-switch", "GET /room-switch-art/{name}", "GET /maps/",
      "GET /api/admin/maps/",  "/ws",                  "/api/shared-image",          "/",
  };
  // The path is compared before the method. Segments count from the left and a literal beats a
  // wildcard: for /a/b, /a/{y} wins over /{x}/b because its first segment is literal, although the
  // other has the literal second one. With equal paths the pattern with a method wins, and GET
  // patterns also take HEAD. So /api/shared-image beats GET /, while GET /x beats /x.
  const std::vector<RouteCase> cases = {
      {"exact path", app, "GET", "/api/config", "GET /api/config"},
      {"root falls to /", app, "GET", "/", "/"},
      {"client route falls to /", app, "GET", "/room/abc", "/"},
      {"exact pattern does not cover below", app, "GET", "/api/config/x", "/"},
      {"exact pattern does not take a trailing slash", app, "GET", "/api/config/", "/"},
      {"prefix covers below", app, "GET", "/maps/bg.png.tiles/0-0-0.png", "GET /maps/"},
      {"prefix covers itself", app, "GET", "/maps/", "GET /maps/"},
      {"prefix does not cover the bare name", app, "GET", "/maps", "/"},
      {"longer prefix wins", app, "GET", "/api/admin/maps/x/bg.png", "GET /api/admin/maps/"},
      {"shorter prefix elsewhere", app, "GET", "/api/admin/other", "/"},
      {"wildcard segment", app, "GET", "/room-switch-art/a.png", "GET /room-switch-art/{name}"},
      {"wildcard needs a segment", app, "GET", "/room-switch-art/", "/"},
      {"wildcard takes exactly one segment", app, "GET", "/room-switch-art/a/b", "/"},
      {"method-less exact beats method-less prefix", app, "POST", "/ws", "/ws"},
      {"any method on /ws", app, "DELETE", "/ws", "/ws"},
      {"GET also serves HEAD", app, "HEAD", "/api/config", "GET /api/config"},
      {"HEAD on a prefix", app, "HEAD", "/maps/x", "GET /maps/"},
      {"other method falls to /", app, "POST", "/api/config", "/"},
      {"literal beats wildcard", {"GET /a/{x}", "GET /a/b"}, "GET", "/a/b", "GET /a/b"},
      {"literal beats wildcard, other order", {"GET /a/b", "GET /a/{x}"}, "GET", "/a/b", "GET /a/b"},
      {"wildcard when the literal differs", {"GET /a/{x}", "GET /a/b"}, "GET", "/a/c", "GET /a/{x}"},
      {"earlier literal segment decides", {"/{x}/b", "/a/{y}"}, "GET", "/a/b", "/a/{y}"},
      {"method beats method-less", {"/x", "GET /x"}, "GET", "/x", "GET /x"},
      {"method beats method-less, other order", {"GET /x", "/x"}, "GET", "/x", "GET /x"},
      {"method-less serves the other methods", {"GET /x", "/x"}, "PUT", "/x", "/x"},
      {"GET pattern beats method-less for HEAD", {"/x", "GET /x"}, "HEAD", "/x", "GET /x"},
      {"longer literal path beats a method", {"GET /", "/api/shared-image"}, "GET", "/api/shared-image",
       "/api/shared-image"},
      {"exact beats prefix of the same path", {"/a/", "/a/b"}, "GET", "/a/b", "/a/b"},
      {"deeper prefix beats shallower", {"/a/", "/a/b/"}, "GET", "/a/b/c", "/a/b/"},
      {"prefix with wildcard", {"/", "GET /u/{id}/"}, "GET", "/u/7/files/x", "GET /u/{id}/"},
      {"case matters in paths", {"/", "GET /API/config"}, "GET", "/api/config", "/"},
      {"case matters in methods", {"/", "GET /x"}, "get", "/x", "/"},
  };
  for (const auto& c : cases) {
    // A router per row, since some rows register the same patterns in opposite order and must get
    // the same winner.
    Router r = routerOf(c.patterns);
    Served s = serve(r, c.method, c.path);
    EXPECT_EQ(s.resp.status, 200) << c.name;
    EXPECT_EQ(s.body(), c.want) << c.name;
  }
}

TEST(Router, WildcardValuesOfTheWinnerOnly) {
  Router r;
  std::map<std::string, std::string> seen;
  r.Handle("/{first}/b", [&](Request& req, Response&) { seen = {{"first", std::string(req.PathValue("first"))}}; });
  r.Handle("GET /a/{name}", [&](Request& req, Response&) {
    // Cleared first so that the map holds this request's values alone. Copying all of pathValues,
    // not just name, would expose a value left behind by the losing pattern.
    seen.clear();
    for (const auto& [k, v] : req.pathValues) seen[k] = v;
  });
  // Both patterns cover /a/b. GET /a/{name} wins on its literal first segment, so first=a must not
  // show up.
  serve(r, "GET", "/a/b");
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"name", "b"}}));
  serve(r, "GET", "/x/b");
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"first", "x"}}));
  // Decoded text is what the handler sees.
  serve(r, "GET", "/a/名前 1.png");
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"name", "名前 1.png"}}));
}

void expectPlainError(const Served& s, int status, const std::string& body) {
  EXPECT_EQ(s.resp.status, status);
  EXPECT_EQ(s.body(), body);
  EXPECT_EQ(s.resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(s.resp.headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST(Router, NotFoundWhenNoPatternCoversThePath) {
  Router r = routerOf({"GET /api/config", "GET /maps/"});
  // /maps gets no redirect to /maps/, and GET /api/config does not reach down to /api/config/more.
  for (std::string path : {"/", "/api", "/api/config/more", "/maps", "/other"}) {
    Served s = serve(r, "GET", path);
    SCOPED_TRACE(path);
    expectPlainError(s, 404, "404 page not found\n");
    EXPECT_FALSE(s.resp.headers.Has("Allow"));
  }
}

TEST(Router, MethodNotAllowedListsTheMethodsThatWouldMatch) {
  struct Case {
    std::vector<std::string> patterns;
    std::string method, path, allow;
  };
  // Allow follows registration order, without duplicates, and GET brings HEAD with it. For PUT
  // /x/y the patterns give POST, POST, GET, GET, which shrinks to POST, GET, HEAD. POSTX and POST
  // must both be listed, so looking for duplicates by substring would lose POST.
  const std::vector<Case> cases = {
      {{"POST /x"}, "GET", "/x", "POST"},
      {{"GET /x", "POST /x"}, "DELETE", "/x", "GET, HEAD, POST"},
      {{"POST /x", "PUT /x/", "GET /y"}, "GET", "/x/", "PUT"},
      {{"GET /maps/", "POST /maps/upload"}, "PUT", "/maps/upload", "GET, HEAD, POST"},
      {{"POST /x/", "POST /x/y", "GET /x/{id}", "GET /x/"}, "PUT", "/x/y", "POST, GET, HEAD"},
      {{"POSTX /x", "POST /x"}, "GET", "/x", "POSTX, POST"},
  };
  for (const auto& c : cases) {
    Router r = routerOf(c.patterns);
    Served s = serve(r, c.method, c.path);
    SCOPED_TRACE(c.method + " " + c.path);
    expectPlainError(s, 405, "Method Not Allowed\n");
    EXPECT_EQ(s.resp.headers.Get("Allow"), c.allow);
  }
}

TEST(Router, UncleanPathsRedirectToTheCleanPath) {
  Router r = routerOf({"/"});
  struct Case {
    std::string path, rawQuery, location;
  };
  // A trailing slash survives cleaning, and .. at the root stays at the root. The query is copied
  // as it came, while the path is escaped from its decoded form: % becomes %25, so b%3Fc turns
  // into b%253Fc, and ? becomes %3F, or it would start a query. CR and LF are escaped too, which
  // keeps Location on one header line.
  const std::vector<Case> cases = {
      {"//a", "", "/a"},
      {"/a//b", "", "/a/b"},
      {"/a/./b", "", "/a/b"},
      {"/a/../b", "", "/b"},
      {"/a/b/..", "", "/a"},
      {"/a/b/../", "", "/a/"},
      {"/../x", "", "/x"},  // "/%2e%2e/x" after decoding
      {"/a/.", "", "/a"},
      {"/a/../b", "map=01-round&x=%20", "/b?map=01-round&x=%20"},
      {"//", "q", "/?q"},
      // The decoded path is escaped again, so that the target means the same path.
      {"/a/../b c", "", "/b%20c"},
      {"/a/../b%3Fc", "", "/b%253Fc"},
      {"/a/../b?c#d", "", "/b%3Fc%23d"},
      {"/a/../会", "", "/%E4%BC%9A"},
      {"/x/..//\r\nSet-Cookie: a=b", "", "/%0D%0ASet-Cookie:%20a=b"},
  };
  for (const auto& c : cases) {
    Served s = serve(r, "GET", c.path, c.rawQuery);
    SCOPED_TRACE(c.path);
    EXPECT_EQ(s.resp.status, 301);
    EXPECT_EQ(s.resp.headers.Get("Location"), c.location);
    EXPECT_NE(s.body(), "/") << "the handler must not run";
  }
  // Clean paths are served as they are.
  for (std::string path : {"/", "/a", "/a/", "/a/b.c", "/.../x", "/a/..b"}) {
    // Dots matter only when a segment is exactly . or .., so /.../x and /a/..b stay untouched.
    Served s = serve(r, "GET", path);
    EXPECT_EQ(s.resp.status, 200) << path;
    EXPECT_EQ(s.body(), "/") << path;
  }
}

TEST(Router, BlockingRoutesAreLeftForTheServer) {
  Router r;
  int ran = 0;
  r.Handle(
      "POST /slow/{id}",
      [&](Request& req, Response& resp) {
        ++ran;
        resp.body = "slow " + std::string(req.PathValue("id"));
      },
      {.blocking = true});
  // Same path as above without the option: blocking belongs to the pattern, not to the path.
  r.Handle("GET /slow/{id}", [&](Request&, Response& resp) {
    ++ran;
    resp.body = std::string("quick");
  });

  // Serve picks the route and fills in the path values, then returns with resp.blocking set and
  // the handler still pending.
  Served s = serve(r, "POST", "/slow/7");
  EXPECT_EQ(ran, 0) << "a blocking route must not run inside Serve";
  ASSERT_TRUE(s.resp.blocking);
  EXPECT_EQ(s.req.PathValue("id"), "7");
  // Runs the pending handler on the same request and response, and leaves the flag cleared.
  RunBlocking(s.req, s.resp);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(s.body(), "slow 7");
  EXPECT_FALSE(s.resp.blocking);

  // Ordinary routes, refusals and redirects answer at once.
  Served quick = serve(r, "GET", "/slow/7");
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(quick.resp.blocking);
  // PUT has no pattern for this path, /slow lacks the {id} segment, and /slow//7 is not clean.
  // None of them reaches the blocking route, so nothing is left pending.
  for (auto [method, path, status] : {std::tuple{"PUT", "/slow/7", 405}, {"POST", "/slow", 404}, {"POST", "/slow//7", 301}}) {
    Served refused = serve(r, method, path);
    EXPECT_EQ(refused.resp.status, status) << method << " " << path;
    EXPECT_FALSE(refused.resp.blocking) << method << " " << path;
  }
  EXPECT_EQ(ran, 2);
  EXPECT_THROW(r.Handle("POST /slow/{id}", [](Request&, Response&) {}, {.blocking = true}), std::invalid_argument);
}

// What the server learns from a header alone: the route's checks have run (in order, the
// first refusal ends it) and the body limit is the route's; nothing of the handler ran.
TEST(Router, RouteRunsTheChecksAndGivesTheBodyLimitBeforeAnyBody) {
  Router r;
  std::vector<std::string> seen;
  // Builds a check that logs its name, then passes or refuses. name and pass are captured by value
  // because they end with this call, while seen is shared by reference. A refusing check writes
  // the answer itself before it returns false.
  auto check = [&](std::string name, bool pass) -> Check {
    return [&seen, name, pass](const Request& req, Response& resp) {
      seen.push_back(name + (req.body.empty() ? "" : " saw a body"));
      if (!pass) WriteError(resp, 403, name);
      return pass;
    };
  };
  int ran = 0;
  auto handler = [&](Request&, Response&) { ++ran; };
  r.Handle("POST /open", handler, {.body = {.bytes = 100}, .checks = {check("a", true), check("b", true)}});
  r.Handle("POST /shut", handler, {.body = {.bytes = 100}, .checks = {check("a", true), check("no", false), check("c", true)}});
  r.Handle("POST /cut", handler, {.body = {.bytes = 8, .cut = true}, .blocking = true});
  r.Handle("GET /plain", handler);

  struct Case {
    std::string method, path;
    std::vector<std::string> checks;  // in the order they ran
    bool routed;                      // a handler to run once the body is in
    BodyLimit body;
    bool blocking;
    int status;  // of an answer written already
  };
  // Status 200 in the routed rows is the untouched default, as no handler has run. /shut stops at
  // no, so c is missing from its list. The 405, 404 and 301 answers come without any check being
  // run.
  const std::vector<Case> cases = {
      {"POST", "/open", {"a", "b"}, true, {100, false}, false, 200},
      {"POST", "/shut", {"a", "no"}, false, {}, false, 403},
      {"POST", "/cut", {}, true, {8, true}, true, 200},
      {"GET", "/plain", {}, true, {0, false}, false, 200},
      {"PUT", "/open", {}, false, {}, false, 405},
      {"POST", "/nothing", {}, false, {}, false, 404},
      {"POST", "/a/../open", {}, false, {}, false, 301},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    seen.clear();
    Request req;
    req.method = c.method;
    req.path = req.rawPath = c.path;
    Response resp;
    Dispatch d = r.Route(req, resp);
    EXPECT_EQ(seen, c.checks);
    EXPECT_EQ(static_cast<bool>(d.run), c.routed);
    EXPECT_EQ(resp.status, c.status);
    if (c.routed) {
      EXPECT_EQ(d.body.bytes, c.body.bytes);
      EXPECT_EQ(d.body.cut, c.body.cut);
      EXPECT_EQ(d.blocking, c.blocking);
    }
  }
  EXPECT_EQ(ran, 0) << "Route never runs a handler";
}

// Serve, for callers that hold a whole request, applies the same body rules as the server.
TEST(Router, ServeAppliesTheBodyLimit) {
  Router r;
  auto echo = [](Request& req, Response& resp) { resp.body = "got " + req.body; };
  r.Handle("POST /none", echo);
  r.Handle("POST /small", echo, {.body = {.bytes = 4}});
  r.Handle("POST /cut", echo, {.body = {.bytes = 4, .cut = true}});
  // With bytes 0 and cut set, a body is dropped and the handler still runs, unlike /none, where a
  // single byte is refused.
  r.Handle("POST /ignored", echo, {.body = {.bytes = 0, .cut = true}});
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  };
  // The limit is inclusive: four bytes pass /small, five give 413. /cut keeps the first four of
  // eight, abcd.
  const std::vector<Case> cases = {
      {"/none", "", 200, "got "},
      {"/none", "x", 413, "413 Request Entity Too Large\n"},
      {"/small", "abcd", 200, "got abcd"},
      {"/small", "abcde", 413, "413 Request Entity Too Large\n"},
      {"/cut", "abcdefgh", 200, "got abcd"},
      {"/ignored", "abcdefgh", 200, "got "},
  };
  for (const Case& c : cases) {
    Served s;
    s.req.method = "POST";
    s.req.path = s.req.rawPath = c.path;
    s.req.body = c.body;
    r.Serve(s.req, s.resp);
    EXPECT_EQ(s.resp.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(s.body(), c.answer) << c.path << " " << c.body;
  }
}

TEST(Router, InvalidOrDuplicatePatternsThrow) {
  {
    Router r;
    r.Handle("GET /a", [](Request&, Response&) {});
    r.Handle("/a", [](Request&, Response&) {});       // other method: fine
    r.Handle("POST /a", [](Request&, Response&) {});  // other method: fine
    r.Handle("GET /a/", [](Request&, Response&) {});  // prefix of the same name: fine
    EXPECT_THROW(r.Handle("GET /a", [](Request&, Response&) {}), std::invalid_argument);
    EXPECT_THROW(r.Handle("/a", [](Request&, Response&) {}), std::invalid_argument);
  }
  // The path has to begin with a slash right after a single space: GET a breaks this, and so does
  // the last pattern with its second space.
  for (std::string bad : {"", "GET", "GET a", "a/b", "GET  /a"}) {
    // A new router per pattern, so that no throw can come from a duplicate.
    Router r;
    EXPECT_THROW(r.Handle(bad, [](Request&, Response&) {}), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace velmora::http
