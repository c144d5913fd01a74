// Reading request bodies (decodeJSON) and writing answers (writeJSON, writeError).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "admin/handler.h"

namespace velmora::admin {
namespace {

using namespace std::string_literals;

// The text, number and list fields start at values an empty decode would not produce, so a test
// can tell a field the decoder left alone from one it cleared or set. The optional flag starts
// without a value.
struct Record {
  std::string password = "unchanged";
  bool all = false;
  std::int64_t count = -1;
  std::optional<bool> enabled;
  std::vector<std::string> maps = {"keep"};
  double ratio = 0.5;
};

// The fields are bound by reference, so results land in r and the returned Status tells whether
// the body was accepted. Values already in r stay unless the body changes them, so a caller that
// wants a clean start passes a fresh Record.
Status decode(const std::string& body, Record& r) {
  http::Request req;
  req.body = body;
  return decodeJSON(req, Fields()
                             .Text("password", r.password)
                             .Flag("all", r.all)
                             .Int("count", r.count)
                             .OptionalFlag("enabled", r.enabled)
                             .TextList("maps", r.maps)
                             .Number("ratio", r.ratio));
}

TEST(DecodeJSONTest, AcceptedBodies) {
  struct Case {
    std::string note;
    std::string body;
    std::string password;
    // These two defaults equal those of Record, so a case that lists three members also expects
    // the flag and the count to stay untouched.
    bool all = false;
    std::int64_t count = -1;
  };
  const std::vector<Case> cases = {
      {"null keeps every field", "null", "unchanged"},
      {"empty object", "{}", "unchanged"},
      {"blanks around", " \n\t{\"password\":\"p\"} \n", "p"},
      {"key in other letter case", R"({"PassWord":"p","ALL":true,"Count":3})", "p", true, 3},
      {"repeated key: the last wins", R"({"password":"a","password":"b"})", "b"},
      {"repeated key in two cases", R"({"PASSWORD":"a","password":"b","Password":"c"})", "c"},
      {"null member keeps the field", R"({"password":null,"count":null})", "unchanged"},
      {"unknown keys of any shape", R"({"x":{"y":[1,{"z":null}]},"password":"p","extra":"é"})", "p"},
      {"data after the value is not read", R"({"password":"p"} trailing {garbage)", "p"},
      {"a second value is not read", R"({"password":"p"}{"password":"q"})", "p"},
      {"escaped NUL is text", R"({"password":"a\u0000b"})", "a\0b"s},
      {"escaped markup", R"({"password":"\u003cb\u003e&"})", "<b>&"},
      {"integer bounds", R"({"count":-9223372036854775808})", "unchanged", false, INT64_MIN},
      {"largest integer", R"({"count":9223372036854775807})", "unchanged", false, INT64_MAX},
  };
  for (const auto& c : cases) {
    Record r;
    Status st = decode(c.body, r);
    ASSERT_TRUE(st) << c.note << ": " << st.error().message;
    EXPECT_EQ(r.password, c.password) << c.note;
    EXPECT_EQ(r.all, c.all) << c.note;
    EXPECT_EQ(r.count, c.count) << c.note;
  }
}

TEST(DecodeJSONTest, RefusedBodies) {
  // The test asks for refusal and does not look at the fields afterwards. Repeated keys are each
  // checked: {"password":1,"password":"p"} fails on the 1 although a later value would replace it.
  // 9223372036854775808 is one above INT64_MAX. The raw NUL case carries the s suffix so that the
  // body continues past the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"blanks only", "  \n"},
      {"cut off", R"({"password":"p")"},
      {"malformed", R"({password:"p"})"},
      {"single quotes", R"({'password':'p'})"},
      {"trailing comma", R"({"password":"p",})"},
      {"array", R"([{"password":"p"}])"},
      {"string", R"("p")"},
      {"number", "12"},
      {"boolean", "true"},
      {"number for a string", R"({"password":12})"},
      {"object for a string", R"({"password":{"v":"p"}})"},
      {"string for a boolean", R"({"all":"true"})"},
      {"number for a boolean", R"({"all":1})"},
      {"fraction for an integer", R"({"count":1.5})"},
      {"whole fraction for an integer", R"({"count":1.0})"},
      {"exponent for an integer", R"({"count":1e2})"},
      {"integer beyond 64 bits", R"({"count":9223372036854775808})"},
      {"string for an integer", R"({"count":"3"})"},
      {"string for a list", R"({"maps":"a"})"},
      {"number in a list", R"({"maps":["a",1]})"},
      {"string for a number", R"({"ratio":"0.5"})"},
      {"string for an optional flag", R"({"enabled":"yes"})"},
      {"wrong type before a good repeat", R"({"password":1,"password":"p"})"},
      {"wrong type after a good repeat", R"({"password":"p","PASSWORD":false})"},
      {"raw NUL in a string", "{\"password\":\"a\0b\"}"s},
      {"raw line break in a string", "{\"password\":\"a\nb\"}"},
      {"invalid UTF-8", "{\"password\":\"\xff\xfe\"}"},
      {"overlong UTF-8", "{\"password\":\"\xc0\xaf\"}"},
      {"lone surrogate escape", R"({"password":"\ud800"})"},
      {"comment", R"({"password":"p" /* x */})"},
  };
  for (const auto& [note, body] : cases) {
    Record r;
    EXPECT_FALSE(decode(body, r)) << note;
  }
}

TEST(DecodeJSONTest, OptionalAndListFields) {
  Record r;
  ASSERT_TRUE(decode(R"({"enabled":false,"maps":["a","b"],"ratio":0.1})", r));
  EXPECT_EQ(r.enabled, std::optional<bool>(false));
  EXPECT_EQ(r.maps, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.ratio, 0.1);
  // r still holds false and {"a","b"} from the decode above, so null is seen to reset an optional
  // flag and to empty a list, whereas AcceptedBodies shows it leaving text and integer fields as
  // they were.
  ASSERT_TRUE(decode(R"({"enabled":null,"maps":null})", r));
  EXPECT_EQ(r.enabled, std::nullopt);
  EXPECT_TRUE(r.maps.empty());
}

TEST(DecodeJSONTest, OnlyTheFirst256KiBAreRead) {
  const std::size_t limit = kMaxBodyBytes;
  EXPECT_EQ(limit, 262144u);
  // The value is 16 bytes long. Behind limit - 16 = 262128 blanks its closing brace is byte
  // 262144, the last one read, and the garbage after it goes unseen; one more blank pushes the
  // brace out. In the string cases the opening part takes 13 bytes and the closing quote and brace
  // 2, hence limit - 15.
  const std::string value = R"({"password":"p"})";
  struct Case {
    std::string note;
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"value ends, then more than the limit of padding", value + std::string(limit, ' ') + "x", true},
      {"value ends on the last byte", std::string(limit - value.size(), ' ') + value + "garbage", true},
      {"value one byte past the limit", std::string(limit - value.size() + 1, ' ') + value, false},
      {"a string cut by the limit", R"({"password":")" + std::string(limit, 'a') + R"("})", false},
      {"a string that just fits", R"({"password":")" + std::string(limit - 15, 'a') + R"("})", true},
  };
  for (const auto& c : cases) {
    Record r;
    EXPECT_EQ(static_cast<bool>(decode(c.body, r)), c.ok) << c.note;
  }
}

TEST(WriteJSONTest, HeadersEscapesAndKeyOrder) {
  http::Response resp;
  // A value set beforehand shows that writeError replaces the header instead of adding to it:
  // Values must return exactly one entry.
  resp.headers.Set("Cache-Control", "public, max-age=60");
  writeError(resp, 409, "<script>&</script> 違い");
  EXPECT_EQ(resp.status, 409);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(resp.headers.Values("Cache-Control"), std::vector<std::string_view>{"no-store"});
  EXPECT_EQ(std::get<std::string>(resp.body),
            "{\"error\":\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e 違い\",\"ok\":false}\n");

  // Maps come out sorted whatever the order of Set; a repeated Set replaces.
  JsonMap m;
  m.Set("zeta", 1).Set("alpha", true).Set("mid", "x").SetNull("beta").SetRaw("list", "[1,2]").Set("mid", "y");
  EXPECT_EQ(m.Encode(), R"({"alpha":true,"beta":null,"list":[1,2],"mid":"y","zeta":1})");
  http::Response ok;
  writeJSON(ok, 200, m);
  // Encode gives the bare object; the line feed at the end comes from writeJSON.
  EXPECT_EQ(std::get<std::string>(ok.body), m.Encode() + "\n");
}

}  // namespace
}  // namespace velmora::admin
