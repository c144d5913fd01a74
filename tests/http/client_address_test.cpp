/*
 * Runs a peer address, proxy settings and request headers through ExtractClientIP and
 * FromTrustedProxy and compares the results with tables of expected answers. The settings are
 * built once, at namespace scope, by passing small configurations through ProxySettingsOf, so the
 * tables also depend on that conversion, which the last test checks by itself. Rows point at these
 * shared settings, and the loops turn their header lists into real Headers just before each call.
 * The rule behind the tables is that a header counts only if the switch is on and the peer is in
 * the trusted list.
 */
#include "http/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "http/headers.h"
#include "http/message.h"

namespace velmora::http {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Goes through ProxySettingsOf instead of filling ProxySettings by hand, so proxies are written as
// text and parsed as they would be from a configuration. The Config is gone on return, so the
// result has to own whatever it keeps.
ProxySettings settings(bool trust, std::vector<std::string> proxies, std::string header = "") {
  config::Config c;
  c.Server.TrustProxyHeaders = trust;
  c.Server.TrustedProxies = std::move(proxies);
  c.Server.ClientIPHeader = std::move(header);
  return ProxySettingsOf(&c);
}

const std::vector<std::string> kLoopback = config::Default().Server.TrustedProxies;
// Has the same proxy list as kOn, so a different answer between the two comes from the switch
// alone.
const ProxySettings kOff = settings(false, kLoopback);
const ProxySettings kOn = settings(true, kLoopback);
// With a header named here, a single valid address in it wins over X-Forwarded-For. A malformed,
// repeated or list value is passed over, and X-Forwarded-For is used if there is one.
const ProxySettings kOnCF = settings(true, kLoopback, "CF-Connecting-IP");
const ProxySettings kOffCF = settings(false, kLoopback, "CF-Connecting-IP");
const ProxySettings kTrueClient = settings(true, kLoopback, "True-Client-IP");
const ProxySettings kChain = settings(true, {"127.0.0.1", "10.0.0.0/8", "2001:db8:ffff::/48"});
// The switch is on but nobody is listed, which must give the same answers as trusting no peer.
const ProxySettings kNoProxies = settings(true, {});

// Add keeps repeated names as separate lines in their given order. The rows with two
// X-Forwarded-For lines or a doubled provider header depend on that.
http::Headers headersOf(const HeaderList& list) {
  http::Headers h;
  for (const auto& [name, value] : list) h.Add(name, value);
  return h;
}

TEST(ExtractClientIP, OnlyWhatTrustedProxiesAppendedCounts) {
  struct Case {
    std::string name, remote;
    const ProxySettings* proxy;
    HeaderList headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The connection's own address, canonical.
      {"remote v4", "192.0.2.7:51234", &kOff, {}, "192.0.2.7"},
      {"remote v6", "[2001:DB8::0:1]:443", &kOff, {}, "2001:db8::1"},
      {"remote v4-mapped", "[::ffff:192.0.2.7]:443", &kOff, {}, "192.0.2.7"},
      {"remote without port", " 192.0.2.7 ", &kOff, {}, "192.0.2.7"},
      {"remote garbage", "not-an-address", &kOff, {}, "not-an-address"},
      {"remote name with port", "host.example:80", &kOff, {}, "host.example"},
      {"remote garbage with headers", "not-an-address", &kOn, {{"X-Forwarded-For", "198.51.100.1"}}, "not-an-address"},
      {"no headers from a proxy", "[::1]:9", &kOn, {}, "::1"},
      // The switch off: headers never count, not even from loopback.
      {"switch off", "127.0.0.1:1", &kOff,
       {{"X-Forwarded-For", "198.51.100.1"}, {"CF-Connecting-IP", "203.0.113.9"}}, "127.0.0.1"},
      {"switch off with the provider header set", "127.0.0.1:1", &kOffCF,
       {{"CF-Connecting-IP", "203.0.113.9"}}, "127.0.0.1"},
      // A peer that is no trusted proxy is the client, whatever it sends.
      {"untrusted peer sends X-Forwarded-For", "192.0.2.7:1", &kOn, {{"X-Forwarded-For", "198.51.100.1"}},
       "192.0.2.7"},
      {"untrusted peer sends the provider header", "192.0.2.7:1", &kOnCF,
       {{"CF-Connecting-IP", "198.51.100.1"}}, "192.0.2.7"},
      {"untrusted peer forges a trusted hop", "192.0.2.7:1", &kChain,
       {{"X-Forwarded-For", "198.51.100.1, 10.0.0.1"}}, "192.0.2.7"},
      {"no trusted proxies configured", "127.0.0.1:1", &kNoProxies, {{"X-Forwarded-For", "198.51.100.1"}},
       "127.0.0.1"},
      // From the right: what the nearest proxy appended, not what the client wrote.
      {"proxy appends the client", "127.0.0.1:1", &kOn, {{"X-Forwarded-For", "198.51.100.1"}}, "198.51.100.1"},
      {"spoofed leftmost entry", "127.0.0.1:1", &kOn, {{"X-Forwarded-For", "203.0.113.66, 198.51.100.1"}},
       "198.51.100.1"},
      {"several spoofed entries, one broken", "127.0.0.1:1", &kOn,
       {{"X-Forwarded-For", "1.1.1.1, unknown, 203.0.113.66,198.51.100.1"}}, "198.51.100.1"},
      {"spoofed entry naming a trusted proxy", "127.0.0.1:1", &kOn,
       {{"X-Forwarded-For", "127.0.0.1, 198.51.100.1"}}, "198.51.100.1"},
      {"client line before the proxy's line", "127.0.0.1:1", &kOn,
       {{"X-Forwarded-For", "203.0.113.66"}, {"x-forwarded-for", "198.51.100.1"}}, "198.51.100.1"},
      {"blanks around entries", "127.0.0.1:1", &kOn, {{"X-Forwarded-For", "203.0.113.66 ,\t198.51.100.1 "}},
       "198.51.100.1"},
      // Chains of trusted proxies are walked past.
      {"chain of trusted proxies", "127.0.0.1:1", &kChain,
       {{"X-Forwarded-For", "203.0.113.66, 198.51.100.1, 10.1.2.3, 10.200.0.9"}}, "198.51.100.1"},
      {"chain over several header lines", "127.0.0.1:1", &kChain,
       {{"X-Forwarded-For", "203.0.113.66, 198.51.100.1"}, {"X-Forwarded-For", "10.1.2.3"}}, "198.51.100.1"},
      {"every hop trusted", "127.0.0.1:1", &kChain, {{"X-Forwarded-For", "10.0.0.5, 10.0.0.6"}}, "10.0.0.5"},
      {"untrusted hop ends the walk", "127.0.0.1:1", &kOn, {{"X-Forwarded-For", "198.51.100.1, 10.1.2.3"}},
       "10.1.2.3"},
      {"just outside the range", "127.0.0.1:1", &kChain, {{"X-Forwarded-For", "198.51.100.1, 11.0.0.1"}},
       "11.0.0.1"},
      {"just below the range", "127.0.0.1:1", &kChain, {{"X-Forwarded-For", "198.51.100.1, 9.255.255.255"}},
       "9.255.255.255"},
      {"peer outside the list", "10.0.0.1:1", &kOn, {{"X-Forwarded-For", "198.51.100.1"}}, "10.0.0.1"},
      {"peer inside a range", "10.3.4.5:1", &kChain, {{"X-Forwarded-For", "198.51.100.1"}}, "198.51.100.1"},
      // IPv6.
      {"ipv6 loopback proxy", "[::1]:9", &kOn, {{"X-Forwarded-For", "2001:DB8::0:1"}}, "2001:db8::1"},
      {"ipv6 chain", "[2001:db8:ffff:1::1]:443", &kChain,
       {{"X-Forwarded-For", "2001:db8:1::66, 2001:db8:1::5, 2001:db8:ffff:2::1"}}, "2001:db8:1::5"},
      {"ipv6 just outside the range", "[2001:db8:ffff::9]:9", &kChain,
       {{"X-Forwarded-For", "2001:db8:1::5, 2001:db8:fffe::1"}}, "2001:db8:fffe::1"},
      {"ipv4-mapped entry", "127.0.0.1:1", &kOn, {{"X-Forwarded-For", "::ffff:198.51.100.1"}}, "198.51.100.1"},
      {"ipv4-mapped peer is a trusted proxy", "[::ffff:127.0.0.1]:5", &kOn, {{"X-Forwarded-For", "198.51.100.1"}},
       "198.51.100.1"},
      {"ipv4-mapped trusted hop", "127.0.0.1:1", &kChain,
       {{"X-Forwarded-For", "198.51.100.1, ::ffff:10.0.0.7"}}, "198.51.100.1"},
      // A malformed entry is never a key: the walk stops at the last good address.
      {"malformed rightmost entry", "127.0.0.1:1", &kOn, {{"X-Forwarded-For", "198.51.100.1, unknown"}},
       "127.0.0.1"},
      {"malformed behind a trusted hop", "127.0.0.1:1", &kChain,
       {{"X-Forwarded-For", "198.51.100.1, garbage, 10.0.0.7"}}, "10.0.0.7"},
      {"trailing comma", "127.0.0.1:1", &kOn, {{"X-Forwarded-For", "198.51.100.1,"}}, "127.0.0.1"},
      {"empty header", "127.0.0.1:1", &kOn, {{"X-Forwarded-For", ""}}, "127.0.0.1"},
      {"entry with a port", "127.0.0.1:1", &kOn, {{"X-Forwarded-For", "198.51.100.1:443"}}, "127.0.0.1"},
      {"bracketed ipv6 entry", "127.0.0.1:1", &kOn, {{"X-Forwarded-For", "[2001:db8::1]"}}, "127.0.0.1"},
      {"leading zeros are not an address", "127.0.0.1:1", &kOn, {{"X-Forwarded-For", "010.0.0.1"}}, "127.0.0.1"},
      {"zone id", "127.0.0.1:1", &kOn, {{"X-Forwarded-For", "fe80::1%eth0"}}, "127.0.0.1"},
      // The provider header: only when configured.
      {"provider header not configured", "127.0.0.1:1", &kOn,
       {{"CF-Connecting-IP", "203.0.113.9"}, {"X-Forwarded-For", "198.51.100.1"}}, "198.51.100.1"},
      {"provider header alone, not configured", "127.0.0.1:1", &kOn, {{"CF-Connecting-IP", "203.0.113.9"}},
       "127.0.0.1"},
      {"provider header configured", "127.0.0.1:1", &kOnCF,
       {{"CF-Connecting-IP", " 203.0.113.9 "}, {"X-Forwarded-For", "198.51.100.1"}}, "203.0.113.9"},
      {"provider header in another case", "127.0.0.1:1", &kOnCF, {{"cf-connecting-ip", "203.0.113.9"}},
       "203.0.113.9"},
      {"provider header ipv6 canonical", "127.0.0.1:1", &kOnCF, {{"CF-Connecting-IP", "2001:0db8:0:0::1"}},
       "2001:db8::1"},
      {"malformed provider header", "127.0.0.1:1", &kOnCF,
       {{"CF-Connecting-IP", "garbage"}, {"X-Forwarded-For", "198.51.100.1"}}, "198.51.100.1"},
      {"provider header holding a list", "127.0.0.1:1", &kOnCF,
       {{"CF-Connecting-IP", "203.0.113.9, 198.51.100.1"}}, "127.0.0.1"},
      {"provider header twice", "127.0.0.1:1", &kOnCF,
       {{"CF-Connecting-IP", "203.0.113.9"}, {"CF-Connecting-IP", "203.0.113.10"},
        {"X-Forwarded-For", "198.51.100.1"}},
       "198.51.100.1"},
      {"another provider's header", "127.0.0.1:1", &kTrueClient,
       {{"CF-Connecting-IP", "203.0.113.9"}, {"True-Client-IP", "198.51.100.4"}}, "198.51.100.4"},
  };
  // The row's name is printed with a mismatch, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractClientIP(c.remote, headersOf(c.headers), *c.proxy), c.want) << c.name;
  }
}

// Takes no headers: the answer depends only on the switch and on whether the peer is in the list.
// A peer that does not parse is not trusted.
TEST(FromTrustedProxy, TheSwitchAndThePeer) {
  struct Case {
    std::string name, remote;
    const ProxySettings* proxy;
    bool want;
  };
  const std::vector<Case> cases = {
      {"loopback proxy", "127.0.0.1:8080", &kOn, true},
      {"another loopback address", "127.0.0.53:1", &kOn, true},
      {"ipv6 loopback", "[::1]:1", &kOn, true},
      {"ipv4-mapped loopback", "[::ffff:127.0.0.1]:1", &kOn, true},
      {"switch off", "127.0.0.1:8080", &kOff, false},
      {"outside peer", "192.0.2.7:1", &kOn, false},
      {"range", "10.9.8.7:1", &kChain, true},
      {"empty list", "127.0.0.1:1", &kNoProxies, false},
      {"garbage peer", "not-an-address", &kOn, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromTrustedProxy(c.remote, *c.proxy), c.want) << c.name;
  }
}

TEST(ProxySettingsOf, FromTheServerSection) {
  // A null configuration is valid input and means that no header is believed and no proxy is
  // trusted.
  const ProxySettings none = ProxySettingsOf(nullptr);
  EXPECT_FALSE(none.trustHeaders);
  EXPECT_TRUE(none.trustedProxies.empty());

  config::Config c;
  const ProxySettings defaults = ProxySettingsOf(&c);
  EXPECT_FALSE(defaults.trustHeaders);
  // Stops the test here if the count is wrong, since the next lines index both elements.
  ASSERT_EQ(defaults.trustedProxies.size(), 2u);
  // The expected side is parsed too, so networks are compared, not their spelling.
  EXPECT_EQ(defaults.trustedProxies[0], *ip::ParseNetwork("127.0.0.0/8"));
  EXPECT_EQ(defaults.trustedProxies[1], *ip::ParseNetwork("::1"));
  EXPECT_EQ(defaults.clientIPHeader, "");

  // Changes the same Config after the default settings were taken from it, then converts it again
  // to show that each field is carried over.
  c.Server.TrustProxyHeaders = true;
  c.Server.TrustedProxies = {"10.0.0.0/8", "2001:db8::/32"};
  c.Server.ClientIPHeader = "CF-Connecting-IP";
  const ProxySettings set = ProxySettingsOf(&c);
  EXPECT_TRUE(set.trustHeaders);
  ASSERT_EQ(set.trustedProxies.size(), 2u);
  EXPECT_EQ(set.trustedProxies[1], *ip::ParseNetwork("2001:db8::/32"));
  EXPECT_EQ(set.clientIPHeader, "CF-Connecting-IP");
}

}  // namespace
}  // namespace velmora::http
