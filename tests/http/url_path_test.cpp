/*
 * Runs tables of inputs through two decoders, a path cleaner and a path escaper and compares the
 * results with literals. The decoders share one table, so each row shows whether they agree. The
 * cleaner also runs on its own output, and escaped paths go back through PercentDecode, so
 * properties across calls are checked too.
 */
#include "http/url_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::http {
namespace {

using namespace std::string_literals;

// nullopt means the decoder must reject the whole input; an empty string is a valid result, as for
// empty input.
struct DecodeCase {
  std::string input;
  std::optional<std::string> path;   // PercentDecode
  std::optional<std::string> query;  // QueryUnescape
};

TEST(PercentDecode, Table) {
  const std::nullopt_t bad = std::nullopt;
  // Only a literal plus separates the decoders: "a+b" stays as it is or becomes "a b", while
  // "a%2Bb" gives "a+b" in both. Decoding is a single pass, so "%2525" gives "%25", not "%". The s
  // suffix keeps the NUL byte, which a plain "\0" would lose.
  const std::vector<DecodeCase> cases = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"%41%42", "AB", "AB"},
      {"%e3%81%82%E3%81%82", "ああ", "ああ"},
      {"a+b", "a+b", "a b"},
      {"a%2Bb", "a+b", "a+b"},
      {"%20", " ", " "},
      {"%2F", "/", "/"},
      {"%00", "\0"s, "\0"s},
      {"%2e%2e", "..", ".."},
      {"%25", "%", "%"},
      {"%2525", "%25", "%25"},
      {"%ff", "\xff", "\xff"},
      {"%", bad, bad},
      {"a%", bad, bad},
      {"%4", bad, bad},
      {"a%4", bad, bad},
      {"%zz", bad, bad},
      {"%4g", bad, bad},
      {"%g4", bad, bad},
      {"%%41", bad, bad},
      {"%-1", bad, bad},
      {"%+1", bad, bad},
      {"ok%41%", bad, bad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.input), c.path) << c.input;
    EXPECT_EQ(QueryUnescape(c.input), c.query) << c.input;
  }
}

TEST(CleanPath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"///", "/"},
      {".", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/../..", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"/a", "/a"},
      {"/a/", "/a/"},
      {"//a", "/a"},
      {"/a//b", "/a/b"},
      {"/a///b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/../x", "/x"},
      {"/../../x/../y", "/y"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/.../x", "/.../x"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a b/c%d", "/a b/c%d"},
      {"/bg.png.tiles/0-0-0.png", "/bg.png.tiles/0-0-0.png"},
  };
  for (const auto& [input, want] : cases) {
    std::string got = CleanPath(input);
    EXPECT_EQ(got, want) << input;
    // A cleaned path must come back unchanged: "/a/b/../" becomes "/a/", which stays "/a/".
    EXPECT_EQ(CleanPath(got), got) << "not idempotent for " << input;
  }
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"/maps/bg.png", "/maps/bg.png"},
      {"/a-b_c.d~e", "/a-b_c.d~e"},
      {"/$&+,:;=@", "/$&+,:;=@"},
      {"/a b", "/a%20b"},
      {"/a?b#c", "/a%3Fb%23c"},
      {"/100%", "/100%25"},
      {"/\r\n\t", "/%0D%0A%09"},
      {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/会", "/%E4%BC%9A"},
      {"/\xff\x7f", "/%FF%7F"},
  };
  for (const auto& [input, want] : cases) {
    std::string got = EscapePath(input);
    EXPECT_EQ(got, want) << input;
    // The round trip needs "%" itself escaped: "/100%" becomes "/100%25", while the bare form
    // would be rejected by the decoder.
    EXPECT_EQ(PercentDecode(got), input) << input;
  }
}

}  // namespace
}  // namespace velmora::http
