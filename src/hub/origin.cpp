#include "hub/origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include <boost/url/parse.hpp>

#include "base/ascii.h"
#include "base/host_port.h"
#include "base/random.h"
#include "base/unicode.h"

namespace velmora::hub {

namespace {

std::string bracketed(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string out = "[";
  out += host;
  out += ']';
  return out;
}

// Canonical text of an IP address, or nullopt when s is not one.
std::optional<std::string> canonicalIP(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string text(s);
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (!inet_ntop(AF_INET, &v4, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    if (!inet_ntop(AF_INET, &v4, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
  }
  if (!inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

struct OriginParts {
  std::string scheme;  // lower case
  std::string hostport;
};

// Scheme and host[:port] of an absolute URL with a host.
std::optional<OriginParts> parseOrigin(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::nullopt;
  auto hostport = u->encoded_host_and_port();
  if (hostport.empty()) return std::nullopt;
  return OriginParts{ascii::ToLower(u->scheme()), std::string(hostport)};
}

}  // namespace

std::string normalizeHostPort(std::string_view scheme, std::string_view hostport) {
  std::string s = ascii::ToLower(unicode::TrimSpace(hostport));
  auto hp = SplitHostPort(s);
  if (!hp) return s;
  if ((scheme == "http" && hp->port == "80") || (scheme == "https" && hp->port == "443")) {
    return bracketed(hp->host);
  }
  std::string out = bracketed(hp->host);
  out += ':';
  out += hp->port;
  return out;
}

bool CheckOrigin(std::string_view originHeader, std::string_view hostHeader, bool tls,
                 const std::vector<std::string>& allowedOrigins) {
  std::string_view raw = unicode::TrimSpace(originHeader);
  if (raw.empty()) return false;
  auto origin = parseOrigin(raw);
  if (!origin || (origin->scheme != "http" && origin->scheme != "https")) return false;

  if (!allowedOrigins.empty()) {
    std::string want = origin->scheme + "://" + normalizeHostPort(origin->scheme, origin->hostport);
    for (const auto& entry : allowedOrigins) {
      auto allowed = parseOrigin(unicode::TrimSpace(entry));
      if (!allowed) continue;
      if (allowed->scheme + "://" + normalizeHostPort(allowed->scheme, allowed->hostport) == want) {
        return true;
      }
    }
    return false;
  }

  if (hostHeader.empty()) return false;
  if (tls && origin->scheme != "https") return false;
  return normalizeHostPort(origin->scheme, origin->hostport) ==
         normalizeHostPort(origin->scheme, hostHeader);
}

std::string ExtractClientIP(std::string_view remoteAddr, bool trustProxyHeaders,
                            std::string_view cfConnectingIP, std::string_view xForwardedFor) {
  if (trustProxyHeaders) {
    if (auto ip = canonicalIP(unicode::TrimSpace(cfConnectingIP))) return *ip;
    if (!xForwardedFor.empty()) {
      std::string_view first = unicode::TrimSpace(xForwardedFor.substr(0, xForwardedFor.find(',')));
      if (!first.empty()) {
        if (auto ip = canonicalIP(first)) return *ip;
        return std::string(first);
      }
    }
  }
  std::string_view host = unicode::TrimSpace(remoteAddr);
  if (auto hp = SplitHostPort(remoteAddr)) host = hp->host;
  if (auto ip = canonicalIP(host)) return *ip;
  return std::string(host);
}

std::string generateUserID() { return random::UserID(); }

}  // namespace velmora::hub
