#pragma once
// Requests and responses as the handlers see them. Only the server (server.cpp) knows the
// wire library; everything else works on these plain records.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "http/headers.h"

namespace velmora::http {

// A byte range of an open file on disk, streamed by the server.
struct FileSlice {
  std::shared_ptr<const int> fd;  // closed when the last holder lets go
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class Connection;  // a socket taken over by a handler (WebSocket), defined by the server

struct Request {
  std::string method;    // "GET", "HEAD", ...
  std::string target;    // as received: "/maps/bg.png?map=01-round"
  std::string path;      // decoded: "/maps/bg.png"
  std::string rawPath;   // still escaped
  std::string rawQuery;  // after "?", escaped
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer ("[v6]:port")
  bool tls = false;
  // Values of {name} segments of the matched route.
  std::unordered_map<std::string, std::string> pathValues;

  // First value of a query parameter (empty when missing or malformed).
  std::string Query(std::string_view key) const;
  // Whether the query names the key at all (with or without a value).
  bool HasQuery(std::string_view key) const;
  std::string_view PathValue(const std::string& name) const;
  // The value of a cookie from the Cookie header, if present.
  std::optional<std::string> Cookie(std::string_view name) const;
};

using Body = std::variant<std::string, std::string_view, FileSlice>;

struct Response {
  int status = 200;
  Headers headers;
  Body body = std::string();
  // Set by a handler that takes the connection over (WebSocket upgrade): after the
  // handler returns, the server hands the socket to this callback instead of answering.
  std::function<void(std::unique_ptr<Connection>)> takeover;
  // Set by the router for a route whose work may block (disk, SQLite, password hashing,
  // outbound calls): the server runs it with the same request and response on its
  // blocking pool, never on an I/O thread, and answers when it returns.
  std::function<void(Request&, Response&)> blocking;

  std::uint64_t BodySize() const;
};

using Handler = std::function<void(Request&, Response&)>;

// How much of a request's body a route reads. Nothing is read before the route is known
// and its checks passed, so a body never costs more memory than its route allows.
struct BodyLimit {
  std::uint64_t bytes = 0;  // read at most this many
  // What a longer body meets: refused with 413 (before any of it is read when the header
  // declares its length), or cut: the route sees the first `bytes` and the rest is never
  // read, so the connection closes after the answer (JSON decoding notices a value cut
  // short).
  bool cut = false;
};

// What the header of a request decided (Router::Route), for the server.
struct Dispatch {
  // Empty: `resp` holds the whole answer already (a redirect, 404, 405, a refused check)
  // and no body is read.
  Handler run;
  BodyLimit body;
  bool blocking = false;  // `run` goes to the blocking pool
};

// What the server calls with each request header (no body yet).
using Front = std::function<Dispatch(Request&, Response&)>;

// A front that hands every request to one handler (small servers in tests and tools).
Front OneHandler(Handler handler, BodyLimit body = {});

// Whether a body of `length` bytes (nullopt: unknown until read, as a chunked one) may be
// read under `limit`; when not, writes the 413 answer.
bool AdmitBody(const BodyLimit& limit, std::optional<std::uint64_t> length, Response& resp);
inline constexpr std::string_view kBodyTooLarge = "413 Request Entity Too Large";

// Runs work that a handler left in resp.blocking on the calling thread (callers without a
// server: tests and tools).
void RunBlocking(Request& req, Response& resp);

// Plain-text error answer: message + line feed, text/plain; charset=utf-8, nosniff.
void WriteError(Response& resp, int status, std::string_view message);

}  // namespace velmora::http
