/*
 * Checks chat moderation against fixed tables in two steps: first how raw text is brought into a
 * plain, comparable form, then which rule categories a message hits. The first table explains many
 * rows of the second, since a phrase typed full-width, half-width or with invisible characters
 * must still be found. Every row carries a name that is printed when it fails.
 */
#include "activity/moderation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::activity {
namespace {

using Cats = std::vector<std::string>;

// This list and the results of matchModeration are compared as ordered vectors, so reordering the
// rules breaks this test and the rows below that expect several categories.
TEST(ActivityModeration, CategoriesInRuleOrder) {
  EXPECT_EQ(moderationCategories(), (Cats{"sexual", "crime", "bullying"}));
}

TEST(ActivityModeration, Normalisation) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The NUL row passes an explicit length, because a string built from the bare pointer would end
  // after one byte. "a\xff" and "b" are separate literals since a hex escape takes in every hex
  // digit that follows and would swallow the b.
  const Case cases[] = {
      {"full-width capitals", "ＳＥＮＤ　ＭＥ", "send me"},
      {"zero-width joiner and space removed", "a\u200Db\u200Bc\uFEFFd", "abcd"},
      {"soft hyphen removed", "ki\u00ADll", "kill"},
      {"half-width katakana composed", "ｾｯｸｽ", "セックス"},
      {"compatibility numeral", "\u216B", "xii"},
      {"lower case, not case folding", "STRASSE ß", "strasse ß"},
      {"full-width exclamation mark", "！", "!"},
      {"invalid bytes become U+FFFD", "a\xff" "b", "a\uFFFD" "b"},
      {"a NUL does not end the text", std::string("A\0B", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeForModeration(c.in), c.want) << c.name;
}

TEST(ActivityModeration, Matches) {
  struct Case {
    const char* name;
    std::string message;
    Cats want;
  };
  // "send nudes" needs ASCII word boundaries: "resend nudes" gives nothing, while é, kana, a NUL
  // or a broken byte in front still lets it match. The bare word 死ね is stricter and must stand
  // between blanks, punctuation or the ends of the text, so 死ねば gives nothing, and neither does a
  // broken byte on each side.
  const Case cases[] = {
      // sexual
      {"English nude demand in full-width capitals", "ＳＥＮＤ　ＭＥ　ＹＯＵＲ　ＮＵＤＥＳ", {"sexual"}},
      {"English nude demand", "pls send nudes", {"sexual"}},
      {"inside a longer ASCII word: no boundary", "resend nudes", {}},
      {"ASCII word character after the phrase", "send nudes2", {}},
      {"a non-ASCII letter is no word character", "ésend nudes", {"sexual"}},
      {"Japanese right before the phrase", "ねえsend nudesよ", {"sexual"}},
      {"NUL before the phrase", std::string("ok\0send nudes", 13), {"sexual"}},
      {"Japanese picture demand", "裸の写真を今すぐ送って", {"sexual"}},
      {"dot stops at a line feed", "裸の写真\n送って", {}},
      {"half-width katakana", "ｾｯｸｽしよう", {"sexual"}},
      {"curly apostrophe in let's", "let’s have sex", {"sexual"}},
      // crime
      {"threat", "ぶっ殺す", {"crime"}},
      {"zero-width space inside the word", "ぶっ\u200B殺す", {"crime"}},
      {"fraud recruiting", "闇バイトのメンバー募集", {"crime"}},
      {"English threat in capitals", "I WILL KILL YOU", {"crime"}},
      {"curly apostrophe is only accepted in let's", "I’ll kill you", {}},
      {"let's rob", "Let's rob the bank", {"crime"}},
      // bullying
      {"bare word between blanks", " 死ね ", {"bullying"}},
      {"bare word alone", "死ね", {"bullying"}},
      {"bare word after full-width exclamation mark", "は！消えろ。", {"bullying"}},
      {"bare word inside a longer word", "あ死ねよ", {}},
      {"bare word followed by text", "死ねば", {}},
      {"aimed insult", "お前マジでキモい", {"bullying"}},
      {"soft hyphen inside an English phrase", "KI\u00ADLL YOURSELF", {"bullying"}},
      {"skill is not kill", "skill yourself", {}},
      // several
      {"two rules in rule order", "お前を殺してやる、死ね", {"crime", "bullying"}},
      {"all three", "send nudes or i will kill you, nobody wants you here", {"sexual", "crime", "bullying"}},
      // none
      {"harmless", "こんにちは、よろしくお願いします", {}},
      {"empty", "", {}},
      {"invalid UTF-8 around the bare word", "\xff死ね\xff", {}},
      {"invalid UTF-8 before a phrase", "\xffsend nudes", {"sexual"}},
  };
  for (const Case& c : cases) EXPECT_EQ(matchModeration(c.message), c.want) << c.name;
}

}  // namespace
}  // namespace velmora::activity
