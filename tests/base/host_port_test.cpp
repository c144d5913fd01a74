/*
 * Checks how SplitHostPort divides "host:port" text, with one table of inputs and a test of where
 * the parts point. An optional result separates refused input, nullopt, from accepted input with
 * empty parts.
 */
#include "base/host_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora {
namespace {

TEST(HostPort, Splits) {
  struct Case {
    std::string in;
    std::optional<HostPort> want;
  };
  // Brackets are removed from the host and are the only way to give one that contains colons. A
  // bracket anywhere else, or a second colon outside them, refuses the whole input.
  const Case cases[] = {
      {"example.com:443", HostPort{"example.com", "443"}},
      {"127.0.0.1:8080", HostPort{"127.0.0.1", "8080"}},
      {"[::1]:8080", HostPort{"::1", "8080"}},
      {"[fe80::1%eth0]:80", HostPort{"fe80::1%eth0", "80"}},
      {"[::ffff:127.0.0.1]:80", HostPort{"::ffff:127.0.0.1", "80"}},
      {":8080", HostPort{"", "8080"}},  // every interface
      {"[]:80", HostPort{"", "80"}},
      {"host:", HostPort{"host", ""}},
      {":", HostPort{"", ""}},
      {"host:http", HostPort{"host", "http"}},  // the port is not checked here
      {"日本.example:80", HostPort{"日本.example", "80"}},
      // No port.
      {"", std::nullopt},
      {"example.com", std::nullopt},
      {"[::1]", std::nullopt},
      // Broken forms.
      {"::1:80", std::nullopt},          // IPv6 without brackets
      {"a:b:80", std::nullopt},
      {"[::1:80", std::nullopt},         // unclosed
      {"[::1]x:80", std::nullopt},       // text between "]" and the colon
      {"[::1]:80:90", std::nullopt},
      {"[::1]]:80", std::nullopt},
      {"[[::1]:80", std::nullopt},
      {"[::1]:8]0", std::nullopt},
      {"a[b:80", std::nullopt},
      {"a]b:80", std::nullopt},
      {"host:[80]", std::nullopt},
  };
  for (const Case& c : cases) {
    // The brackets in the message keep an empty input visible.
    EXPECT_EQ(SplitHostPort(c.in), c.want) << "[" << c.in << "]";
  }
}

TEST(HostPort, PartsViewIntoTheInput) {
  const std::string s = "[2001:db8::5]:3478";
  auto hp = SplitHostPort(s);
  ASSERT_TRUE(hp);
  // The host starts one byte in, after "[", and the port ends where the input ends. Copies would
  // have other addresses, so the input must outlive the result.
  EXPECT_EQ(hp->host.data(), s.data() + 1);
  EXPECT_EQ(hp->port.data() + hp->port.size(), s.data() + s.size());
}

}  // namespace
}  // namespace velmora
