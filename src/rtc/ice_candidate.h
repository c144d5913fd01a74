#pragma once
// ICE candidate attribute syntax (RFC 8839 section 5.1), as trickled by browsers:
// "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>
// [raddr <a> rport <p>] [tcptype <t>] [<name> <value>]...".
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::rtc {

struct IceCandidate {
  std::string foundation;
  uint32_t component = 1;
  std::string transport;  // lower case: "udp" or "tcp"
  uint32_t priority = 0;
  std::string address;  // an IP literal or, for mDNS candidates, a host name
  uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::string relatedAddress;
  uint16_t relatedPort = 0;
  std::string tcpType;

  bool IsMdns() const;
};

// Accepts the text with or without the leading "candidate:" (and "a=candidate:").
Result<IceCandidate> ParseIceCandidate(std::string_view text);

}  // namespace velmora::rtc
