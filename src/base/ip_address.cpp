/*
 * Reads and prints addresses through inet_pton and inet_ntop, and matches them against CIDR
 * ranges. Parse turns the IPv4-mapped form into plain IPv4, and Canonical and ParseNetwork build
 * on it, so both spellings compare equal. ParseNetwork clears the host bits of the base, which
 * Contains relies on.
 */
#include "base/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace velmora::ip {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<Address> Parse(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;  // inet_pton would stop there
  const std::string s(text);
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  std::uint8_t v6[16];
  if (::inet_pton(AF_INET6, s.c_str(), v6) != 1) return std::nullopt;
  if (std::equal(v6, v6 + 12, kMappedPrefix)) {
    // The remaining 12 bytes stay zero, as the defaulted comparison of Address covers all 16.
    std::memcpy(a.bytes.data(), v6 + 12, 4);
    return a;
  }
  a.v6 = true;
  std::memcpy(a.bytes.data(), v6, 16);
  return a;
}

std::string Format(const Address& a) {
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

std::optional<std::string> Canonical(std::string_view text) {
  auto a = Parse(text);
  if (!a) return std::nullopt;
  return Format(*a);
}

bool Network::Contains(const Address& a) const {
  if (a.v6 != base.v6) return false;
  const int whole = prefix / 8;
  if (std::memcmp(a.bytes.data(), base.bytes.data(), whole) != 0) return false;
  const int rest = prefix % 8;
  // Also keeps a /128 from reading bytes[16], one past the end.
  if (rest == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == base.bytes[whole];
}

std::optional<Network> ParseNetwork(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string_view addr = text.substr(0, slash);
  // The mapped form is recognised before Parse turns it into IPv4, since the prefix
  // length then counts from the IPv4 part.
  bool mapped = false;
  if (addr.find(':') != std::string_view::npos) {
    std::uint8_t v6[16];
    const std::string s(addr);
    mapped = ::inet_pton(AF_INET6, s.c_str(), v6) == 1 && std::equal(v6, v6 + 12, kMappedPrefix);
  }
  auto base = Parse(addr);
  if (!base) return std::nullopt;
  const int bits = base->v6 ? 128 : 32;
  // Without a slash the whole length counts, 32 for a mapped address too.
  int prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // Decimal without a sign or leading zeros, as a CIDR length is written.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + (c - '0');
    }
    if (mapped) {
      if (prefix < 96 || prefix > 128) return std::nullopt;
      prefix -= 96;
    } else if (prefix > bits) {
      return std::nullopt;
    }
  }
  Network n{*base, prefix};
  const int len = base->v6 ? 16 : 4;
  for (int i = 0; i < len; ++i) {
    const int keep = std::clamp(prefix - i * 8, 0, 8);
    n.base.bytes[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return n;
}

}  // namespace velmora::ip
