/*
 * Checks how YAML values land in plain C++ fields and how refusals are worded. The first two tests
 * pass YAML text through read(), which ties the keys to one Record and returns the error message,
 * so an empty string means success. The last test calls At directly.
 */
#include "config/yaml_fields.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace velmora::config::yamlfield {
namespace {

// No default equals its type's empty value, so a field reset by null differs from one never
// written.
struct Record {
  std::string text = "old";
  int number = 9;
  bool flag = true;
  std::vector<std::string> list{"old"};
};

// Reads `doc` over a record that starts non-empty; the error text, or empty on success.
std::string read(const std::string& doc, Record& r) {
  YAML::Node node = YAML::Load(doc);
  auto st = ReadMapping(node, "sec",
                        {{"text", Text(r.text)}, {"number", Int(r.number)}, {"flag", Flag(r.flag)},
                         {"list", TextList(r.list)}});
  return st ? "" : st.error().message;
}

TEST(YAMLFields, ReadsEachKindAndNullEmptiesIt) {
  Record r;
  EXPECT_EQ(read("{text: 123, number: -0x1F, flag: off, list: [a, 2]}", r), "");
  EXPECT_EQ(r.text, "123");  // scalars are text as written
  EXPECT_EQ(r.number, -31);
  EXPECT_FALSE(r.flag);
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", "2"}));

  Record n;
  // No reader is given for "other", so this also requires that unknown keys are accepted.
  EXPECT_EQ(read("{text: ~, number: null, flag: , list: ~, other: [x]}", n), "");
  EXPECT_EQ(n.text, "");
  EXPECT_EQ(n.number, 0);
  EXPECT_FALSE(n.flag);
  EXPECT_TRUE(n.list.empty());

  Record untouched;
  EXPECT_EQ(read("~", untouched), "") << "a null mapping reads nothing";
  EXPECT_EQ(untouched.text, "old");
  EXPECT_EQ(untouched.number, 9);
}

TEST(YAMLFields, Errors) {
  struct Case {
    std::string doc, error;
  };
  const Case cases[] = {
      {"[a]", "line 1: sec: expected a mapping, found a list"},
      {"{number: 0b102}", "line 1: sec.number: expected an integer, found \"0b102\""},
      {"{number: '5'}", "line 1: sec.number: expected an integer, found \"5\""},
      {"{number: 2147483648}", "line 1: sec.number: integer \"2147483648\" is out of range"},
      {"{flag: 1}", "line 1: sec.flag: expected true or false, found \"1\""},
      {"{text: {a: b}}", "line 1: sec.text: expected text, found a mapping"},
      {"list:\n  - a\n  - [b]\n", "line 3: sec.list[1]: expected text, found a list"},
      {"text: a\nflag: true\ntext: b\n", "line 3: sec: key \"text\" is given twice"},
  };
  for (const Case& c : cases) {
    Record r;
    EXPECT_EQ(read(c.doc, r), c.error) << c.doc;
  }
}

TEST(YAMLFields, ErrorPlaceWithoutPositionOrPath) {
  // A default-constructed node has no source position, so no "line N: " prefix is expected.
  EXPECT_EQ(At(YAML::Node(), "", "broken").message, "broken");
  EXPECT_EQ(At(YAML::Node(), "a.b", "broken").message, "a.b: broken");
}

}  // namespace
}  // namespace velmora::config::yamlfield
