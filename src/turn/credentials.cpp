#include "turn/credentials.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"

namespace velmora::turn {

TURNRESTCredentials GenerateTURNRESTCredentials(std::string_view sharedSecret,
                                                std::string_view userID,
                                                std::int64_t ttlSeconds,
                                                std::chrono::system_clock::time_point now) {
  const std::int64_t unix =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  TURNRESTCredentials c;
  c.Username = fmt::format("{}:{}", unix + ttlSeconds, userID);
  c.Credential = computeTURNRESTPassword(sharedSecret, c.Username);
  return c;
}

std::string computeTURNRESTPassword(std::string_view sharedSecret, std::string_view username) {
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty[1] = {0};
  const void* key = sharedSecret.empty() ? static_cast<const void*>(kEmpty) : sharedSecret.data();
  const auto* msg = username.empty() ? kEmpty
                                     : reinterpret_cast<const unsigned char*>(username.data());

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha1(), key, static_cast<int>(sharedSecret.size()), msg, username.size(), mac,
           &macLen) == nullptr) {
    // Only an allocation failure or a crippled crypto library gets here; handing out a
    // password that no TURN server accepts would fail silently much later.
    std::fputs("HMAC-SHA1 failed\n", stderr);
    std::abort();
  }

  return base64::Encode(std::string_view(reinterpret_cast<const char*>(mac), macLen), base64::Alphabet::standard,
                        base64::Padding::required);
}

}  // namespace velmora::turn
