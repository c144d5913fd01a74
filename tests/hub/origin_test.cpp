/*
 * Table-driven checks of host normalisation, the origin decision and generated user ids. The two
 * CheckOrigin tests cover its two modes: with an empty list the origin is compared with the
 * request's host, with a filled list only with the list's entries. Rows go straight to the
 * functions with no hub behind them, so they do not depend on each other's order.
 */
#include "hub/origin.h"

#include <gtest/gtest.h>

#include <set>

namespace velmora::hub {
namespace {

// Which port is dropped depends on the scheme: 443 goes only with https and 80 only with http, so
// "example.com:443" under http keeps its port. Text that does not split cleanly into host and port
// comes back unchanged.
TEST(NormalizeHostPort, DropsDefaultPortsAndKeepsIPv6Brackets) {
  struct Case {
    std::string_view scheme, in, out;
  };
  for (auto [scheme, in, out] : {
           Case{"https", "Example.COM:443", "example.com"},
           Case{"https", " example.com ", "example.com"},
           Case{"http", "example.com:80", "example.com"},
           Case{"http", "example.com:443", "example.com:443"},
           Case{"https", "example.com:80", "example.com:80"},
           Case{"https", "example.com:8443", "example.com:8443"},
           Case{"https", "[::1]:443", "[::1]"},
           Case{"http", "[2001:DB8::1]:8080", "[2001:db8::1]:8080"},
           Case{"http", "[::1]", "[::1]"},            // no port: as it is
           Case{"http", "example.com", "example.com"},
           Case{"http", "::1", "::1"},                // bare IPv6: not host:port
           Case{"http", "[::1]x:80", "[::1]x:80"},    // broken: as it is
       }) {
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(normalizeHostPort(scheme, in), out) << scheme << " " << in;
  }
}

// The tls flag works in one direction: an http origin is refused over tls, while an https origin
// passes over plain http. In the "unparsable" row both sides hold the same text, so a plain string
// comparison would wrongly accept it.
TEST(CheckOrigin, SameHostWithoutAllowedList) {
  struct Case {
    std::string_view name, origin, host;
    bool tls;
    bool ok;
  };
  for (auto [name, origin, host, tls, ok] : {
           Case{"missing origin", "", "example.com", false, false},
           Case{"blank origin", "  ", "example.com", false, false},
           Case{"same host http", "http://example.com", "example.com", false, true},
           Case{"tls, capitals and :443", "HTTPS://EXAMPLE.COM:443", "example.com", true, true},
           Case{"http origin over tls", "http://example.com", "example.com", true, false},
           Case{"https origin over plain http", "https://example.com", "example.com", false, true},
           Case{"explicit default port on Host", "http://example.com", "example.com:80", false, true},
           Case{"other port", "http://example.com:8080", "example.com", false, false},
           Case{"same non-default port", "http://example.com:8080", "example.com:8080", false, true},
           Case{"other host", "http://evil.example", "example.com", false, false},
           Case{"missing Host", "http://example.com", "", false, false},
           Case{"null origin", "null", "example.com", false, false},
           Case{"no host", "http:/example.com", "example.com", false, false},
           Case{"other scheme", "ftp://example.com", "example.com", false, false},
           Case{"unparsable", "http://exa mple.com", "exa mple.com", false, false},
           Case{"ipv6 default port", "https://[::1]:443", "[::1]", true, true},
           Case{"ipv6 with port", "http://[::1]:8080", "[::1]:8080", false, true},
           Case{"ipv6 other port", "http://[::1]:8080", "[::1]:8081", false, false},
           Case{"ipv6 capitals", "http://[2001:DB8::1]", "[2001:db8::1]", false, true},
           Case{"userinfo ignored", "http://user@example.com", "example.com", false, true},
       }) {
    EXPECT_EQ(CheckOrigin(origin, host, tls, {}), ok) << name;
  }
}

TEST(CheckOrigin, AllowedListMatchesSchemeHostAndPort) {
  const std::vector<std::string> allowed = {
      "not a url",
      " https://Room.Example.org:443/ ",
      "http://localhost:8080",
      "http://[::1]",
  };
  struct Case {
    std::string_view origin;
    bool ok;
  };
  for (auto [origin, ok] : {
           Case{"https://room.example.org", true},
           Case{"https://ROOM.example.org:443", true},
           Case{"http://room.example.org", false},
           Case{"https://room.example.org:8443", false},
           Case{"http://localhost:8080", true},
           Case{"http://localhost", false},
           Case{"http://[::1]:80", true},
           Case{"http://[::1]:8080", false},
           Case{"https://evil.example", false},
           Case{"", false},
       }) {
    // The request's Host plays no part with an allowed list.
    EXPECT_EQ(CheckOrigin(origin, "evil.example", true, allowed), ok) << origin;
  }
}

TEST(GenerateUserID, LowercaseHexWithPrefix) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string id = generateUserID();
    // 14 characters are the prefix "u-" and 12 hex digits.
    ASSERT_EQ(id.size(), 14u) << id;
    EXPECT_EQ(id.substr(0, 2), "u-");
    // The search starts at index 2, because the prefix itself holds characters that are not hex
    // digits.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace velmora::hub
