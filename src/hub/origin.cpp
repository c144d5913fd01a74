/*
 * Decides whether a WebSocket request comes from an acceptable page by comparing origins in a
 * normalised form. CheckOrigin parses the Origin header and accepts only http and https. It then
 * matches it against the configured list or, if that is empty, against the request's own Host.
 * Both paths go through normalizeHostPort, so letter case and default ports make no difference.
 */
#include "hub/origin.h"

#include <optional>

#include <boost/url/parse.hpp>

#include "base/ascii.h"
#include "base/host_port.h"
#include "base/random.h"
#include "base/unicode.h"

namespace velmora::hub {

namespace {

std::string bracketed(std::string_view host) {
  // A colon in a host already split from its port marks an IPv6 address: ::1 becomes [::1].
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string out = "[";
  out += host;
  out += ']';
  return out;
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
  // The default depends on the scheme: port 443 is dropped for https but kept for http.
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
      // Entries that do not parse are skipped, so a list holding only such entries refuses every
      // origin.
      if (!allowed) continue;
      if (allowed->scheme + "://" + normalizeHostPort(allowed->scheme, allowed->hostport) == want) {
        return true;
      }
    }
    return false;
  }

  if (hostHeader.empty()) return false;
  if (tls && origin->scheme != "https") return false;
  // The Host header carries no scheme, so the origin's scheme decides the default port on both
  // sides.
  return normalizeHostPort(origin->scheme, origin->hostport) ==
         normalizeHostPort(origin->scheme, hostHeader);
}

std::string generateUserID() { return random::UserID(); }

}  // namespace velmora::hub
