#pragma once
// Request facts the room endpoint decides on before anything else: whether a WebSocket
// request comes from an acceptable page (origin check) and the random user id of a new
// participant. The client's address is in http/client_address.h.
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

// "u-" and 12 lowercase hexadecimal digits from the secure random source.
std::string generateUserID();

}  // namespace velmora::hub
