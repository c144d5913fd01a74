/*
 * Pins down how ReadAll turns a whole CSV text into rows of string fields: what it accepts, how it
 * words and places its errors, and that inputs of many megabytes come out whole. The first two
 * tests walk a table of cases and print the case's name on failure. Error messages are compared in
 * full, so a change of wording or of the way lines and columns are counted breaks the tests here.
 */
#include "accounts/csv_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::accounts::csvread {
namespace {

using Rows = std::vector<Row>;

// A line with nothing in it gives no row, yet a line of blanks gives a row with one empty field,
// so emptiness is judged before the trimming. The trimming covers tabs and the ideographic space
// U+3000 as well as plain blanks.
TEST(CsvReader, ReadsRowsAsAStandardReaderWithLeadingSpaceTrimmed) {
  struct Case {
    const char* name;
    std::string text;
    Rows want;
  };
  // The NUL case passes its length of 6 by hand, because a string built from the bare literal
  // would end at the NUL byte.
  const Case cases[] = {
      {"two rows, LF", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"CRLF and no final line end", "a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"mixed line ends", "a,b\r\nc,d\ne,f\r\n", {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
      {"empty lines skipped", "\n\na,b\n\r\n\nc\n\n", {{"a", "b"}, {"c"}}},
      {"leading space trimmed, trailing kept", "  a ,\t b\u3000,\u3000c", {{"a ", "b\u3000", "c"}}},
      {"any number of fields", "a\nb,c,d,e\n,\n", {{"a"}, {"b", "c", "d", "e"}, {"", ""}}},
      {"a line of blanks is one empty field", "   \n", {{""}}},
      {"quoted with comma and doubled quote", "\"a,b\",\"say \"\"hi\"\"\"\n", {{"a,b", "say \"hi\""}}},
      {"blank before the opening quote", "x,  \"q\"\n", {{"x", "q"}}},
      {"quoted line break, CRLF inside becomes LF", "\"one\r\ntwo\",x\r\n", {{"one\ntwo", "x"}}},
      {"empty lines inside quotes are kept", "\"a\n\n\nb\"\n", {{"a\n\n\nb"}}},
      {"empty quoted field", "\"\",b\n", {{"", "b"}}},
      {"lone CR inside a field stays", "a\rb,c\n", {{"a\rb", "c"}}},
      {"trailing CR at the end of the text dropped", "a,b\r", {{"a", "b"}}},
      {"formulas are plain text", "=1+1,@SUM(A1)\n", {{"=1+1", "@SUM(A1)"}}},
      {"NUL bytes are data", std::string("a\0b,c\n", 6), {{std::string("a\0b", 3), "c"}}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) {
    auto got = ReadAll(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Lines and columns count from 1. In `id,ab"c` the quote is the sixth byte, hence column 6. An
// unterminated quote is reported one past the end of the text: `a,"bc` has five bytes and gives
// column 6. The "record on line" prefix appears when the error lies on a later line than the start
// of its record.
TEST(CsvReader, SyntaxErrorsNameLineAndColumn) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"bare quote in an unquoted field", "a,b\nc,d\nid,ab\"c\n",
       "parse error on line 3, column 6: bare \" in non-quoted field"},
      {"bare quote after blank lines counts physical lines", "\n\nx\"\n",
       "parse error on line 3, column 2: bare \" in non-quoted field"},
      {"text after the closing quote", "\"ab\"c,d\n", "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"blank after the closing quote", "a,\"b\" \n", "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"unterminated quote", "a,\"bc", "parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
      {"unterminated quote over lines", "ok\n\"a\nbc\n",
       "record on line 2; parse error on line 3, column 4: extraneous or missing \" in quoted-field"},
      {"bad quote on a later line of the record", "\"a\nb\"x\n",
       "record on line 1; parse error on line 2, column 2: extraneous or missing \" in quoted-field"},
  };
  for (const Case& c : cases) {
    auto got = ReadAll(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
  }
}

TEST(CsvReader, LargeInputsReadInOnePass) {
  // A 10 MB field, quoted and unquoted, and 100 000 short rows.
  const std::string big(10 << 20, 'x');
  auto unquoted = ReadAll("id," + big + "\nnext,row\n");
  ASSERT_TRUE(unquoted.has_value());
  ASSERT_EQ(unquoted->size(), 2u);
  EXPECT_EQ((*unquoted)[0][1].size(), big.size());

  std::string quotedBig = "\"";
  // Each round adds ten bytes that read back as eight, since the two doubled quotes shrink to one
  // quote each. 1 << 20 rounds therefore give a field of 8 << 20 bytes, commas and line breaks
  // included.
  for (int i = 0; i < (1 << 20); ++i) quotedBig += "ab\"\"cd,\n\"\"";  // 10 bytes each
  quotedBig += "\"\n";
  auto quoted = ReadAll(quotedBig);
  ASSERT_TRUE(quoted.has_value()) << quoted.error().message;
  ASSERT_EQ(quoted->size(), 1u);
  EXPECT_EQ((*quoted)[0][0].size(), std::size_t{8} << 20);

  std::string many;
  for (int i = 0; i < 100000; ++i) many += "user" + std::to_string(i) + ",名前\n";
  auto rows = ReadAll(many);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 100000u);
  EXPECT_EQ(rows->back(), (Row{"user99999", "名前"}));

  // A stray quote at the very end of a 10 MB line is still found, with its column.
  auto bad = ReadAll("a," + big + "\"\n");
  // The quote comes after the two bytes of "a," and the 10485760 of the big field, so its column
  // is 10485763.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "parse error on line 1, column " + std::to_string(3 + big.size()) + ": bare \" in non-quoted field");
}

}  // namespace
}  // namespace velmora::accounts::csvread
