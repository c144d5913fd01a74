#pragma once
// A small blocking HTTP/1.1 client for tests against servers on 127.0.0.1.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of a header (case-insensitive), empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sends one request on a new connection; throws on connection errors.
HttpReply Http(int port, const HttpCall& call);
inline HttpReply HttpGet(int port, std::string target) { return Http(port, HttpCall{"GET", std::move(target), {}, {}}); }

// Sends raw bytes and returns everything the server writes until it closes the connection
// or `waitMs` pass without data.
std::string RawExchange(int port, std::string_view bytes, int waitMs = 2000);

}  // namespace velmora::testing
