/*
 * Checks the text form of IP addresses, the parsing of networks and the membership test, in
 * tables. One rule runs through all three: an IPv4-mapped IPv6 address or range is treated as the
 * IPv4 one it stands for. Contains is tested on what ParseNetwork and Parse return, so its table
 * relies on both accepting its inputs.
 */
#include "base/ip_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::ip {
namespace {

TEST(IPAddress, CanonicalText) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // In ::FFFF:c000:0207 the last two groups are the bytes c0 00 02 07, which gives 192.0.2.7. The
  // last row has 10 bytes, nine of address and a NUL; a parser that stops at the NUL would wrongly
  // accept it.
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8::0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::1", "::1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4-mapped: the IPv4 client behind a dual-stack socket
      {"::FFFF:c000:0207", "192.0.2.7"},
      {"64:ff9b::192.0.2.7", "64:ff9b::c000:207"},  // only the mapped prefix is IPv4
      {"", std::nullopt},
      {" 192.0.2.7", std::nullopt},
      {"192.0.2.7 ", std::nullopt},
      {"010.0.0.1", std::nullopt},  // leading zeros read as octal by some parsers
      {"192.0.2", std::nullopt},
      {"192.0.2.256", std::nullopt},
      {"192.0.2.7:80", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"2001:db8::1::2", std::nullopt},
      {"unknown", std::nullopt},
      {std::string(100, '1'), std::nullopt},
      {std::string("192.0.2.7\0", 10), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Canonical(c.in), c.want) << c.in;
  }
}

TEST(IPNetwork, ParsesAddressesAndRanges) {
  struct Case {
    std::string in;
    std::optional<std::string> base;  // Format of the base address; nullopt: refused
    // Rows that expect a refusal leave this out, as the loop skips them before comparing it.
    int prefix = 0;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0", 8},
      {"10.1.2.3/8", "10.0.0.0", 8},  // host bits cleared
      {"192.0.2.7", "192.0.2.7", 32},
      {"192.0.2.7/32", "192.0.2.7", 32},
      {"0.0.0.0/0", "0.0.0.0", 0},
      {"172.16.0.0/12", "172.16.0.0", 12},
      {"172.31.255.255/12", "172.16.0.0", 12},
      {"::1", "::1", 128},
      {"fd00::/8", "fd00::", 8},
      {"2001:db8:abcd:12ff::1/52", "2001:db8:abcd:1000::", 52},
      {"::/0", "::", 0},
      {"::ffff:10.0.0.0/104", "10.0.0.0", 8},  // a mapped range is the IPv4 range it covers
      {"::ffff:192.0.2.7", "192.0.2.7", 32},
      {"", std::nullopt},
      {"/8", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"10.0.0.0/33", std::nullopt},
      {"::/129", std::nullopt},
      {"10.0.0.0/08", std::nullopt},
      {"10.0.0.0/+8", std::nullopt},
      {"10.0.0.0/-1", std::nullopt},
      {"10.0.0.0/8 ", std::nullopt},
      {" 10.0.0.0/8", std::nullopt},
      {"10.0.0.0/8/8", std::nullopt},
      {"10.0.0.0/1000", std::nullopt},
      {"::ffff:10.0.0.0/95", std::nullopt},
      {"proxy.example", std::nullopt},
      {"[::1]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto n = ParseNetwork(c.in);
    if (!c.base) {
      EXPECT_FALSE(n) << c.in;
      continue;
    }
    ASSERT_TRUE(n) << c.in;
    EXPECT_EQ(Format(n->base), *c.base) << c.in;
    EXPECT_EQ(n->prefix, c.prefix) << c.in;
  }
}

TEST(IPNetwork, Contains) {
  struct Case {
    std::string network, address;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"172.16.0.0/12", "172.31.0.1", true},
      {"172.16.0.0/12", "172.32.0.1", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // the families never mix
      {"::/0", "192.0.2.7", false},
      {"::/0", "2001:db8::1", true},
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"127.0.0.0/8", "::ffff:127.0.0.2", true},  // a dual-stack socket's loopback peer
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "11.1.2.3", false},
  };
  for (const auto& c : cases) {
    auto n = ParseNetwork(c.network);
    auto a = Parse(c.address);
    // Both must parse first, so that a bad table row is not taken for a wrong answer from
    // Contains.
    ASSERT_TRUE(n && a) << c.network << " " << c.address;
    EXPECT_EQ(n->Contains(*a), c.want) << c.network << " contains " << c.address;
  }
}

}  // namespace
}  // namespace velmora::ip
