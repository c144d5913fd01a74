#pragma once
// Time-limited TURN credentials derived from a secret shared with the TURN server (the
// usual "TURN REST" scheme): the user name carries its own expiry, and the password is an
// HMAC of the user name, so the TURN server can check both without asking us.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::turn {

struct TURNRESTCredentials {
  std::string Username;    // "<unix expiry>:<user id>"
  std::string Credential;  // computeTURNRESTPassword(secret, Username)

  bool operator==(const TURNRESTCredentials&) const = default;
};

// The expiry is now (whole Unix seconds) plus ttlSeconds; the user id is kept unchanged,
// colons included, so the expiry always ends at the first colon.
TURNRESTCredentials GenerateTURNRESTCredentials(std::string_view sharedSecret,
                                                std::string_view userID,
                                                std::int64_t ttlSeconds,
                                                std::chrono::system_clock::time_point now);

// Base64 (standard alphabet, padded: 28 characters) of HMAC-SHA1(key = sharedSecret,
// message = username).
std::string computeTURNRESTPassword(std::string_view sharedSecret, std::string_view username);

}  // namespace velmora::turn
