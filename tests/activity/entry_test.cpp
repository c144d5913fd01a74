/*
 * Pins the JSON line form of an activity Entry from both sides: the exact bytes ToJSON writes, and
 * the lines DecodeEntry accepts or refuses. Writing keeps a fixed member order and drops empty
 * optional members, while reading takes members in another order, ignores unknown ones and accepts
 * lines with members left out. A round trip ties the two together, and the last test covers the
 * helpers that classify and label event names. Table cases carry a name or event that is printed
 * on failure, so one broken row does not hide the others.
 */
#include "activity/entry.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::activity {
namespace {

// The strings are compared byte for byte, so reordering members in ToJSON fails here even though
// the JSON would mean the same. The keys ts, event and user_count appear even at their empty
// values; a stay of 0, an empty text or an absent moderation leaves its key out. The condition for
// the stay is "not zero" rather than "positive", so -4 is written.
TEST(ActivityEntry, WritesKeysInOrderAndLeavesOutEmptyOptionalOnes) {
  struct Case {
    const char* name;
    Entry entry;
    std::string want;
  };
  const Case cases[] = {
      {"every member",
       Entry{"2025-04-01T09:30:00+09:00", "kick", 3, "u-0123456789ab", "taro", "太郎", 125, "192.0.2.1", "spam",
             ModerationMatch{{"crime", "bullying"}, "msg"}},
       R"({"ts":"2025-04-01T09:30:00+09:00","event":"kick","user_count":3,"user_id":"u-0123456789ab",)"
       R"("login_id":"taro","name":"太郎","stay_seconds":125,"ip":"192.0.2.1","reason":"spam",)"
       R"("moderation":{"categories":["crime","bullying"],"message":"msg"}})"},
      {"leave without stay or address; a count of 0 is still written",
       Entry{.Timestamp = "2025-04-01T10:00:00+09:00", .Event = "leave", .UserCount = 0, .UserID = "u-1"},
       R"({"ts":"2025-04-01T10:00:00+09:00","event":"leave","user_count":0,"user_id":"u-1"})"},
      {"html characters escaped, control characters too",
       Entry{.Timestamp = "t", .Event = "join", .Name = "<b>&\"x\"\n"},
       R"({"ts":"t","event":"join","user_count":0,"name":"\u003cb\u003e\u0026\"x\"\n"})"},
      {"negative stay is not 0, so it is written",
       Entry{.Timestamp = "t", .Event = "leave", .StaySeconds = -4},
       R"({"ts":"t","event":"leave","user_count":0,"stay_seconds":-4})"},
      {"empty ts and event are still written", Entry{}, R"({"ts":"","event":"","user_count":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.entry.ToJSON(), c.want) << c.name;
}

// Each invalid byte becomes its own U+FFFD, so two bad bytes give two replacement characters, and
// the output stays decodable.
TEST(ActivityEntry, InvalidUTF8BecomesReplacementCharacters) {
  // The literal is split because a hex escape takes as many hex digits as follow: "\xfeb" would be
  // read as one escape and swallow the letter b.
  Entry e{.Timestamp = "t", .Event = "join", .Name = "a\xff\xfe" "b"};
  EXPECT_EQ(e.ToJSON(), R"({"ts":"t","event":"join","user_count":0,"name":"a\ufffd\ufffdb"})");
  auto back = DecodeEntry(e.ToJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "a\uFFFD\uFFFD" "b");
}

TEST(ActivityEntry, DecodesWhatItWrites) {
  // The stay of 0 and the two empty texts are not written at all, so equality also needs the
  // decoder to leave absent members at their defaults.
  const Entry e{"2025-04-01T09:30:00+09:00", "flagged_chat", 7, "u-1", "hanako", "花子", 0, "", "",
                ModerationMatch{{"sexual"}, "<送って>"}};
  auto back = DecodeEntry(e.ToJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

// The line must be exactly one object whose known members have the right type, or null. Integers
// must be written as integers, so 3.0 is refused although its value is whole. The 4294967296 case
// is 2 to the power 32, which would wrap to 0 if it were cut to 32 bits instead of being
// range-checked.
TEST(ActivityEntry, DecodesOnlyTheEntryForm) {
  struct Case {
    const char* name;
    std::string line;
    bool ok;
  };
  const Case cases[] = {
      {"minimal", R"({"ts":"x","event":"join","user_count":1})", true},
      {"unknown members are ignored", R"({"event":"join","extra":{"a":[1,2]},"user_count":2})", true},
      {"null keeps the default", R"({"event":"join","name":null,"user_count":null,"moderation":null})", true},
      {"empty object", "{}", true},
      {"broken JSON", R"({"event":"join","user_count":)", false},
      {"trailing text after the object", R"({"event":"join"} x)", false},
      {"two objects on one line", R"({"event":"join"}{"event":"join"})", false},
      {"an array", R"([{"event":"join"}])", false},
      {"a string", R"("join")", false},
      {"empty line", "", false},
      {"user_count as text", R"({"event":"join","user_count":"3"})", false},
      {"user_count with a fraction", R"({"event":"join","user_count":3.5})", false},
      {"user_count written as 3.0", R"({"event":"join","user_count":3.0})", false},
      {"user_count beyond int", R"({"event":"join","user_count":4294967296})", false},
      {"stay_seconds as bool", R"({"event":"leave","stay_seconds":true})", false},
      {"event as number", R"({"event":5})", false},
      {"name as object", R"({"event":"join","name":{}})", false},
      {"moderation as text", R"({"event":"flagged_chat","moderation":"sexual"})", false},
      {"categories as text", R"({"event":"flagged_chat","moderation":{"categories":"sexual","message":"m"}})", false},
      {"category as number", R"({"event":"flagged_chat","moderation":{"categories":[1],"message":"m"}})", false},
      {"message as array", R"({"event":"flagged_chat","moderation":{"categories":[],"message":[]}})", false},
      {"invalid UTF-8 inside a string", "{\"event\":\"join\",\"name\":\"\xff\"}", false},
  };
  // Only success or failure is compared here; the values of a decoded entry are checked in
  // DecodedValues.
  for (const Case& c : cases) EXPECT_EQ(DecodeEntry(c.line).has_value(), c.ok) << c.name;
}

TEST(ActivityEntry, DecodedValues) {
  auto e = DecodeEntry(
      R"({"user_count":4,"event":"leave","ts":"2025-04-01T10:00:00+09:00","stay_seconds":9007199254740993,"ip":"::1","reason":"session_replaced","moderation":{"message":"m"}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Event, "leave");
  EXPECT_EQ(e->UserCount, 4);
  // The value is 2 to the power 53 plus 1; a detour through double would round it to
  // 9007199254740992.
  EXPECT_EQ(e->StaySeconds, 9007199254740993);  // beyond a double's exact integers
  EXPECT_EQ(e->IP, "::1");
  EXPECT_EQ(e->Reason, "session_replaced");
  ASSERT_TRUE(e->Moderation);
  // The moderation object in the input has no categories key, which decodes to an empty list
  // instead of an error.
  EXPECT_TRUE(e->Moderation->Categories.empty());
  EXPECT_EQ(e->Moderation->Message, "m");
}

// Matching is case-sensitive, so "JOIN" is not operational, and a name without a label comes back
// unchanged. The name flagged_chat has a label but is not operational, so the two helpers cannot
// be derived from each other.
TEST(ActivityEntry, EventNamesAndLabels) {
  struct Case {
    std::string event;
    bool operational;
    std::string label;
  };
  const Case cases[] = {
      {"join", true, "入室"},           {"leave", true, "退室"},
      {"kick", true, "強制退室"},       {"force_mute", true, "強制ミュート"},
      {"release_mute", true, "発言制限を解除"}, {"flagged_chat", false, "要確認の投稿"},
      {"chat", false, "chat"},          {"JOIN", false, "JOIN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isOperationalEvent(c.event), c.operational) << c.event;
    EXPECT_EQ(eventLabelJa(c.event), c.label) << c.event;
  }
}

}  // namespace
}  // namespace velmora::activity
