/*
 * Pins the exact text of a JSON writer and reads much of it back with Boost.JSON or
 * std::from_chars, so the encoder is also checked against parsers it does not share code with.
 * Small helpers give each single value an empty buffer to be appended to. Tables hold the cases
 * with a known spelling, and seeded random loops cover bytes and doubles that no table lists. The
 * writer tests chain calls on one object and compare the collected text, both compact and
 * indented. Constant seeds make a failing random input come back on the next run.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/unicode.h"

namespace velmora {
namespace {

using namespace std::string_literals;

// EXPECT records a failure without leaving the function, so a bad text marks the running test as
// failed and the caller still gets a value. That value is JSON null, which Boost.JSON returns when
// it sets ec.
boost::json::value parseOrFail(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << "not valid JSON: " << text << " (" << ec.message() << ")";
  return v;
}

// The encoder appends to its argument, so the buffer must start empty for the result to hold this
// one value and nothing else.
std::string encodeString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string encodeNumber(double v) {
  std::string out;
  AppendJsonNumber(out, v);
  return out;
}

struct StringCase {
  std::string input;
  std::string want;  // the exact JSON text
};

TEST(JsonString, EscapesExactly) {
  const std::vector<StringCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<script>alert(1)</script>", R"("\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"a&b", R"("a\u0026b")"},
      {"\"quoted\" \\ back", R"("\"quoted\" \\ back")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\0"s, R"("\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"/ and '", R"("/ and '")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"会議室", "\"会議室\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\ufffd", "\"\ufffd\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe3\x81", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeString(c.input), c.want) << unicode::Quote(c.input);
  }
}

// Strings of random bytes, with valid multi-byte characters mixed in, read back as their
// repaired form; the output never carries the characters that must be escaped.
TEST(JsonString, RandomBytesRoundTripThroughAParser) {
  std::mt19937 rng(20261215);
  // Besides characters that need escaping, the list holds incomplete and surrogate sequences.
  // Placed next to random bytes they may stay invalid or happen to complete a character, and the
  // repair has to cope with both.
  const std::vector<std::string> pieces = {"<", ">", "&", "\"", "\\", "\u2028", "\u2029", "あ", "\U0001F600",
                                           "\ufffd", "\n", "\x01", "\x7f", "\xc3", "\xe3\x81", "\xed\xa0\x80"};
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    // Lengths run from 0 to 23, so empty strings are covered too.
    int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) {
      if (rng() % 3 == 0) {
        input += pieces[rng() % pieces.size()];
      } else {
        input.push_back(static_cast<char>(rng() & 0xff));
      }
    }
    std::string text = encodeString(input);
    boost::json::value v = parseOrFail(text);
    ASSERT_TRUE(v.is_string()) << text;
    // The parser undoes the escapes, so what comes back must equal the input after repair, not the
    // input itself. For "a\xff" both sides hold "a" followed by U+FFFD.
    EXPECT_EQ(std::string(v.as_string()), unicode::ToValidUTF8(input)) << unicode::Quote(input);
    // find_first_of looks for any one of the three characters, while the two checks below need
    // find, because the bytes of U+2028 also occur in other characters.
    EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
    EXPECT_EQ(text.find("\u2028"), std::string::npos) << text;
    EXPECT_EQ(text.find("\u2029"), std::string::npos) << text;
  }
}

struct NumberCase {
  double input;
  std::string want;
};

TEST(JsonNumber, WritesTheShortestFormLikeGo) {
  const double inf = std::numeric_limits<double>::infinity();
  // Digits are the fewest that read back as the same double, which is why 0.1 + 0.2 needs
  // seventeen and 0.1 needs one. Plain notation covers magnitudes from 1e-6 up to but not
  // including 1e21: 1e20 is written out in full, 1e21 becomes 1e+21 and 1e-7 stays in exponent
  // form.
  const std::vector<NumberCase> cases = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100, "100"},
      {12345.678, "12345.678"},
      {123456789012, "123456789012"},
      {9007199254740992.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-5, "0.00001"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.234e-7, "-1.234e-7"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      // Go writes "-0"; this writer folds negative zero into 0, which reads back as zero.
      {-0.0, "0"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeNumber(c.input), c.want) << c.want;
  }
}

TEST(JsonNumber, RandomDoublesReadBackExactly) {
  std::mt19937_64 rng(42);
  std::vector<double> values;
  for (int k = 0; k < 20000; ++k) {
    // Random bits, copied into a double, reach subnormals, huge values, infinities and NaN, which
    // a uniform distribution over a range would hardly produce.
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
  }
  // Whole numbers and values near the notation boundaries.
  for (int k = 0; k < 2000; ++k) values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() >> 12)) - 1e15);
  // Each power of ten comes with its nearest neighbours below and above. Around 1e21 this puts one
  // value just under the limit, which must be written plain, and two at or over it, which must use
  // an exponent.
  for (int e = -9; e <= 23; ++e) {
    values.push_back(std::pow(10.0, e));
    values.push_back(std::nextafter(std::pow(10.0, e), 0.0));
    values.push_back(std::nextafter(std::pow(10.0, e), 1e300));
  }
  for (double v : values) {
    std::string text = encodeNumber(v);
    // JSON has no spelling for NaN or infinity. These values leave the loop here, since "null"
    // cannot be read back as a number below.
    if (!std::isfinite(v)) {
      EXPECT_EQ(text, "null");
      continue;
    }
    double back = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    // Checking the end pointer as well as the error code matters, because from_chars stops without
    // complaint at the first character it cannot use.
    ASSERT_TRUE(r.ec == std::errc() && r.ptr == text.data() + text.size()) << text;
    // Negative zero equals zero, so both land here and must give "0" without a sign.
    if (v == 0) {
      EXPECT_EQ(text, "0");
    } else {
      EXPECT_EQ(back, v) << text;
    }
    const double a = std::fabs(v);
    const bool exponent = text.find('e') != std::string::npos;
    // Zero is excluded by hand, as it is also below 1e-6 and would otherwise be expected in
    // exponent form.
    EXPECT_EQ(exponent, v != 0 && (a < 1e-6 || a >= 1e21)) << text;
    // Exponents carry no leading zero: 1e-7, not 1e-07.
    EXPECT_EQ(text.find("e-0"), std::string::npos) << text;
    EXPECT_EQ(text.find("e+0"), std::string::npos) << text;
    if (!exponent && std::trunc(v) == v) {
      EXPECT_EQ(text.find('.'), std::string::npos) << text;
    }
    EXPECT_TRUE(parseOrFail(text).is_number()) << text;
  }
}

TEST(JsonWriter, CompactNestingKeepsFieldOrder) {
  JsonWriter w;
  w.BeginObject()
      .Field("zeta", "z")
      .Field("alpha", 1)
      .Key("list")
      .BeginArray()
      .Int(1)
      .Bool(true)
      .Null()
      .String("s")
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("obj")
      .BeginObject()
      .Field("inner", false)
      .EndObject()
      .EndObject();
  const std::string text = w.Take();
  EXPECT_EQ(text, R"({"zeta":"z","alpha":1,"list":[1,true,null,"s",{},[]],"obj":{"inner":false}})");
  boost::json::value v = parseOrFail(text);
  ASSERT_TRUE(v.is_object());
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in insertion order, so the collected keys show the order in the
  // text, which is neither sorted nor hashed.
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "list", "obj"}));
}

// A char pointer converts to bool by a built-in conversion that outranks the one to string_view,
// so "text" could end up as true if the overloads were changed carelessly. The int64 value is one
// beyond 2^53 in magnitude; a detour through double would turn the final 3 into a 2.
TEST(JsonWriter, FieldOverloadsPickTheRightJsonType) {
  JsonWriter w;
  const std::string owned = "owned";
  w.BeginObject()
      .Field("c_string", "text")
      .Field("string", owned)
      .Field("view", std::string_view("v"))
      .Field("int", 7)
      .Field("int64", std::int64_t{-9007199254740993})
      .Field("double", 2.5)
      .Field("whole_double", 3.0)
      .Field("bool", true)
      .EndObject();
  EXPECT_EQ(w.Take(),
            R"({"c_string":"text","string":"owned","view":"v","int":7,"int64":-9007199254740993,)"
            R"("double":2.5,"whole_double":3,"bool":true})");
}

// The smallest int64 has no positive counterpart, so a writer that negates first and then prints
// the digits would overflow on it.
TEST(JsonWriter, IntegersAtTheLimits) {
  JsonWriter w;
  w.BeginArray()
      .Int(std::numeric_limits<std::int64_t>::min())
      .Int(std::numeric_limits<std::int64_t>::max())
      .Int(0)
      .EndArray();
  EXPECT_EQ(w.Take(), "[-9223372036854775808,9223372036854775807,0]");
}

TEST(JsonWriter, KeysAreEscapedLikeStrings) {
  JsonWriter w;
  w.BeginObject().Field("<k>&\n\u2028", "x").EndObject();
  EXPECT_EQ(w.Take(), R"({"\u003ck\u003e\u0026\n\u2028":"x"})");
}

TEST(JsonWriter, RawValuesAreInsertedAsValues) {
  JsonWriter w;
  w.BeginObject().Key("a").Raw(R"({"b":[1,2]})").Key("c").Raw("3").EndObject();
  // A value begun after the top-level object has closed follows it with no comma. str() shows the
  // text so far, even with the array still open.
  w.BeginArray();
  EXPECT_EQ(w.str(), R"({"a":{"b":[1,2]},"c":3}[)");
}

TEST(JsonWriter, IndentedLayoutMatchesStoredFiles) {
  JsonWriter w(2);
  w.BeginObject()
      .Field("id", "01-round")
      .Field("width", 1.5)
      .Key("zones")
      .BeginArray()
      .BeginObject()
      .Field("x", 1)
      .EndObject()
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("empty_list")
      .BeginArray()
      .EndArray()
      .Key("empty_map")
      .BeginObject()
      .EndObject()
      .Key("nested")
      .BeginArray()
      .BeginArray()
      .Int(1)
      .Int(2)
      .EndArray()
      .EndArray()
      .Key("n")
      .Null()
      .EndObject();
  // Each level adds two blanks, and a closing bracket returns to the indent of the line that
  // opened it. Empty containers stay on one line as {} or [], with no break inside.
  const std::string want =
      "{\n"
      "  \"id\": \"01-round\",\n"
      "  \"width\": 1.5,\n"
      "  \"zones\": [\n"
      "    {\n"
      "      \"x\": 1\n"
      "    },\n"
      "    {}\n"
      "  ],\n"
      "  \"empty_list\": [],\n"
      "  \"empty_map\": {},\n"
      "  \"nested\": [\n"
      "    [\n"
      "      1,\n"
      "      2\n"
      "    ]\n"
      "  ],\n"
      "  \"n\": null\n"
      "}\n";
  const std::string text = w.Take(true);
  EXPECT_EQ(text, want);
  parseOrFail(text);
}

TEST(JsonWriter, EmptyContainersAndScalarsAtTopLevel) {
  // Lambdas without captures convert to this plain function pointer, so a case cannot depend on
  // anything outside its writer.
  struct Case {
    int indent;
    void (*write)(JsonWriter&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {2, [](JsonWriter& w) { w.BeginArray().EndArray(); }, "[]"},
      {2, [](JsonWriter& w) { w.BeginObject().EndObject(); }, "{}"},
      {0, [](JsonWriter& w) { w.BeginArray().EndArray(); }, "[]"},
      {2, [](JsonWriter& w) { w.String("<x>"); }, R"("\u003cx\u003e")"},
      {2, [](JsonWriter& w) { w.Number(1e21); }, "1e+21"},
      {2, [](JsonWriter& w) { w.BeginArray().Int(1).EndArray(); }, "[\n  1\n]"},
      {4, [](JsonWriter& w) { w.BeginObject().Field("a", 1).EndObject(); }, "{\n    \"a\": 1\n}"},
  };
  for (const auto& c : cases) {
    JsonWriter w(c.indent);
    c.write(w);
    // str() has to come before Take, and the second check shows that looking at the text does not
    // use it up. The newline belongs to Take(true) alone.
    EXPECT_EQ(w.str(), c.want);
    EXPECT_EQ(w.Take(true), c.want + "\n");
  }
}

TEST(JsonWriter, TakeWithoutNewlineAddsNothing) {
  JsonWriter w;
  w.BeginObject().Field("ok", true).EndObject();
  EXPECT_EQ(w.Take(false), R"({"ok":true})");
}

TEST(JsonWriter, IndentedAndCompactOutputsCarryTheSameValue) {
  // One lambda drives both writers, so any difference between the parsed values can come only from
  // the layout.
  auto write = [](JsonWriter& w) {
    w.BeginObject()
        .Field("name", "a<b>&c\u2028")
        .Field("n", 0.5)
        .Key("list")
        .BeginArray()
        .BeginObject()
        .Field("k", "v")
        .EndObject()
        .BeginArray()
        .EndArray()
        .Number(std::nan(""))
        .EndArray()
        .EndObject();
  };
  JsonWriter compact, indented(2);
  write(compact);
  write(indented);
  boost::json::value a = parseOrFail(compact.Take(true));
  boost::json::value b = parseOrFail(indented.Take(true));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.at("name").as_string(), "a<b>&c\u2028");
  // NaN inside an array still takes up its place, as null, so the elements keep their positions.
  EXPECT_TRUE(a.at("list").as_array().at(2).is_null());
}

}  // namespace
}  // namespace velmora
