/*
 * Checks the account rules that need no database: how raw login ids, display names and notes are
 * cleaned or refused, how map access is stored as text, and what an account shows as JSON. The two
 * validators are driven by tables of cases, in which a refusal must carry the exact rule message.
 * Each test builds its own values, so their order does not matter.
 */
#include "accounts/account.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.h"

namespace velmora::accounts {
namespace {

TEST(NormalizeLoginID, TrimsLowersAndKeepsTheAllowedCharacters) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;  // empty: refused
  };
  // Lengths are tried on both sides of the limit, 64 and 65. The Kelvin sign is no ASCII letter
  // but lowers to one, so lowering has to come before the check of allowed characters. Strings
  // with a NUL byte are given their length, since a plain literal would end at that byte.
  const Case cases[] = {
      {"blanks and capitals", "  Taro.Yamada \t", "taro.yamada"},
      {"every allowed character", "a-z_0.9@x", "a-z_0.9@x"},
      {"ideographic space around", "\u3000hanako\u3000", "hanako"},
      {"64 characters", std::string(64, 'a'), std::string(64, 'a')},
      {"Kelvin sign lowers to k", "\u212Aaro", "karo"},
      {"65 characters", std::string(65, 'a'), ""},
      {"blank inside", "taro yamada", ""},
      {"plus sign", "taro+1", ""},
      {"empty", "", ""},
      {"blanks only", "   ", ""},
      {"non-ASCII letter", "tarō", ""},
      {"full-width letters", "ｔａｒｏ", ""},
      {"quote and SQL", "x' OR '1'='1", ""},
      {"statement separator", "a;DROP TABLE users", ""},
      {"NUL byte inside", std::string("ta\0ro", 5), ""},
      {"NUL byte at the end", std::string("taro\0", 5), ""},
      {"invalid UTF-8", "taro\xff", ""},
      {"10 MB", std::string(10 << 20, 'a'), ""},
  };
  for (const Case& c : cases) {
    auto got = NormalizeLoginID(c.raw);
    if (c.want.empty()) {
      // The message is built on failure alone, which is when got holds a value to print.
      ASSERT_FALSE(got.has_value()) << c.name << ": " << *got;
      EXPECT_EQ(got.error().message, kLoginIDRule) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(ValidateDisplayName, CountsCodePointsAfterTrimming) {
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
    std::string want;
  };
  // Twenty of these characters take 60 bytes in UTF-8, so a limit counted in bytes would refuse
  // the first case. Invisible characters are dropped before the check for an empty name, which is
  // why a name of controls alone is refused. The joiner U+200D stays, because without it a
  // combined emoji falls apart into its members.
  const Case cases[] = {
      {"20 Japanese characters", std::string(" ") + "山田太郎山田太郎山田太郎山田太郎山田太郎" + " ", true,
       "山田太郎山田太郎山田太郎山田太郎山田太郎"},
      {"one character", "x", true, "x"},
      {"inner blank stays", " 山田 太郎 ", true, "山田 太郎"},
      {"21 Japanese characters", "山田太郎山田太郎山田太郎山田太郎山田太郎山", false, ""},
      {"blanks only", " \t\u3000 ", false, ""},
      {"empty", "", false, ""},
      {"10 MB", std::string(10 << 20, 'n'), false, ""},
      {"controls removed", "山田\n太\x01郎\u0085", true, "山田太郎"},
      {"right-to-left override removed", "\u202eabc\u202c", true, "abc"},
      {"isolates, marks and separators removed", "\u2067a\u200fb\u2028c\u2069", true, "abc"},
      {"byte order mark removed", "\ufeff山田", true, "山田"},
      {"emoji joiner kept", "👨\u200d👩", true, "👨\u200d👩"},
      {"controls only", "\u202e\x01\u2066", false, ""},
  };
  for (const Case& c : cases) {
    auto got = ValidateDisplayName(c.raw);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().message, kDisplayNameRule) << c.name;
    }
  }
}

TEST(TrimNote, KeepsTheFirst120CodePoints) {
  std::string note130;
  // The last ten characters differ, so the result shows which end was cut. The blanks around the
  // note must go before counting, or two of the 120 places would be lost to them.
  for (int i = 0; i < 130; ++i) note130 += (i < 120 ? "あ" : "い");
  std::string want120;
  for (int i = 0; i < 120; ++i) want120 += "あ";
  EXPECT_EQ(TrimNote("  " + note130 + "  "), want120);
  EXPECT_EQ(TrimNote(" short note "), "short note");
  EXPECT_EQ(TrimNote(std::string(120, 'x')), std::string(120, 'x'));
  EXPECT_EQ(TrimNote(""), "");
}

TEST(Allows, NullAllowsEveryMapAListOnlyItsOwn) {
  // A default MapAccess is null and opens every map, while an empty list opens none. The two must
  // not be confused, neither here nor in the stored text.
  EXPECT_TRUE(Allows(MapAccess(), "any"));
  const MapAccess some(std::vector<std::string>{"lobby", "hall"});
  EXPECT_TRUE(Allows(some, "hall"));
  EXPECT_FALSE(Allows(some, "cellar"));
  EXPECT_FALSE(Allows(some, ""));
  EXPECT_FALSE(Allows(MapAccess(std::vector<std::string>{}), "lobby"));
}

TEST(MapAccessText, RoundTripsNullEmptyAndLists) {
  EXPECT_EQ(EncodeMapAccess(MapAccess()), "null");
  EXPECT_EQ(EncodeMapAccess(MapAccess(std::vector<std::string>{})), "[]");
  const MapAccess odd(std::vector<std::string>{"a\"b", "<x>", "会議室"});
  auto back = DecodeMapAccess(EncodeMapAccess(odd));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, odd);
  EXPECT_EQ(DecodeMapAccess("null").value(), MapAccess());

  // Anything but null or a complete array of strings is refused rather than read as null, which
  // would open every map.
  for (const char* bad : {"", "{}", "[1]", "\"lobby\"", "[\"a\",", "[null]"}) {
    EXPECT_FALSE(DecodeMapAccess(bad).has_value()) << bad;
  }
}

TEST(AccountJSON, KeysInOrderWithoutTheHash) {
  Account a;
  a.MustChange = true;
  // Filled in so that a leaked hash would break the comparison of the whole text below.
  a.hash = "$2a$10$secretsecretsecretsecretsecretsecretsecretsecretsecre";
  a.Maps = std::vector<std::string>{"lobby"};
  a.LoginID = "taro";
  a.DisplayName = "山田 <太郎>";
  a.Enabled = false;
  a.Note = "n";
  a.CreatedAt = "2026-04-01T09:00:00+09:00";
  a.UpdatedAt = "2026-04-02T09:00:00+09:00";
  a.LastLoginAt = "";
  JsonWriter w;
  a.WriteJSON(w);
  EXPECT_EQ(w.str(),
            "{\"must_change_password\":true,\"maps\":[\"lobby\"],\"login_id\":\"taro\","
            "\"display_name\":\"山田 \\u003c太郎\\u003e\",\"enabled\":false,\"note\":\"n\","
            "\"created_at\":\"2026-04-01T09:00:00+09:00\",\"updated_at\":\"2026-04-02T09:00:00+09:00\","
            "\"last_login_at\":\"\"}");

  // Without a list the key stays and its value becomes null, so a reader can tell it from an empty
  // list.
  a.Maps.reset();
  JsonWriter unrestricted;
  a.WriteJSON(unrestricted);
  EXPECT_NE(unrestricted.str().find("\"maps\":null"), std::string::npos) << unrestricted.str();

  JsonWriter issued;
  IssuedPassword{"taro", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}.WriteJSON(issued);
  EXPECT_EQ(issued.str(), "{\"login_id\":\"taro\",\"initial_password\":\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"}");
}

TEST(CredentialRevision, IsTheSHA256OfTheStoredHash) {
  Account a;
  a.hash = "abc";
  // The well-known SHA-256 test value for "abc", in lower-case hex. Changing one letter of the
  // hash must give another revision.
  EXPECT_EQ(a.CredentialRevision(), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  Account b;
  b.hash = "abd";
  EXPECT_NE(b.CredentialRevision(), a.CredentialRevision());
}

}  // namespace
}  // namespace velmora::accounts
