#pragma once
// IP addresses and CIDR ranges as the server reads them from its configuration and from
// request headers: one canonical text per address, so that a client has one key however
// its address was written.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::ip {

struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address in the first four

  bool operator==(const Address&) const = default;
};

// Strict parse of a bare IPv4 or IPv6 literal (no brackets, port, zone or blanks). An
// IPv4-mapped IPv6 address is the IPv4 address it carries: a dual-stack socket shows an
// IPv4 client that way.
std::optional<Address> Parse(std::string_view text);

// Dotted IPv4, or compressed lower-case IPv6.
std::string Format(const Address& a);

// Format(Parse(text)), or nullopt when text is not an address.
std::optional<std::string> Canonical(std::string_view text);

struct Network {
  Address base;  // host bits cleared
  int prefix = 0;

  bool Contains(const Address& a) const;
  bool operator==(const Network&) const = default;
};

// A single address ("10.0.0.1", "::1": the whole length) or a CIDR range ("10.0.0.0/8",
// "fd00::/8"; host bits are cleared). A range written as an IPv4-mapped IPv6 prefix of 96
// bits or more is the IPv4 range it covers, like the addresses it must match.
std::optional<Network> ParseNetwork(std::string_view text);

}  // namespace velmora::ip
