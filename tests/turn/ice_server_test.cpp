/*
 * Checks both directions of the ICE server JSON: writing records out, and parsing single records
 * or whole lists back. The cases pin exact text and error messages, and centre on the URLList
 * flag, which decides whether urls is a plain string or an array. Parsers return a result that is
 * tested before its value or error is read.
 */
#include "turn/ice_server.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/json_writer.h"

namespace velmora::turn {
namespace {

// A fresh writer per call keeps the compared text to this one list.
std::string toJSON(const std::vector<ICEServer>& servers) {
  JsonWriter w;
  WriteICEServersJSON(w, servers);
  return w.Take();
}

TEST(ICEServerJSONTest, WritesUrlsUsernameCredentialInOrderOmittingEmptyOnes) {
  ICEServer turn{{"turn:a.example:3478?transport=udp", "turns:a.example:5349"}, true, "1:u", "pw"};
  ICEServer oneURLTurn{{"turn:b.example:3478"}, true, "2:u", "pw2"};
  // The empty credential must leave out its key altogether, not write an empty string.
  ICEServer onlyUser{{"turn:c.example"}, true, "3:u", ""};
  struct Case {
    std::vector<ICEServer> servers;
    std::string json;
  };
  // The comparison is exact text, so key order counts: urls, then username, then credential.
  const Case cases[] = {
      {{}, "[]"},
      {{PublicSTUNEntry("stun.example.net")}, R"([{"urls":"stun:stun.example.net:3478"}])"},
      {{PublicSTUNEntry(), turn},
       R"([{"urls":"stun:stun.cloudflare.com:3478"},)"
       R"({"urls":["turn:a.example:3478?transport=udp","turns:a.example:5349"],)"
       R"("username":"1:u","credential":"pw"}])"},
      // A TURN entry stays a list even with one URL.
      {{oneURLTurn}, R"([{"urls":["turn:b.example:3478"],"username":"2:u","credential":"pw2"}])"},
      {{onlyUser}, R"([{"urls":["turn:c.example"],"username":"3:u"}])"},
      // A single-string entry without exactly one URL cannot be a string.
      {{ICEServer{{}, false, "", ""}}, R"([{"urls":[]}])"},
      {{ICEServer{{"stun:x", "stun:y"}, false, "", ""}}, R"([{"urls":["stun:x","stun:y"]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(toJSON(c.servers), c.json);
}

// The flag is false, which is what lets the writer print the one URL as a bare string.
TEST(ICEServerJSONTest, PublicSTUNEntryHasNoCredentials) {
  const ICEServer s = PublicSTUNEntry();
  EXPECT_EQ(s.URLs, std::vector<std::string>{"stun:stun.cloudflare.com:3478"});
  EXPECT_FALSE(s.URLList);
  EXPECT_TRUE(s.Username.empty());
  EXPECT_TRUE(s.Credential.empty());
}

TEST(ICEServerParseTest, ReadsBothUrlForms) {
  struct Case {
    std::string json;
    ICEServer want;
  };
  // A string value yields URLList false; the other accepted types yield true. For 42 or {} the URL
  // list is empty, and the remaining fields are still read.
  const Case cases[] = {
      {R"({"urls":"stun:s:3478"})", {{"stun:s:3478"}, false, "", ""}},
      {R"({"urls":["turn:a","turns:b"],"username":"u","credential":"p"})",
       {{"turn:a", "turns:b"}, true, "u", "p"}},
      // Members that are not strings are skipped, order kept.
      {R"({"urls":[1,"turn:a",null,{"x":1},"turn:b",["turn:c"]]})",
       {{"turn:a", "turn:b"}, true, "", ""}},
      // Any other type is a record without a usable URL, not an error.
      {R"({"urls":42,"username":"u"})", {{}, true, "u", ""}},
      {R"({"urls":{},"credential":"p"})", {{}, true, "", "p"}},
      // null user name and credential read as empty; unknown keys are ignored.
      {R"({"urls":[],"username":null,"credential":null,"credentialType":"password"})",
       {{}, true, "", ""}},
  };
  for (const auto& c : cases) {
    auto got = ParseICEServer(boost::json::parse(c.json));
    // ASSERT ends the test here, so a failed parse is not dereferenced below.
    ASSERT_TRUE(got) << c.json << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(ICEServerParseTest, RefusesRecordsWithoutUrlsOrWithBadFields) {
  struct Case {
    std::string json, message;
  };
  // A null urls counts as missing, though a null username is accepted as empty. The last two
  // inputs are valid JSON of the wrong type, so parse succeeds and the refusal comes from
  // ParseICEServer.
  const Case cases[] = {
      {R"({})", "missing urls"},
      {R"({"urls":null,"username":"u"})", "missing urls"},
      {R"({"urls":"stun:s","username":5})", "username is not a string"},
      {R"({"urls":"stun:s","credential":["p"]})", "credential is not a string"},
      {R"("stun:s")", "ICE server is not an object"},
      {R"(null)", "ICE server is not an object"},
  };
  for (const auto& c : cases) {
    auto got = ParseICEServer(boost::json::parse(c.json));
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().message, c.message) << c.json;
  }
}

TEST(ICEServerParseTest, ListKeepsOrderAndNamesTheBadEntry) {
  auto list = ParseICEServers(boost::json::parse(
      R"([{"urls":"stun:s:3478"},{"urls":["turn:t"],"username":"1:u","credential":"c"}])"));
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], PublicSTUNEntry("s"));
  // The outer parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ((*list)[1], (ICEServer{{"turn:t"}, true, "1:u", "c"}));

  // What is read is written back in the same shape.
  EXPECT_EQ(toJSON(*list),
            R"([{"urls":"stun:s:3478"},{"urls":["turn:t"],"username":"1:u","credential":"c"}])");

  auto empty = ParseICEServers(boost::json::parse("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // One bad entry fails the whole list even though entry 0 is valid; the number in the message
  // counts from zero.
  auto bad = ParseICEServers(boost::json::parse(R"([{"urls":"stun:s"},{"username":"u"}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "entry 1: missing urls");

  auto notList = ParseICEServers(boost::json::parse(R"({"urls":"stun:s"})"));
  ASSERT_FALSE(notList);
  EXPECT_EQ(notList.error().message, "ICE server list is not an array");
}

}  // namespace
}  // namespace velmora::turn
