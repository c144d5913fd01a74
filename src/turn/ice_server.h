#pragma once
// The ICE server record that browsers and our own peer connections receive, its JSON form,
// and the public STUN entry every provider falls back to.
#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora {
class JsonWriter;
}

namespace velmora::turn {

// The public STUN service browsers use when nothing better is configured. It must answer
// on UDP port 3478.
inline constexpr std::string_view kDefaultPublicSTUNHost = "stun.cloudflare.com";

// One ICE server as handed to a browser: {"urls": "..." or [...], "username", "credential"}.
struct ICEServer {
  std::vector<std::string> URLs;
  bool URLList = false;  // written as a list (TURN entries) rather than one string (STUN)
  std::string Username;  // omitted when empty
  std::string Credential;

  bool operator==(const ICEServer&) const = default;
  // "urls" is a plain string only when URLList is false and there is exactly one URL;
  // any other count cannot be a single string and is written as a list.
  void WriteJSON(JsonWriter& w) const;
};

void WriteICEServersJSON(JsonWriter& w, const std::vector<ICEServer>& servers);

// {"urls": "stun:<host>:3478"} without user name or credential.
ICEServer PublicSTUNEntry(std::string_view host = kDefaultPublicSTUNHost);

// Reads one record as other services send it: "urls" may be a string or a list (list
// members that are not strings are skipped; any other type gives no URL); "username" and
// "credential" may be absent or null. Fails with exactly "missing urls" when "urls" is
// absent or null, so that callers can name that case in their own words.
Result<ICEServer> ParseICEServer(const boost::json::value& v);
// A JSON array of such records, in order; the first bad record fails the whole list.
Result<std::vector<ICEServer>> ParseICEServers(const boost::json::value& v);

}  // namespace velmora::turn
