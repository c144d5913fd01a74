#pragma once
// Routes requests by method and path pattern:
//   "GET /api/config"          method + exact path (GET also serves HEAD)
//   "/ws"                      any method, exact path
//   "GET /maps/"               a pattern ending in "/" covers every path below it
//   "GET /login-art/{name}"    {name} matches one non-empty segment
// Routes registered with HandleBlocking do not run inside Serve: Serve leaves their handler
// in resp.blocking, and the server runs it on its blocking pool.
// When several patterns match, the most specific wins: literal segments beat wildcards, a
// longer path beats a shorter prefix, and a pattern with a method beats one without.
// Paths that are not clean ("//", ".", "..") are redirected to their clean form.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/message.h"

namespace velmora::http {

class Router {
 public:
  // Registers a pattern; an invalid or duplicate pattern is a programming error (throws).
  void Handle(std::string_view pattern, Handler handler);
  // The same for a handler that may block (disk, SQLite, password hashing, outbound calls).
  void HandleBlocking(std::string_view pattern, Handler handler);
  void Serve(Request& req, Response& resp) const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Route {
    std::string pattern;
    std::string method;  // empty: any
    std::vector<Segment> segments;
    bool prefix = false;  // pattern ends in "/"
    bool blocking = false;
    Handler handler;
  };

  void add(std::string_view pattern, Handler handler, bool blocking);
  static bool matchPath(const Route& r, const std::vector<std::string_view>& segs, bool trailingSlash,
                        Request* req);
  static int compareSpecificity(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

}  // namespace velmora::http
