#pragma once
// Splitting "host:port" and "[ipv6]:port", the form of listen addresses, Host headers and
// peer addresses.
#include <optional>
#include <string_view>

namespace velmora {

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 address; may be empty
  std::string_view port;  // the text after the last colon, unchecked; may be empty
  bool operator==(const HostPort&) const = default;
};

// The parts of s, viewing into s; nullopt when there is no port (no colon, or a bare IPv6
// address) or the form is broken: several colons outside brackets, an unclosed or stray
// bracket, or anything between "]" and the last colon.
std::optional<HostPort> SplitHostPort(std::string_view s);

}  // namespace velmora
