#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::ascii {
namespace {

TEST(ASCII, CaseChangesOnlyTouchASCIILetters) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"SHA-256", "sha-256", "SHA-256"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      {"AZaz09", "azaz09", "AZAZ09"},
      // UTF-8 bytes stay as they are, also those whose low bits look like letters.
      {"ÄÖ日本.PNG", "ÄÖ日本.png", "ÄÖ日本.PNG"},
      {std::string("A\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
      {"\xC3\x80\xE0\xFF", "\xC3\x80\xE0\xFF", "\xC3\x80\xE0\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(ASCII, EqualFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Host", "host", true},
      {"HOST", "hOsT", true},
      {"host", "hosts", false},
      {"", "a", false},
      {"a-b", "a_b", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"É", "é", false},  // non-ASCII letters are not folded
      {"é", "é", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  static_assert(EqualFold("Upgrade", "UPGRADE"));
}

}  // namespace
}  // namespace velmora::ascii
