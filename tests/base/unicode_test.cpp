/*
 * Checks UTF-8 handling on valid text, on control and space characters, and on byte sequences that
 * are not UTF-8 at all. One rule runs through the tables: an invalid byte counts as one code point
 * and is repaired to one U+FFFD, so counting, trimming, repairing and quoting agree on where
 * characters begin. Most tests walk a table of named inputs. Some also feed a result into a second
 * function, for example to see that repaired text is valid or that an encoded code point decodes
 * to itself.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora::unicode {
namespace {

using namespace std::string_literals;

struct CountCase {
  std::string name;
  std::string input;
  std::size_t want;
};

TEST(CodePointCount, CountsCodePointsAndInvalidBytesOneEach) {
  // A broken sequence is counted byte by byte, not as one unit: the surrogate \xed\xa0\x80 gives 3
  // and the too large \xf4\x90\x80\x80 gives 4. A literal U+FFFD in the input is ordinary text and
  // gives 1. Marks and flag halves are not merged, since the count is of code points, not of what
  // a reader sees as one character.
  const std::vector<CountCase> cases = {
      {"empty", "", 0},
      {"ascii", "hello", 5},
      {"japanese", "会議室へようこそ", 8},
      {"emoji four-byte", "\U0001F600\U0001F389", 2},
      {"flag is two code points", "\U0001F1EF\U0001F1F5", 2},
      {"combining mark counts separately", "e\u0301", 2},
      {"mixed", "a会\U0001F600", 3},
      {"lone continuation byte", "\x80", 1},
      {"invalid lead bytes", "\xff\xfe", 2},
      {"truncated three-byte sequence", "\xe4\xbc", 2},
      {"truncated then ascii", "\xe4\xbc" "a", 3},
      {"overlong slash", "\xc0\xaf", 2},
      {"overlong three-byte", "\xe0\x80\xaf", 3},
      {"surrogate", "\xed\xa0\x80", 3},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 4},
      {"literal replacement character is one", "\xef\xbf\xbd", 1},
      {"nul byte", "a\0b"s, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodePointCount(c.input), c.want) << c.name;
  }
}

// Every white-space code point of Unicode, as UTF-8.
const std::vector<std::string> kAllSpaces = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\u0085",  // NEL
    "\u00a0",  // no-break space
    "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
    "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029",  // line and paragraph separators
    "\u202f", "\u205f",
    "\u3000",  // ideographic space
};

TEST(IsSpace, AcceptsExactlyUnicodeWhiteSpace) {
  for (const auto& s : kAllSpaces) {
    // DecodeAt takes the index by reference and moves it past the character, so it needs a
    // variable of its own for each string.
    std::size_t i = 0;
    char32_t cp = DecodeAt(s, i);
    EXPECT_TRUE(IsSpace(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  // Format and other look-alike characters that are not white space.
  for (char32_t cp : {char32_t(0x200b), char32_t(0x200c), char32_t(0x200d), char32_t(0x2060),
                      char32_t(0xfeff), char32_t(0x180e), char32_t(0x1f), char32_t(0x0),
                      char32_t('a'), char32_t(0x3001), kReplacement}) {
    EXPECT_FALSE(IsSpace(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(TrimSpace, RemovesEveryKindOfWhiteSpaceFromBothEnds) {
  for (const auto& sp : kAllSpaces) {
    // Quote makes the space under test readable in a failure message, where the raw character
    // would be invisible.
    EXPECT_EQ(TrimSpace(sp + "名前" + sp), "名前") << Quote(sp);
    EXPECT_EQ(TrimSpace(sp + sp + "a b" + sp), "a b") << Quote(sp);
    // White space inside stays.
    EXPECT_EQ(TrimSpace("x" + sp + "y"), "x" + sp + "y") << Quote(sp);
  }
}

// The control-removal table further down uses this record too.
struct TrimCase {
  std::string name;
  std::string input;
  std::string want;
};

TEST(TrimSpace, Table) {
  // Trimming from the end has to find whole characters. The letter U+3042 ends in byte 0x82, as
  // the space U+2002 does, yet it must stay. U+3000 without its last byte is two invalid bytes,
  // not a space, and stops the trimming. An invalid byte is kept as it is, but a real space beyond
  // it is still removed.
  const std::vector<TrimCase> cases = {
      {"empty", "", ""},
      {"only spaces", " \t\u3000\u00a0\n", ""},
      {"nothing to trim", "abc", "abc"},
      {"zero-width space is not white space", "\u200b" "a" "\u200b", "\u200b" "a" "\u200b"},
      {"byte-order mark is not white space", "\ufeff" "a", "\ufeff" "a"},
      {"invalid byte at the start stops trimming", "\xff a ", "\xff a"},
      {"invalid byte at the end stops trimming", " a \x80", "a \x80"},
      {"lone continuation bytes at the end", " a\x80\x80\x80\x80", "a\x80\x80\x80\x80"},
      {"truncated sequence at the end", "a \xe3\x80", "a \xe3\x80"},
      {"space after an invalid byte is trimmed", "a\x80\u3000", "a\x80"},
      {"space before an invalid byte is trimmed", "\u3000\xc0z", "\xc0z"},
      {"truncated ideographic space is not trimmed", "a\xe3\x80", "a\xe3\x80"},
      {"multibyte letter ending in a space-like byte", "a\u3042", "a\u3042"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.input), c.want) << c.name;
  }
}

TEST(IsBlank, TrueOnlyForEmptyOrWhiteSpace) {
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" "));
  EXPECT_TRUE(IsBlank("\u3000\u00a0\t\r\n\u2028\u0085"));
  EXPECT_FALSE(IsBlank("\u200b"));
  EXPECT_FALSE(IsBlank(" . "));
  // An invalid byte is content, so text made of nothing else is not blank.
  EXPECT_FALSE(IsBlank("\xff"));
  EXPECT_FALSE(IsBlank("\u3000あ\u3000"));
}

TEST(RemoveControl, Table) {
  // Controls are U+0000 to U+001F, U+007F and U+0080 to U+009F. Tab and line breaks are among them
  // and vanish too, with nothing put in their place. Zero-width characters and the line separators
  // fall outside these ranges and stay.
  const std::vector<TrimCase> cases = {
      {"plain text kept", "Hello, 世界!", "Hello, 世界!"},
      {"C0 controls removed", "a\x01" "b\tc\nd\re\x1f" "f", "abcdef"},
      {"nul removed", "a\0b"s, "ab"},
      {"DEL removed", "a\x7f" "b", "ab"},
      {"C1 controls removed", "a\u0085b\u0080c\u009fd", "abcd"},
      {"format characters are not controls", "a\u200bb\u200dc\ufeff", "a\u200bb\u200dc\ufeff"},
      {"separators are not controls", "a\u2028b\u00a0c\u3000", "a\u2028b\u00a0c\u3000"},
      {"emoji kept", "\U0001F600", "\U0001F600"},
      {"invalid byte becomes U+FFFD", "a\xff" "b", "a\ufffd" "b"},
      {"each invalid byte becomes one U+FFFD", "\xe4\xbc", "\ufffd\ufffd"},
      {"surrogate bytes become U+FFFD each", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"invalid byte next to control", "\x01\xc0", "\ufffd"},
  };
  for (const auto& c : cases) {
    std::string got = RemoveControl(c.input);
    EXPECT_EQ(got, c.want) << c.name;
    // The output must be valid even where the input was not, because invalid bytes are replaced
    // during the same pass.
    EXPECT_TRUE(IsValidUTF8(got)) << c.name;
  }
}

struct Utf8Case {
  std::string name;
  std::string input;
  bool valid;
  std::string repaired;  // ToValidUTF8
};

TEST(ValidUTF8, Table) {
  const std::string R = "\ufffd";
  // The valid rows sit right at the edges of what is allowed: U+D7FF and U+E000 on either side of
  // the surrogates, and U+10FFFF at the top. The invalid rows step just past those edges or spell
  // a character with more bytes than it needs. The expected repair has one R for each bad byte,
  // and repair picks up again at the next good character.
  const std::vector<Utf8Case> cases = {
      {"empty", "", true, ""},
      {"ascii", "abc", true, "abc"},
      {"two three and four bytes", "\u00e9\u3042\U0001F600", true, "\u00e9\u3042\U0001F600"},
      {"largest code point", "\U0010FFFF", true, "\U0010FFFF"},
      {"last before surrogates", "\ud7ff" "", true, "\ud7ff"},
      {"first after surrogates", "\ue000", true, "\ue000"},
      {"literal U+FFFD", R, true, R},
      {"nul is valid", "a\0"s, true, "a\0"s},
      {"overlong two-byte C0", "\xc0\x80", false, R + R},
      {"overlong two-byte C1", "\xc1\xbf", false, R + R},
      {"overlong three-byte", "\xe0\x9f\xbf", false, R + R + R},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", false, R + R + R + R},
      {"high surrogate", "\xed\xa0\x80", false, R + R + R},
      {"low surrogate", "\xed\xbf\xbf", false, R + R + R},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, R + R + R + R},
      {"F5 lead byte", "\xf5\x80\x80\x80", false, R + R + R + R},
      {"FF byte", "a\xff" "b", false, "a" + R + "b"},
      {"truncated two-byte at end", "a\xc3", false, "a" + R},
      {"truncated four-byte at end", "\xf0\x9f\x98", false, R + R + R},
      {"truncated sequence followed by ascii", "\xe3\x81" "a", false, R + R + "a"},
      {"lone continuation", "\x80" "a", false, R + "a"},
      {"valid after invalid kept", "\xff\u3042", false, R + "\u3042"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUTF8(c.input), c.valid) << c.name;
    std::string fixed = ToValidUTF8(c.input);
    EXPECT_EQ(fixed, c.repaired) << c.name;
    EXPECT_TRUE(IsValidUTF8(fixed)) << c.name;
    // Repair keeps the code point count, since limits count an invalid byte as U+FFFD.
    EXPECT_EQ(CodePointCount(fixed), CodePointCount(c.input)) << c.name;
  }
}

TEST(AppendUTF8, EncodesAndReplacesImpossibleCodePoints) {
  // The values are the last and first code points of each encoded length: 0x7f takes one byte and
  // 0x80 two, 0x7ff two and 0x800 three, 0xffff three and 0x10000 four. A surrogate or anything
  // above 0x10ffff has no encoding and is written as U+FFFD.
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {U'a', "a"},
      {0x7f, "\x7f"},
      {0x80, "\u0080"},
      {0x7ff, "\u07ff"},
      {0x800, "\u0800"},
      {0xffff, "\uffff"},
      {0x10000, "\U00010000"},
      {0x10ffff, "\U0010ffff"},
      {0xd800, "\ufffd"},
      {0x110000, "\ufffd"},
  };
  for (const auto& [cp, want] : cases) {
    std::string out;
    AppendUTF8(out, cp);
    EXPECT_EQ(out, want) << std::hex << static_cast<std::uint32_t>(cp);
    std::size_t i = 0;
    // Replaced code points are left out, as they decode to U+FFFD and not to cp. For the others
    // the index must end at the string's size, which shows that no stray byte was written.
    if (cp < 0xd800 || (cp > 0xdfff && cp <= 0x10ffff)) {
      EXPECT_EQ(DecodeAt(out, i), cp);
      EXPECT_EQ(i, out.size());
    }
  }
}

struct QuoteCase {
  std::string input;
  std::string want;
};

TEST(Quote, FollowsGoQuotingRules) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"it's", R"("it's")"},
      {"a\nb", R"("a\nb")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {"\x01", R"("\x01")"},
      {"\0"s, R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\u0085", R"("\u0085")"},
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u3000", R"("\u3000")"},
      {"\u2028", R"("\u2028")"},
      {"\u200b", R"("\u200b")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"会議室 ①", "\"会議室 ①\""},
      {"caf\u00e9 \u00bd \u00a9", "\"caf\u00e9 \u00bd \u00a9\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\ufffd", "\"\ufffd\""},
      {"\xff", R"("\xff")"},
      {"a\xe3\x81", R"("a\xe3\x81")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"x\xc0\xafy", R"("x\xc0\xafy")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.input), c.want) << c.want;
  }
}

TEST(Quote, EscapesEveryByteThatIsNotPrintableAscii) {
  // With the bytes in rising order, a lead byte is followed by another byte above 0xbf and never
  // by a continuation byte. No multi-byte character can form, so every byte from 0x80 up is
  // invalid and must be escaped.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string q = Quote(all);
  EXPECT_TRUE(IsValidUTF8(q));
  // The loop variable is unsigned because plain char may be signed; a high byte would then be
  // negative and pass the check against 0x80.
  for (unsigned char c : q) {
    EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "raw control byte " << int(c) << " in " << q;
    EXPECT_LT(c, 0x80) << "every byte of this input is escaped or ASCII";
  }
}

}  // namespace
}  // namespace velmora::unicode
