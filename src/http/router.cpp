/*
 * Keeps a table of method and path patterns and finds the entry that answers a request. Handle
 * parses a pattern into segments and appends it to routes_; Route scans that table, lets
 * compareSpecificity pick among the matches, then fills the path values and runs the checks. Serve
 * builds on Route and adds the body limit and the handler call. The table is read without a lock,
 * so registration has to be finished before requests are routed on other threads.
 */
#include "http/router.h"

#include <stdexcept>

#include "http/url_path.h"

namespace velmora::http {
namespace {
// The views point into path, which must outlive them. "/a/b/" gives {"a", "b"}, because i ends at
// path.size() after the last slash, while "/a//b" keeps an empty middle segment.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  std::size_t i = 1;  // after the leading "/"
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    segs.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return segs;
}

// Appends method to the comma-separated list unless it is there already.
void addAllowed(std::string& allow, std::string_view method) {
  std::string_view rest = allow;
  while (!rest.empty()) {
    std::size_t comma = rest.find(", ");
    // Whole list items are compared, so a method that is merely part of a longer one is not taken
    // for a duplicate.
    if (rest.substr(0, comma) == method) return;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  if (!allow.empty()) allow += ", ";
  allow += method;
}
}  // namespace

void Router::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
  Entry r;
  r.options = std::move(options);
  r.pattern = std::string(pattern);
  std::string_view path = pattern;
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
  }
  if (path.empty() || path.front() != '/') throw std::invalid_argument("route pattern must begin with /: " + r.pattern);
  r.prefix = path.back() == '/';
  for (std::string_view seg : splitPath(path)) {
    Segment s;
    // The size test leaves "{}" a literal segment, as it has no name to store a value under.
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      s.wildcard = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
    } else {
      s.text = std::string(seg);
    }
    r.segments.push_back(std::move(s));
  }
  for (const Entry& other : routes_)
    if (other.pattern == r.pattern) throw std::invalid_argument("duplicate route pattern: " + r.pattern);
  r.handler = std::move(handler);
  // Appended last, after every check that throws, so a rejected pattern leaves the table
  // unchanged.
  routes_.push_back(std::move(r));
}

bool Router::matchPath(const Entry& r, const std::vector<std::string_view>& segs, bool trailingSlash,
                       Request* req) {
  // A prefix pattern "/a/" is stored as segments {"a"} (the empty tail dropped by splitPath)
  // and matches "/a/" and everything below; an exact pattern needs the same segment count.
  if (r.prefix) {
    if (segs.size() < r.segments.size()) return false;
    // "/a/" does not match the path "/a". The root pattern "/" has no segments and is exempt, so
    // it matches every path.
    if (segs.size() == r.segments.size() && !trailingSlash && !r.segments.empty()) return false;
  } else {
    if (segs.size() != r.segments.size() || trailingSlash) return false;
  }
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const Segment& s = r.segments[i];
    if (s.wildcard) {
      if (segs[i].empty()) return false;
      // req is null while Route scans, so losing candidates leave no path values behind.
      if (req) req->pathValues[s.text] = std::string(segs[i]);
    } else if (segs[i] != s.text) {
      return false;
    }
  }
  return true;
}

// Positive when a is more specific than b.
int Router::compareSpecificity(const Entry& a, const Entry& b) {
  std::size_t n = std::min(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The leftmost difference decides: for "/a/b", the pattern "/a/{x}" beats "/{y}/b" at the
    // first segment.
    if (a.segments[i].wildcard != b.segments[i].wildcard) return a.segments[i].wildcard ? -1 : 1;
  }
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size() ? 1 : -1;
  if (a.prefix != b.prefix) return a.prefix ? -1 : 1;
  if (a.method.empty() != b.method.empty()) return a.method.empty() ? -1 : 1;
  return 0;
}

Dispatch Router::Route(Request& req, Response& resp) const {
  std::string clean = CleanPath(req.path);
  if (clean != req.path && req.method != "CONNECT") {
    // The path was decoded: escape it again so that the target names the same path and
    // cannot carry line breaks into the header.
    std::string location = EscapePath(clean);
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    WriteError(resp, 301, "Moved Permanently");
    resp.headers.Set("Location", location);
    return {};
  }
  // segs refers to req.path, which must stay unchanged until the second matchPath below.
  auto segs = splitPath(req.path);
  bool trailingSlash = req.path.size() > 1 && req.path.back() == '/';

  const Entry* best = nullptr;
  bool pathMatched = false;
  std::string allow;
  for (const Entry& r : routes_) {
    if (!matchPath(r, segs, trailingSlash, nullptr)) continue;
    pathMatched = true;
    bool methodOk = r.method.empty() || r.method == req.method || (r.method == "GET" && req.method == "HEAD");
    if (!methodOk) {
      addAllowed(allow, r.method);
      if (r.method == "GET") addAllowed(allow, "HEAD");  // GET patterns serve HEAD too
      continue;
    }
    // A tie keeps the entry registered first.
    if (!best || compareSpecificity(r, *best) > 0) best = &r;
  }
  if (!best) {
    if (pathMatched) {
      resp.headers.Set("Allow", allow);
      WriteError(resp, 405, "Method Not Allowed");
    } else {
      WriteError(resp, 404, "404 page not found");
    }
    return {};
  }
  // Repeats the match for the winner to store its path values before the checks run, so they can
  // read them.
  matchPath(*best, segs, trailingSlash, &req);
  for (const Check& check : best->options.checks) {
    if (!check(req, resp)) return {};
  }
  return Dispatch{best->handler, best->options.body, best->options.blocking};
}

void Router::Serve(Request& req, Response& resp) const {
  Dispatch d = Route(req, resp);
  if (!d.run) return;
  if (!AdmitBody(d.body, req.body.size(), resp)) return;
  // A body over the limit that AdmitBody let through is trimmed to it.
  if (req.body.size() > d.body.bytes) req.body.resize(d.body.bytes);
  if (d.blocking) {
    resp.blocking = std::move(d.run);
    return;
  }
  d.run(req, resp);
}

}  // namespace velmora::http
