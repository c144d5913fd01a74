/*
 * Turns one line of candidate text into an IceCandidate, or into an error for the first check that
 * fails. ParseIceCandidate drops the prefix, splits on spaces and checks the eight fixed fields in
 * order, then walks the name/value pairs behind them. The small checkers only judge a field; the
 * parser copies accepted text into strings the result owns.
 */
#include "rtc/ice_candidate.h"
#include "rtc/tokens.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "base/ascii.h"

namespace velmora::rtc {
namespace {

// Succeeds only if the whole field is digits that fit T: "12a" stops before the end and fails, as
// does a value too large for T.
template <class T>
bool number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool iceChars(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '/';
  });
}

// inet_pton needs a terminated string, hence the copy. INET6_ADDRSTRLEN counts the terminator, so
// a text of that length cannot be an address.
bool ipLiteral(std::string_view s) {
  if (s.size() >= INET6_ADDRSTRLEN) return false;
  std::string z(s);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

bool hostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.';
  });
}

}  // namespace

// The size test comes first so that substr cannot throw; a bare ".local" does not count.
bool IceCandidate::IsMdns() const {
  return address.size() > 6 && ascii::EqualFold(address.substr(address.size() - 6), ".local");
}

Result<IceCandidate> ParseIceCandidate(std::string_view text) {
  if (text.size() > 1024) return Fail("candidate too long");
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (!text.starts_with("candidate:")) return Fail("candidate must start with \"candidate:\"");
  text.remove_prefix(10);
  auto f = SplitSpaces(text);
  if (f.size() < 8) return Fail("candidate has too few fields");
  IceCandidate c;
  if (!iceChars(f[0], 32)) return Fail("invalid candidate foundation");
  c.foundation = f[0];
  if (!number(f[1], c.component) || c.component < 1 || c.component > 256) {
    return Fail("invalid candidate component");
  }
  c.transport = ascii::ToLower(f[2]);
  if (c.transport != "udp" && c.transport != "tcp") return Fail("invalid candidate transport");
  if (!number(f[3], c.priority) || c.priority == 0) return Fail("invalid candidate priority");
  if (!ipLiteral(f[4]) && !hostName(f[4])) return Fail("invalid candidate address");
  c.address = f[4];
  // Zero passes for now, because whether it is allowed depends on tcptype, which is read later.
  uint32_t port = 0;
  if (!number(f[5], port) || port > 65535) return Fail("invalid candidate port");
  c.port = static_cast<uint16_t>(port);
  if (f[6] != "typ") return Fail("candidate lacks \"typ\"");
  c.type = f[7];
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") {
    return Fail("invalid candidate type");
  }
  if ((f.size() - 8) % 2 != 0) return Fail("candidate extension without value");
  // Unknown names are skipped together with their value, and a repeated name overwrites the
  // earlier one.
  for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
    const std::string_view name = f[i], value = f[i + 1];
    if (name == "raddr") {
      if (!ipLiteral(value) && !hostName(value)) return Fail("invalid candidate raddr");
      c.relatedAddress = value;
    } else if (name == "rport") {
      uint32_t p = 0;
      if (!number(value, p) || p > 65535) return Fail("invalid candidate rport");
      c.relatedPort = static_cast<uint16_t>(p);
    } else if (name == "tcptype") {
      if (value != "active" && value != "passive" && value != "so") return Fail("invalid tcptype");
      c.tcpType = value;
    }
  }
  if (c.port == 0 && !(c.transport == "tcp" && c.tcpType == "active")) {
    return Fail("invalid candidate port");
  }
  return c;
}

}  // namespace velmora::rtc
