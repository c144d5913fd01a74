#pragma once
// Request facts the room endpoint decides on before anything else: whether a WebSocket
// request comes from an acceptable page (origin check), which address the client has, and
// the random user id of a new participant.
#include <string>
#include <string_view>
#include <vector>

namespace velmora::hub {

// Whether a WebSocket request may proceed. originHeader and hostHeader are the raw header
// values (empty when absent); tls tells whether the request arrived over TLS.
// With allowed origins, the origin's scheme://host must equal one of them (default ports
// dropped); without, the origin must name the request's own Host (and be https over TLS).
bool CheckOrigin(std::string_view originHeader, std::string_view hostHeader, bool tls,
                 const std::vector<std::string>& allowedOrigins);

// Trimmed, lower-cased host[:port] with the scheme's default port dropped; an IPv6 host
// keeps its brackets. A value without a well-formed port is returned as it is.
std::string normalizeHostPort(std::string_view scheme, std::string_view hostport);

// The client's address as a text key. With trustProxyHeaders, CF-Connecting-IP (when it is
// an IP address) and then the first element of X-Forwarded-For are used; otherwise, or when
// they give nothing, the host part of the connection's remote address ("ip:port" or
// "[ipv6]:port"). IP addresses come back in canonical form (lower-case, compressed IPv6);
// an IPv4-mapped IPv6 address becomes its dotted IPv4 form, so that one client has one key
// whether it arrives over IPv4, a dual-stack socket or a proxy.
std::string ExtractClientIP(std::string_view remoteAddr, bool trustProxyHeaders,
                            std::string_view cfConnectingIP, std::string_view xForwardedFor);

// "u-" and 12 lowercase hexadecimal digits from the secure random source.
std::string generateUserID();

}  // namespace velmora::hub
