#pragma once
// Routes requests by method and path pattern:
//   "GET /api/config"          method + exact path (GET also serves HEAD)
//   "/ws"                      any method, exact path
//   "GET /maps/"               a pattern ending in "/" covers every path below it
//   "GET /login-art/{name}"    {name} matches one non-empty segment
// Each route says, in its RouteOptions, how much request body it reads, which checks run on
// the header before that body is read (the administration API's request-header and
// session checks), and whether its handler may block. The server asks Route with the
// header alone, reads no more body than the answer allows, and then runs the handler.
// When several patterns match, the most specific wins: literal segments beat wildcards, a
// longer path beats a shorter prefix, and a pattern with a method beats one without.
// Paths that are not clean ("//", ".", "..") are redirected to their clean form.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/message.h"

namespace velmora::http {

// A check on the request header; false when it wrote the answer (the route then does not run
// and its body is not read).
using Check = std::function<bool(const Request&, Response&)>;

struct RouteOptions {
  BodyLimit body;             // none by default: a body is refused with 413
  std::vector<Check> checks;  // in order; the first that answers ends the request
  bool blocking = false;      // disk, SQLite, password hashing, outbound calls
};

class Router {
 public:
  // Registers a pattern; an invalid or duplicate pattern is a programming error (throws).
  void Handle(std::string_view pattern, Handler handler, RouteOptions options = {});
  // From the request header alone (no body yet): picks the route, fills the path values and
  // runs its checks. An answer that needs no handler (redirect, 404, 405, a refused check)
  // is written into resp and the dispatch has no `run`.
  Dispatch Route(Request& req, Response& resp) const;
  // For callers that hold a whole request (tests and tools): Route, the route's body limit
  // applied to req.body, then the handler; a blocking one is left in resp.blocking.
  void Serve(Request& req, Response& resp) const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Entry {
    std::string pattern;
    std::string method;  // empty: any
    std::vector<Segment> segments;
    bool prefix = false;  // pattern ends in "/"
    RouteOptions options;
    Handler handler;
  };

  static bool matchPath(const Entry& r, const std::vector<std::string_view>& segs, bool trailingSlash,
                        Request* req);
  static int compareSpecificity(const Entry& a, const Entry& b);

  std::vector<Entry> routes_;
};

}  // namespace velmora::http
