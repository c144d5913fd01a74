/*
 * Checks the reading of boost::json values into typed C++ fields, and the parsers that produce
 * such values. Read gets a field that already holds a start value and either sets it, leaves it as
 * it was or reports a FieldError with the problem and the kind found. Object applies the same
 * rules to members looked up by key, with letter case and null handling chosen at construction.
 * The parser tests compare with boost::json::parse where the two should agree, and cover exact
 * doubles, repeated keys and trailing text where they may differ.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_writer.h"

namespace velmora::jsonfield {
namespace {

namespace json = boost::json;

// Short names for the kind that a FieldError reports, to keep the tables readable.
constexpr auto kNull = json::kind::null;
constexpr auto kBool = json::kind::bool_;
constexpr auto kInt = json::kind::int64;
constexpr auto kUint = json::kind::uint64;
constexpr auto kDouble = json::kind::double_;
constexpr auto kString = json::kind::string;
constexpr auto kArray = json::kind::array;
constexpr auto kObject = json::kind::object;

// What a reader did with one value: the field afterwards, or the error.
template <class T>
struct Outcome {
  // Empty if the value was refused. When T is itself an optional the two levels differ: an empty
  // outer one is a refusal, an empty inner one is a null that was accepted.
  std::optional<T> field;
  std::optional<FieldError> error;
};

// The text must be valid JSON, since json::parse throws otherwise; only the conversion is under
// test here.
template <class T>
Outcome<T> readValue(std::string_view text, T start, Nulls nulls = Nulls::keepDefault) {
  json::value v = json::parse(text);
  T field = start;
  FieldStatus st = Read(v, field, nulls);
  // The field is dropped on an error, so tests that must see it unchanged after a refusal call
  // Read themselves.
  if (!st) return {std::nullopt, st.error()};
  return {field, std::nullopt};
}

FieldError err(Problem p, json::kind k) { return FieldError{p, k}; }

TEST(JSONFields, Strings) {
  struct Case {
    const char* json;
    Nulls nulls;
    std::optional<std::string> field;
    std::optional<FieldError> error;
  };
  const Case cases[] = {
      {R"("text")", Nulls::keepDefault, "text", {}},
      {R"("")", Nulls::keepDefault, "", {}},
      {R"("a\u0000b")", Nulls::keepDefault, std::string("a\0b", 3), {}},
      {R"("日本")", Nulls::keepDefault, "日本", {}},
      {"null", Nulls::keepDefault, "default", {}},
      {"null", Nulls::wrongType, {}, err(Problem::wrongType, kNull)},
      {"1", Nulls::keepDefault, {}, err(Problem::wrongType, kInt)},
      {"true", Nulls::keepDefault, {}, err(Problem::wrongType, kBool)},
      {"[]", Nulls::keepDefault, {}, err(Problem::wrongType, kArray)},
      {"{}", Nulls::keepDefault, {}, err(Problem::wrongType, kObject)},
  };
  for (const Case& c : cases) {
    auto got = readValue<std::string>(c.json, "default", c.nulls);
    EXPECT_EQ(got.field, c.field) << c.json;
    EXPECT_EQ(got.error, c.error) << c.json;
  }
}

TEST(JSONFields, OptionalStringsTakeNullAsNoValue) {
  auto set = readValue<std::optional<std::string>>(R"("x")", std::nullopt);
  EXPECT_EQ(set.field, std::optional<std::string>("x"));
  // The start value "before" shows that null clears an optional string, whereas it leaves a plain
  // string alone.
  auto cleared = readValue<std::optional<std::string>>("null", "before");
  ASSERT_TRUE(cleared.field);
  EXPECT_EQ(*cleared.field, std::nullopt);
  auto strict = readValue<std::optional<std::string>>("null", "before", Nulls::wrongType);
  EXPECT_EQ(strict.error, err(Problem::wrongType, kNull));
  auto wrong = readValue<std::optional<std::string>>("5", "before");
  EXPECT_EQ(wrong.error, err(Problem::wrongType, kInt));
}

TEST(JSONFields, Booleans) {
  struct Case {
    const char* json;
    Nulls nulls;
    std::optional<bool> field;
    std::optional<FieldError> error;
  };
  const Case cases[] = {
      {"false", Nulls::keepDefault, false, {}},
      {"true", Nulls::keepDefault, true, {}},
      {"null", Nulls::keepDefault, true, {}},
      {"null", Nulls::wrongType, {}, err(Problem::wrongType, kNull)},
      {"0", Nulls::keepDefault, {}, err(Problem::wrongType, kInt)},
      {R"("true")", Nulls::keepDefault, {}, err(Problem::wrongType, kString)},
  };
  for (const Case& c : cases) {
    // Starting from true, the null row can only give true by leaving the field alone, and the
    // false row only passes if the field is written.
    auto got = readValue<bool>(c.json, true, c.nulls);
    EXPECT_EQ(got.field, c.field) << c.json;
    EXPECT_EQ(got.error, c.error) << c.json;
  }
}

TEST(JSONFields, Numbers) {
  struct Case {
    const char* json;
    std::optional<double> field;
    std::optional<FieldError> error;
  };
  // Whole numbers are parsed as int64 or uint64 and must still be accepted for a double.
  // 18446744073709551615 has no exact double, so both sides round to the same neighbour. The null
  // row yields the start value, 7.
  const Case cases[] = {
      {"1.5", 1.5, {}},
      {"-0.25", -0.25, {}},
      {"1e2", 100, {}},
      {"42", 42, {}},
      {"-9223372036854775808", -9223372036854775808.0, {}},
      {"18446744073709551615", 18446744073709551615.0, {}},
      {"null", 7, {}},
      {R"("1")", {}, err(Problem::wrongType, kString)},
      {"false", {}, err(Problem::wrongType, kBool)},
      {"[1]", {}, err(Problem::wrongType, kArray)},
  };
  for (const Case& c : cases) {
    auto got = readValue<double>(c.json, 7);
    EXPECT_EQ(got.field, c.field) << c.json;
    EXPECT_EQ(got.error, c.error) << c.json;
  }
  // A value that is not finite cannot come from JSON text but can from a built value.
  double field = 7;
  EXPECT_EQ(Read(json::value(std::numeric_limits<double>::infinity()), field).error(),
            err(Problem::outOfRange, kDouble));
  EXPECT_EQ(Read(json::value(std::numeric_limits<double>::quiet_NaN()), field).error(),
            err(Problem::outOfRange, kDouble));
  // Neither refused value may have reached the field.
  EXPECT_EQ(field, 7);
  EXPECT_EQ(Read(json::value(nullptr), field, Nulls::wrongType).error(), err(Problem::wrongType, kNull));
}

TEST(JSONFields, IntegersFitTheirType) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> asInt64;
    std::optional<int> asInt;
    std::optional<std::uint16_t> asUint16;
    Problem problem;  // of the types that refuse the value
  };
  // An empty column means that the type refuses the value: 65536 fits int64 and int but not
  // uint16, whose maximum is 65535. Where every type accepts, the problem is not looked at. 1.0
  // and 1e3 are whole but parse as doubles, and that alone makes them fractional.
  const Case cases[] = {
      {"0", 0, 0, 0, {}},
      {"65535", 65535, 65535, 65535, {}},
      {"65536", 65536, 65536, {}, Problem::outOfRange},
      {"-1", -1, -1, {}, Problem::outOfRange},
      {"2147483647", 2147483647, 2147483647, {}, Problem::outOfRange},
      {"2147483648", 2147483648, {}, {}, Problem::outOfRange},
      {"-2147483648", -2147483648LL, -2147483647 - 1, {}, Problem::outOfRange},
      {"-2147483649", -2147483649LL, {}, {}, Problem::outOfRange},
      {"9223372036854775807", 9223372036854775807LL, {}, {}, Problem::outOfRange},
      {"9223372036854775808", {}, {}, {}, Problem::outOfRange},  // stored as uint64
      {"1.0", {}, {}, {}, Problem::fractional},
      {"1e3", {}, {}, {}, Problem::fractional},
      {R"("1")", {}, {}, {}, Problem::wrongType},
      {"true", {}, {}, {}, Problem::wrongType},
  };
  for (const Case& c : cases) {
    json::value v = json::parse(c.json);
    // The type of start selects the Read under test. Its value, 5, appears nowhere in the table,
    // so an untouched field cannot pass for a written one.
    auto check = [&](auto start, auto want) {
      auto field = start;
      FieldStatus st = Read(v, field);
      if (want) {
        EXPECT_TRUE(st) << c.json;
        EXPECT_EQ(field, *want) << c.json;
      } else {
        ASSERT_FALSE(st) << c.json;
        // The kind is that of the parsed value, not of the field: 9223372036854775808 is reported
        // as uint64, the smaller whole numbers as int64.
        EXPECT_EQ(st.error(), err(c.problem, v.kind())) << c.json;
        EXPECT_EQ(field, start) << c.json << ": a refused value leaves the field alone";
      }
    };
    check(std::int64_t{5}, c.asInt64);
    check(int{5}, c.asInt);
    check(std::uint16_t{5}, c.asUint16);
  }
  // The largest uint64 lies above the int64 range, so it must not pass through a signed type on
  // the way.
  std::uint64_t big = 0;
  EXPECT_TRUE(Read(json::parse("18446744073709551615"), big));
  EXPECT_EQ(big, 18446744073709551615ULL);
  int n = 3;
  EXPECT_TRUE(Read(json::value(nullptr), n));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(Read(json::value(nullptr), n, Nulls::wrongType).error(), err(Problem::wrongType, kNull));
  EXPECT_EQ(Read(json::parse("-5"), big).error(), err(Problem::outOfRange, kInt));
}

TEST(JSONFields, ObjectMembers) {
  // Two keys differ only in case and have opposite values, so the result shows which member was
  // read.
  json::object o = json::parse(R"({"name":"Taro","Muted":false,"size":null,"page":"2","MUTED":true})").as_object();

  Object exact(o);
  std::string name = "?";
  bool muted = false;
  int size = 9, page = 1, absent = 4;
  EXPECT_TRUE(exact.Read("name", name));
  EXPECT_EQ(name, "Taro");
  // Success does not mean that a value was found: an absent member also succeeds and leaves the
  // field as it was.
  EXPECT_TRUE(exact.Read("muted", muted));  // no member "muted" as written
  EXPECT_FALSE(muted);
  EXPECT_TRUE(exact.Read("size", size));
  EXPECT_EQ(size, 9);
  EXPECT_TRUE(exact.Read("absent", absent));
  EXPECT_EQ(absent, 4);
  EXPECT_EQ(exact.Read("page", page).error(), err(Problem::wrongType, kString));
  EXPECT_EQ(page, 1);
  EXPECT_EQ(exact.Find("Name"), nullptr);
  EXPECT_EQ(exact.Find(""), nullptr);

  Object anyCase(o, Keys::anyCase);
  ASSERT_NE(anyCase.Find("NAME"), nullptr);
  // Both "Muted": false and "MUTED": true match. The field is still false from before, so true can
  // only come from the later one.
  EXPECT_TRUE(anyCase.Read("muted", muted));
  EXPECT_TRUE(muted) << "the last of several matching keys wins";

  // The strict setting refuses a null that is present; it does not make members required.
  Object strict(o, Keys::exact, Nulls::wrongType);
  EXPECT_EQ(strict.Read("size", size).error(), err(Problem::wrongType, kNull));
  EXPECT_TRUE(strict.Read("absent", absent)) << "absence is never an error";
  EXPECT_EQ(absent, 4);
}

TEST(JSONFields, KeysAndKindNames) {
  EXPECT_TRUE(KeyIs("Tile_Width", "tile_width", Keys::anyCase));
  EXPECT_FALSE(KeyIs("Tile_Width", "tile_width", Keys::exact));
  EXPECT_TRUE(KeyIs("x", "x", Keys::exact));
  EXPECT_FALSE(KeyIs("x", "xx", Keys::anyCase));
  EXPECT_FALSE(KeyIs("ｘ", "x", Keys::anyCase));  // full-width letters are not ASCII

  // The integer and double kinds share the name "a number", so a message does not reveal how the
  // value was stored.
  const std::pair<const char*, std::string_view> kinds[] = {
      {"null", "null"},         {"true", "a boolean"}, {"-1", "a number"},  {"18446744073709551615", "a number"},
      {"0.5", "a number"},      {"\"\"", "a string"},  {"[]", "an array"}, {"{}", "an object"},
  };
  for (const auto& [text, name] : kinds) EXPECT_EQ(KindName(json::parse(text).kind()), name) << text;
}

TEST(JSONFields, ParseReadsWrittenNumbersBack) {
  // The first two read one unit in the last place off through boost::json::parse.
  for (double v : {118.05188322986675, 1.2333333333333333e+101, -2.0000000000000004, 433.40729573451239, 0.1, 5e-324,
                   1.7976931348623157e308}) {
    // The number is written by AppendJsonNumber and read by Parse, so the test fails if either
    // loses a bit. The values include the smallest and the largest positive double.
    std::string text = "[";
    AppendJsonNumber(text, v);
    text += "]";
    boost::system::error_code ec;
    json::value got = Parse(text, ec);
    ASSERT_FALSE(ec) << text;
    // The comparison is exact, with no tolerance. as_double throws for other kinds, so the written
    // form must also parse as a double.
    EXPECT_EQ(got.at(0).as_double(), v) << text;
  }
}

TEST(JSONFields, ParseBuildsTheSameValuesAsBoost) {
  // Covers the limits of int64 and uint64, exponents beyond the range of double on both ends, an
  // escape, and a key that occurs twice in one object.
  const std::string texts[] = {
      R"({"a":[1,-2,18446744073709551615,2.5,1e400,-1e-400,true,null,"\u3042"],"b":{"c":{}},"a":0})",
      "\"text\"", "-0", "0.0", "[1E+2, 1e-2]",
  };
  for (const std::string& text : texts) {
    boost::system::error_code ec;
    json::value got = Parse(text, ec);
    ASSERT_FALSE(ec) << text;
    EXPECT_EQ(got, json::parse(text)) << text;
  }
  boost::system::error_code ec;
  EXPECT_EQ(Parse("[1, 1.0]", ec), json::parse("[1, 1.0]"));
  // The kinds must stay apart, because reading an integer field accepts 1 and refuses 1.0.
  EXPECT_EQ(Parse("[1, 1.0]", ec).at(0).kind(), kInt);
  EXPECT_EQ(Parse("[1, 1.0]", ec).at(1).kind(), kDouble);
}

TEST(JSONFields, ParseRefusesWhatBoostRefuses) {
  struct Case {
    std::string text;
    std::size_t used;  // bytes taken up to the error
  };
  // The count stops before the byte that is refused. In "[1] x" it includes the space, giving 4;
  // in "[1,]" it stops before the bracket, giving 3. Input that merely ends too soon is counted
  // whole, such as the 5 bytes of the open object.
  const Case cases[] = {{"", 0}, {"{\"a\":", 5}, {"[1] x", 4}, {"[1,]", 3}, {"\"\xff\"", 1}, {"[NaN]", 1}};
  for (const Case& c : cases) {
    boost::system::error_code ec;
    // Starts at a value no case expects, so a count that is never written fails the test.
    std::size_t used = 99;
    json::value got = Parse(c.text, ec, {}, &used);
    EXPECT_TRUE(ec) << c.text;
    EXPECT_TRUE(got.is_null()) << c.text;
    EXPECT_EQ(used, c.used) << c.text;
  }
  json::parse_options shallow;
  // Three nested arrays against a limit of two: the options have to reach the parser.
  shallow.max_depth = 2;
  boost::system::error_code ec;
  Parse("[[[]]]", ec, shallow);
  EXPECT_TRUE(ec);
}

TEST(JSONFields, ParseLeadingKeepsEveryMemberOfTheTopObject) {
  struct Case {
    std::string text;
    json::value value;         // returned in place of the value (an empty object for objects)
    std::string members;       // the members as key=value, in order
  };
  // Only the top object keeps its repeats: "a" is listed twice, while the repeated "b" inside it
  // is reduced to its last value, 2.
  const Case cases[] = {
      // Repeats in any letter case survive in document order; nested keys are not touched.
      {R"({"a":1,"A":"x","a":{"b":1,"b":2},"c":[{"d":0}]})", json::object(), R"(a=1 A="x" a={"b":2} c=[{"d":0}])"},
      // Whatever follows the first value is not read, even when it is not JSON.
      {R"({"k":7}{"k":2} trailing)", json::object(), "k=7"},
      {"null garbage", nullptr, ""},
      {"[1,2] 3", json::array{1, 2}, ""},
      {"\"text\"", "text", ""},
      {"{}", json::object(), ""},
  };
  for (const Case& c : cases) {
    boost::system::error_code ec;
    // The old entry must be gone afterwards, for values that are not objects as well, so the call
    // replaces the list and does not append to it.
    Members members{{"stale", 1}};
    const json::value got = ParseLeading(c.text, ec, members);
    ASSERT_FALSE(ec) << c.text;
    EXPECT_EQ(got, c.value) << c.text;
    std::string listed;
    // Joins the members in list order with single spaces, so one string comparison checks keys,
    // values and order together.
    for (const auto& [key, value] : members) listed += (listed.empty() ? "" : " ") + key + "=" + json::serialize(value);
    EXPECT_EQ(listed, c.members) << c.text;
  }
  // Two of the texts break off or go wrong after a key was read. Even then no partial member may
  // be handed out.
  for (std::string_view broken : {"", "{\"a\":", "{\"a\" 1}", "\"\xff\""}) {
    boost::system::error_code ec;
    Members members;
    EXPECT_TRUE(ParseLeading(broken, ec, members).is_null()) << broken;
    EXPECT_TRUE(ec) << broken;
    EXPECT_TRUE(members.empty()) << broken;
  }
}

}  // namespace
}  // namespace velmora::jsonfield
