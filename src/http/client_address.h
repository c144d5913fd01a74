#pragma once
// The client's address: the key of the join and login rate limiters and of the admission
// queue's per-address count. Behind a reverse proxy the connection's peer is the proxy and
// the visitor's address travels in request headers, which the visitor can write as well;
// only what trusted proxies put there may count, or a visitor who rotates a forged header
// gets a fresh limiter key with every attempt.
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"

namespace velmora::config {
struct Config;
}
namespace velmora::http {

class Headers;
struct Request;

struct ProxySettings {
  bool trustHeaders = false;                // trust_proxy_headers: the on/off switch
  std::vector<ip::Network> trustedProxies;  // trusted_proxies
  std::string clientIPHeader;               // client_ip_header, e.g. CF-Connecting-IP; empty: none
};

// The settings of the server section; none trusted without a configuration. Entries that
// do not parse are left out (validation refuses them when the file is read).
ProxySettings ProxySettingsOf(const config::Config* cfg);

// Whether the request's proxy headers count at all: the switch is on and the connection's
// peer is a trusted proxy.
bool FromTrustedProxy(std::string_view remoteAddr, const ProxySettings& proxy);

// The client's address as a text key. Without trusted headers it is the host part of the
// connection's address ("ip:port" or "[ipv6]:port"). With them, the configured provider
// header when it holds one address; else X-Forwarded-For walked from its right end (where
// the nearest proxy appended) past trusted proxies to the first address that is not one;
// a malformed entry ends the walk at the last good address. IP addresses come back in
// canonical form (lower-case compressed IPv6, IPv4-mapped IPv6 as dotted IPv4), so that
// one client has one key whether it arrives over IPv4, a dual-stack socket or a proxy.
std::string ExtractClientIP(std::string_view remoteAddr, const http::Headers& headers, const ProxySettings& proxy);

// The same for a request, with the settings of cfg: what every request handler uses.
std::string ExtractClientIP(const http::Request& req, const config::Config* cfg);
bool FromTrustedProxy(const http::Request& req, const config::Config* cfg);

}  // namespace velmora::http
