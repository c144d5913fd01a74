#include "http/client_address.h"

#include <optional>

#include "base/host_port.h"
#include "base/unicode.h"
#include "config/config.h"
#include "http/headers.h"
#include "http/message.h"

namespace velmora::http {

namespace {

// The host part of the connection's address, trimmed.
std::string_view peerHost(std::string_view remoteAddr) {
  if (auto hp = SplitHostPort(remoteAddr)) return hp->host;
  return unicode::TrimSpace(remoteAddr);
}

bool trusted(const ip::Address& a, const ProxySettings& proxy) {
  for (const ip::Network& n : proxy.trustedProxies) {
    if (n.Contains(a)) return true;
  }
  return false;
}

// The address a trusted peer vouches for: the provider header, then the forwarding chain.
ip::Address fromHeaders(const ip::Address& peer, const http::Headers& headers, const ProxySettings& proxy) {
  if (!proxy.clientIPHeader.empty()) {
    // Two copies of the header mean that one did not come from the provider.
    const auto values = headers.Values(proxy.clientIPHeader);
    if (values.size() == 1) {
      if (auto a = ip::Parse(unicode::TrimSpace(values[0]))) return *a;
    }
  }
  // Repeated header lines form one list in their order; each proxy appends on the right
  // what it saw as its peer, so only the right end is vouched for.
  std::vector<std::string_view> hops;
  for (std::string_view line : headers.Values("X-Forwarded-For")) {
    for (std::size_t start = 0;;) {
      const std::size_t comma = line.find(',', start);
      hops.push_back(line.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  ip::Address last = peer;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto a = ip::Parse(unicode::TrimSpace(*it));
    if (!a) break;  // whatever is left of a broken entry is unvouched
    if (!trusted(*a, proxy)) return *a;
    last = *a;
  }
  return last;
}

}  // namespace

ProxySettings ProxySettingsOf(const config::Config* cfg) {
  ProxySettings p;
  if (cfg == nullptr) return p;
  p.trustHeaders = cfg->Server.TrustProxyHeaders;
  for (const std::string& entry : cfg->Server.TrustedProxies) {
    if (auto n = ip::ParseNetwork(entry)) p.trustedProxies.push_back(*n);
  }
  p.clientIPHeader = cfg->Server.ClientIPHeader;
  return p;
}

bool FromTrustedProxy(std::string_view remoteAddr, const ProxySettings& proxy) {
  if (!proxy.trustHeaders) return false;
  auto peer = ip::Parse(peerHost(remoteAddr));
  return peer && trusted(*peer, proxy);
}

std::string ExtractClientIP(std::string_view remoteAddr, const http::Headers& headers, const ProxySettings& proxy) {
  const std::string_view host = peerHost(remoteAddr);
  auto peer = ip::Parse(host);
  if (!peer) return std::string(host);
  if (!proxy.trustHeaders || !trusted(*peer, proxy)) return ip::Format(*peer);
  return ip::Format(fromHeaders(*peer, headers, proxy));
}

std::string ExtractClientIP(const http::Request& req, const config::Config* cfg) {
  return ExtractClientIP(req.remoteAddr, req.headers, ProxySettingsOf(cfg));
}

bool FromTrustedProxy(const http::Request& req, const config::Config* cfg) {
  return FromTrustedProxy(req.remoteAddr, ProxySettingsOf(cfg));
}

}  // namespace velmora::http
