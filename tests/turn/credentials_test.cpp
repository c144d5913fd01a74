#include "turn/credentials.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>

namespace velmora::turn {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point unixTime(std::int64_t s) { return system_clock::time_point(seconds(s)); }

// Decodes standard Base64 and prints the bytes as lowercase hex, so the published HMAC
// vectors (given in hex) can be compared with the password as it goes out.
std::string base64ToHex(const std::string& b64) {
  std::string raw(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return "invalid base64";
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) --n;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(raw[i]);
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

TEST(TURNRESTPasswordTest, MatchesPublishedHMACSHA1Vectors) {
  struct Case {
    std::string key, data, hex, base64;
  };
  const Case cases[] = {
      // RFC 2202 test case 2.
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "7/zfauXrL6LSdBbV8YTfnCWafHk="},
      // RFC 2202 test case 6: a key longer than the SHA-1 block is hashed first.
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112", "qkrl4VJy0A6VcFY3zoo7Ve1AIRI="},
      // Empty key and empty message (widely published value).
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d", "+9sdGxiqbAgyS31ktx+3Y3BpDh0="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string pw = computeTURNRESTPassword(c.key, c.data);
    EXPECT_EQ(pw, c.base64);
    EXPECT_EQ(base64ToHex(pw), c.hex);
  }
}

TEST(TURNRESTPasswordTest, IsTwentyEightPaddedStandardBase64Characters) {
  for (const char* user : {"1700000120:u-0123456789ab", "1:a", "9999999999:admin-probe"}) {
    const std::string pw = computeTURNRESTPassword("north-wind", user);
    EXPECT_EQ(pw.size(), 28u) << user;
    EXPECT_EQ(pw.back(), '=') << user;
    EXPECT_EQ(pw.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << pw;
  }
}

TEST(TURNRESTCredentialsTest, UsernameCarriesExpiryAndPasswordIsItsHMAC) {
  // Password computed independently:
  //   printf '1700000120:u-0123456789ab' | openssl dgst -sha1 -hmac north-wind -binary | base64
  auto c = GenerateTURNRESTCredentials("north-wind", "u-0123456789ab", 120,
                                       unixTime(1700000000));
  EXPECT_EQ(c.Username, "1700000120:u-0123456789ab");
  EXPECT_EQ(c.Credential, "SKEfI+cJ4qS64pNhAp3iPWN5Np0=");
}

TEST(TURNRESTCredentialsTest, ExpiryUsesWholeSecondsOfNow) {
  struct Case {
    system_clock::time_point now;
    std::int64_t ttl;
    std::string username;
  };
  const Case cases[] = {
      {unixTime(1700000000) + std::chrono::milliseconds(999), 60, "1700000060:u"},
      {unixTime(1700000000), 0, "1700000000:u"},
      {unixTime(1700000000), 86400, "1700086400:u"},
      // Before 1970 the second is the one that began earlier.
      {unixTime(-10) - std::chrono::milliseconds(500), 5, "-6:u"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GenerateTURNRESTCredentials("s", "u", c.ttl, c.now).Username, c.username);
  }
}

TEST(TURNRESTCredentialsTest, UserIDWithColonsIsKeptAfterTheExpiry) {
  auto c = GenerateTURNRESTCredentials("secret", "a:b:c", 30, unixTime(1000));
  EXPECT_EQ(c.Username, "1030:a:b:c");
  EXPECT_EQ(c.Username.substr(0, c.Username.find(':')), "1030");
  EXPECT_EQ(c.Credential, computeTURNRESTPassword("secret", "1030:a:b:c"));
}

TEST(TURNRESTCredentialsTest, SameSecondGivesSameCredentialsAndOthersDiffer) {
  const auto t = unixTime(1700000000);
  auto a = GenerateTURNRESTCredentials("secret", "u-1", 120, t);
  auto b = GenerateTURNRESTCredentials("secret", "u-1", 120, t + std::chrono::milliseconds(700));
  EXPECT_EQ(a, b);

  EXPECT_NE(GenerateTURNRESTCredentials("secret", "u-1", 120, t + seconds(1)).Credential,
            a.Credential);
  EXPECT_NE(GenerateTURNRESTCredentials("other", "u-1", 120, t).Credential, a.Credential);
  EXPECT_NE(GenerateTURNRESTCredentials("secret", "u-2", 120, t).Credential, a.Credential);
}

}  // namespace
}  // namespace velmora::turn
