/*
 * Runs the account store on a real SQLite file and checks what it keeps and what it refuses, from
 * opening and migration to use by several threads. Most tests start from a freshly opened store
 * with a clock they can move, and use a second connection to look at or plant rows behind the
 * store's back. An account's life runs through Upsert, which issues a password, Authenticate,
 * which returns the Account, and ChangePassword, which needs that Account to show which credential
 * it replaces. Until that change, AllowedMaps and CurrentCredential refuse the account.
 */
#include "accounts/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/json_writer.h"
#include "store_fixture.h"

namespace velmora::accounts {
namespace {

using testing::RawDB;
using testing::StoreTest;
using testing::testOptions;

// The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
// type, so a stray special bit fails a comparison with 0600 as well. If stat fails, the zeroed
// struct gives mode 0, which no caller expects, rather than leftover memory.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Tells whether a text has the form of an issued password: 26 characters from the base32 alphabet,
// which has capitals and the digits 2 to 7 but no 0, 1, 8 or 9. At five bits a character that is
// room for 130 bits.
bool isBase32Password(const std::string& p) {
  if (p.size() != 26) return false;
  for (char c : p)
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

// The fixture's path has a directory part, data, that is not there beforehand, so Open itself has
// to make the directory and the file, each with its own mode.
TEST_F(StoreTest, OpenCreatesPrivateFilesAndTheSchemaInWALMode) {
  EXPECT_EQ(modeOf(dir_ / "data"), 0700u);
  EXPECT_EQ(modeOf(path_), 0600u);
  RawDB raw(path_);
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('users', 'map_access')"), 2);
  EXPECT_EQ(raw.Text("SELECT name FROM sqlite_master WHERE type = 'trigger'"), "clear_map_access");
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'must_change'"), 1);
  // The log files SQLite makes beside the database are private too.
  create("taro");
  // SQLite normally removes the -wal file when the last connection closes, so its mode is checked
  // while the store is still open and after a write.
  EXPECT_EQ(modeOf(path_ + "-wal"), 0600u);
}

TEST(StoreOpen, RefusesBadPaths) {
  velmora::testing::TempDir dir;
  auto clock = testing::testEpoch();
  const std::string aFile = dir.Write("plain", "x");
  // SQLite reads a file's header on first use and not when opening it. That is why this case fails
  // in the schema step, with another prefix than the paths that cannot be opened.
  const std::string notADatabase = dir.Write("garbage.db", std::string(4096, 'g'));
  struct Case {
    const char* name;
    std::string path;
    std::string wantPrefix;
  };
  // Only the start of each message is compared, as the rest may come from SQLite or the system.
  // The NUL path has to be refused before it reaches SQLite as a C string, where it would end
  // early and name a file called "users"; the message shows the byte escaped as \x00.
  const Case cases[] = {
      {"empty", "", "user_db_path is empty"},
      {"blank", " \t ", "user_db_path is empty"},
      {"directory part is a file", aFile + "/sub/users.db", "create user db dir: mkdir " + aFile + "/sub: not a directory"},
      {"not a database", notADatabase, "init sqlite schema: file is not a database"},
      {"a directory", dir.str(), "open sqlite \"" + dir.str() + "\": unable to open database file"},
      {"NUL byte", std::string("users\0.db", 9), "open sqlite \"users\\x00.db\": "},
  };
  for (const Case& c : cases) {
    auto s = Store::Open(c.path, testOptions(&clock));
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message.substr(0, c.wantPrefix.size()), c.wantPrefix) << c.name << ": " << s.error().message;
  }
}

TEST(StoreOpen, TrimsThePathAndKeepsSpecialNamesAsFiles) {
  velmora::testing::TempDir dir;
  auto clock = testing::testEpoch();
  // Blanks before the path and a blank with a line feed after it must go, or a file with an odd
  // name would appear in place of users.db.
  auto s = Store::Open("  " + (dir / "users.db") + " \n", testOptions(&clock));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir / "users.db"));

  // ":memory:" is an ordinary relative file name here, not SQLite's in-memory database.
  const auto cwd = std::filesystem::current_path();
  // The name is relative, so the working directory decides where the file lands. It is set back
  // before the next assertion, because a failed ASSERT leaves the test at once and later tests
  // would then run inside a directory about to be removed.
  std::filesystem::current_path(dir.path());
  auto mem = Store::Open(":memory:", testOptions(&clock));
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(mem.has_value()) << mem.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir / ":memory:"));
}

TEST(StoreOpen, MigratesAnOlderDatabaseSoEveryAccountMustChangeItsPassword) {
  velmora::testing::TempDir dir;
  auto clock = testing::testEpoch();
  const std::string path = dir / "old.db";
  const std::string hash = bcrypt::Hash("old password 1", testing::kTestCost).value();
  {
    // The layout of the version before the password-change flag existed.
    RawDB raw(dir.Write("old.db", ""));
    // RawDB opens without the create flag, so an empty file is written first; SQLite takes that as
    // an empty database. Alice is enabled and limited to one map, Bob is disabled, and neither
    // table has a trigger. The enclosing block closes this connection before the store opens the
    // file.
    raw.Exec(
        "CREATE TABLE users (login_id TEXT PRIMARY KEY, display_name TEXT NOT NULL, password_hash TEXT NOT NULL,"
        " enabled INTEGER NOT NULL DEFAULT 1, note TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL,"
        " updated_at TEXT NOT NULL, last_login_at TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE map_access (login_id TEXT PRIMARY KEY, rooms TEXT NOT NULL);"
        "INSERT INTO users VALUES ('alice', 'Alice', '" + hash + "', 1, 'n', '2025-01-01T00:00:00+09:00',"
        " '2025-01-01T00:00:00+09:00', '2025-02-01T00:00:00+09:00');"
        "INSERT INTO users VALUES ('bob', 'Bob', '" + hash + "', 0, '', '2025-01-01T00:00:00+09:00',"
        " '2025-01-01T00:00:00+09:00', '');"
        "INSERT INTO map_access VALUES ('alice', '[\"lobby\"]');");
  }
  for (int open = 0; open < 2; ++open) {  // the second opening finds the column there
    auto s = Store::Open(path, testOptions(&clock));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    Store& store = **s;
    auto list = store.List();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    // Both accounts come out of the migration with the flag set, the disabled one too, since
    // nothing in the old layout tells whether a password was chosen by its user.
    EXPECT_TRUE((*list)[0].MustChange);
    EXPECT_TRUE((*list)[1].MustChange);
    EXPECT_EQ((*list)[0].Maps, MapAccess(std::vector<std::string>{"lobby"}));
    // The first round sees the time from the old database. Its own sign-in below then records the
    // test clock, which is what the second round finds.
    EXPECT_EQ((*list)[0].LastLoginAt, open == 0 ? "2025-02-01T00:00:00+09:00" : "2026-04-01T09:00:00+09:00");

    auto alice = store.Authenticate("alice", "old password 1");
    ASSERT_TRUE(alice.has_value());
    EXPECT_TRUE(alice->MustChange);
    // The old password still signs in and the revision is the right one, but the pending change
    // alone makes both look-ups refuse.
    EXPECT_FALSE(store.CurrentCredential("alice", alice->CredentialRevision()));
    EXPECT_EQ(store.AllowedMaps("alice").error().message, kNoRows);
  }
  RawDB raw(path);
  // Exactly one trigger: the migration adds it to the old schema, and the second opening neither
  // fails on it nor doubles it.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'clear_map_access'"), 1);
}

TEST(StoreOpen, TheServerCostIs10) {
  velmora::testing::TempDir dir;
  // No options are passed, so this opens the store with its defaults, which the other tests
  // override with cost 4. The cost can be read from the first seven characters of the stored hash.
  auto s = Store::Open(dir / "users.db");
  ASSERT_TRUE(s.has_value());
  auto issued = (*s)->Upsert("taro", "太郎", "", std::nullopt, std::nullopt);
  ASSERT_TRUE(issued.has_value() && issued->has_value());
  RawDB raw(dir / "users.db");
  EXPECT_EQ(raw.Text("SELECT substr(password_hash, 1, 7) FROM users WHERE login_id = 'taro'"), "$2a$10$");
}

// The result has two layers: the outer one tells whether the call succeeded, the inner one holds a
// password only if an account was created. An update therefore succeeds with an empty inner value,
// and a caller must check both before reading a password.
TEST_F(StoreTest, UpsertCreatesWithAnIssuedPasswordAndUpdatesWithout) {
  auto first = store_->Upsert("  Taro.Yamada ", " 山田 太郎 ", " 営業部 ", std::nullopt, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->has_value());
  // The id is trimmed and put in lower case before it is stored, so "  Taro.Yamada " and
  // "TARO.YAMADA" below reach the same account.
  EXPECT_EQ((*first)->LoginID, "taro.yamada");
  EXPECT_TRUE(isBase32Password((*first)->Password)) << (*first)->Password;

  auto created = find("taro.yamada");
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(created->MustChange);
  EXPECT_TRUE(created->Enabled);
  EXPECT_EQ(created->DisplayName, "山田 太郎");
  EXPECT_EQ(created->Note, "営業部");
  EXPECT_EQ(created->LastLoginAt, "");
  EXPECT_EQ(created->CreatedAt, "2026-04-01T09:00:00+09:00");
  EXPECT_EQ(created->UpdatedAt, created->CreatedAt);
  EXPECT_EQ(created->Maps, MapAccess());
  // The password handed out is the one the stored hash was made from.
  EXPECT_TRUE(bcrypt::Matches(created->hash, (*first)->Password));

  // Moving the clock separates the two times: the update must change UpdatedAt to 10:00 and leave
  // CreatedAt at 09:00.
  clock_ += std::chrono::hours(1);
  auto second = store_->Upsert("TARO.YAMADA", "山田 次郎", "", false, std::nullopt);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  auto updated = find("taro.yamada");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->hash, created->hash);
  EXPECT_EQ(updated->DisplayName, "山田 次郎");
  // An empty note is a value like any other and clears the old one; only the optional arguments
  // can mean "keep".
  EXPECT_EQ(updated->Note, "");
  EXPECT_FALSE(updated->Enabled);
  EXPECT_EQ(updated->CreatedAt, "2026-04-01T09:00:00+09:00");
  EXPECT_EQ(updated->UpdatedAt, "2026-04-01T10:00:00+09:00");

  // Without `enabled` the state stays; a new account given false starts disabled.
  ASSERT_TRUE(store_->Upsert("taro.yamada", "x", "", std::nullopt, std::nullopt).has_value());
  EXPECT_FALSE(find("taro.yamada")->Enabled);
  // A new account gets its password even when it starts disabled.
  ASSERT_TRUE(store_->Upsert("hanako", "花子", "", false, std::nullopt).value().has_value());
  EXPECT_FALSE(find("hanako")->Enabled);
}

TEST_F(StoreTest, UpsertRefusesBadInputAndStoresNothing) {
  struct Case {
    const char* name;
    std::string id, displayName;
    std::string want;
  };
  // The first case breaks both rules and expects the id's message, which fixes the order of the
  // checks. The name of 21 characters is five times four plus one. The NUL case gives its length
  // of 10 explicitly; read as a C string it would shrink to the valid id "taro".
  const Case cases[] = {
      {"bad id wins over bad name", "a b", "", std::string(kLoginIDRule)},
      {"name of 21 characters", "taro", "山田太郎山田太郎山田太郎山田太郎山田太郎山", std::string(kDisplayNameRule)},
      {"blank name", "taro", " \u3000 ", std::string(kDisplayNameRule)},
      {"SQL in the id", "x' OR '1'='1", "n", std::string(kLoginIDRule)},
      {"NUL byte in the id", std::string("taro\0admin", 10), "n", std::string(kLoginIDRule)},
  };
  for (const Case& c : cases) {
    auto r = store_->Upsert(c.id, c.displayName, "", std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
  // Checked once after the loop, so one row left by any of the refused calls would show.
  EXPECT_TRUE(store_->List().value().empty());
}

TEST_F(StoreTest, UserTextIsStoredAsDataNeverAsSQL) {
  // These texts would end a statement, bend a condition or cut a string if they were pasted into
  // SQL. Each also stays below the 21 characters refused as a name, so that Upsert accepts it and
  // the text really reaches the database.
  const std::string nasty[] = {"');DROP TABLE u;--", "x' OR '1'='1", std::string("nul\0byte", 8), "\"quoted\""};
  int n = 0;
  for (const std::string& text : nasty) {
    const std::string id = "user" + std::to_string(n++);
    ASSERT_TRUE(store_->Upsert(id, text, text + " note", std::nullopt, std::nullopt).has_value()) << text;
    auto a = find(id);
    ASSERT_TRUE(a.has_value());
    // The note is kept as given; a name loses its control characters (the NUL byte).
    EXPECT_EQ(a->DisplayName, text.find('\0') == std::string::npos ? text : "nulbyte");
    EXPECT_EQ(a->Note, text + " note");
  }
  // Four accounts, no more and no fewer: none of the texts removed or added a row.
  EXPECT_EQ(store_->List().value().size(), std::size(nasty));
  EXPECT_EQ(store_->CountEnabled().value(), 4);
}

TEST_F(StoreTest, NoteIsCutTo120Characters) {
  std::string note;
  for (int i = 0; i < 130; ++i) note += "メ";
  // The character takes three bytes in UTF-8, so the note has 390 bytes and 360 of them are kept.
  // The cut counts characters: stopping at 120 bytes would leave just 40 of them. A long note is
  // shortened, not refused.
  ASSERT_TRUE(store_->Upsert("taro", "太郎", note, std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(find("taro")->Note, note.substr(0, 120 * 3));
}

TEST_F(StoreTest, MapAccessIsKeptReplacedEmptiedOrLifted) {
  const std::string pw = create("taro");
  RawDB raw(path_);
  auto stored = [&] { return raw.Text("SELECT rooms FROM map_access WHERE login_id = 'taro'"); };
  EXPECT_EQ(stored(), "<none>");

  struct Step {
    const char* name;
    std::optional<MapAccess> access;
    std::string wantStored;
    MapAccess wantMaps;
  };
  // The steps run in this order on one account, and "absent keeps it" relies on the list stored
  // just before. No value given, an empty list and a default MapAccess are three different things:
  // keep, no map, every map. The last is stored as the JSON text null, not as an SQL NULL, which
  // RawDB would show as "<null>".
  const Step steps[] = {
      {"list", MapAccess(std::vector<std::string>{"lobby", "hall"}), "[\"lobby\",\"hall\"]",
       MapAccess(std::vector<std::string>{"lobby", "hall"})},
      {"absent keeps it", std::nullopt, "[\"lobby\",\"hall\"]", MapAccess(std::vector<std::string>{"lobby", "hall"})},
      {"empty list: no map", MapAccess(std::vector<std::string>{}), "[]", MapAccess(std::vector<std::string>{})},
      {"null: every map", MapAccess(), "null", MapAccess()},
  };
  // AllowedMaps answers only for an account whose password was changed.
  const Account signedIn = *store_->Authenticate("taro", pw);
  ASSERT_TRUE(store_->ChangePassword("a new password", signedIn).has_value());
  for (const Step& s : steps) {
    ASSERT_TRUE(store_->Upsert("taro", "太郎", "", std::nullopt, s.access).has_value()) << s.name;
    EXPECT_EQ(stored(), s.wantStored) << s.name;
    EXPECT_EQ(find("taro")->Maps, s.wantMaps) << s.name;
    auto allowed = store_->AllowedMaps("taro");
    ASSERT_TRUE(allowed.has_value()) << s.name;
    EXPECT_EQ(*allowed, s.wantMaps) << s.name;
  }
}

// A map list stored under an id without account (left by a database from before the
// clean-up trigger) does not pass to a new account of that id, whichever way it is made.
TEST_F(StoreTest, ANewAccountStartsWithoutALeftOverMapList) {
  struct Way {
    const char* name;
    std::function<bool(Store&)> create;
  };
  const Way ways[] = {
      {"created by an edit", [](Store& s) { return s.Upsert("ghost", "幽霊", "", std::nullopt, std::nullopt).has_value(); }},
      {"created by a CSV import", [](Store& s) { return s.BulkImportCSV("ghost,幽霊\n").has_value(); }},
  };
  RawDB raw(path_);
  for (const Way& w : ways) {
    // Users are deleted before the row is planted, since the clean-up trigger would otherwise take
    // the row along with the account from the round before. The planted "[]" means no map at all,
    // so passing it on would lock the new account out of every map.
    raw.Exec("DELETE FROM users; INSERT INTO map_access VALUES ('ghost', '[]')");
    ASSERT_TRUE(w.create(*store_)) << w.name;
    EXPECT_EQ(raw.Text("SELECT rooms FROM map_access WHERE login_id = 'ghost'"), "<none>") << w.name;
    EXPECT_EQ(find("ghost")->Maps, MapAccess()) << w.name;
  }
  // An edit that names a list still stores it for the new account.
  raw.Exec("DELETE FROM users; INSERT INTO map_access VALUES ('ghost', '[]')");
  // The list given here has to win over the planted one, so clearing the leftover must not happen
  // after the new list is stored.
  ASSERT_TRUE(store_->Upsert("ghost", "幽霊", "", std::nullopt, MapAccess(std::vector<std::string>{"lobby"})));
  EXPECT_EQ(find("ghost")->Maps, MapAccess(std::vector<std::string>{"lobby"}));
}

TEST_F(StoreTest, AllowedMapsOnlyForEnabledAccountsWithAChosenPassword) {
  createActive("active", "chosen password");
  create("fresh");
  createActive("off", "chosen password");
  ASSERT_TRUE(store_->Upsert("off", "x", "", false, std::nullopt).has_value());
  EXPECT_EQ(store_->AllowedMaps("active").value(), MapAccess());
  // A password not yet changed, a disabled account, an unknown id and an empty id all give the
  // same error, so a caller cannot tell them apart by it.
  for (const char* login : {"fresh", "off", "nobody", ""}) {
    auto r = store_->AllowedMaps(login);
    ASSERT_FALSE(r.has_value()) << login;
    EXPECT_EQ(r.error().message, kNoRows) << login;
  }
  // A map list that cannot be read is an error, not an open door.
  RawDB(path_).Exec("INSERT OR REPLACE INTO map_access VALUES ('active', 'not json')");
  // One unreadable map list fails this look-up and also the listing of all accounts, as List reads
  // the map access of each.
  EXPECT_FALSE(store_->AllowedMaps("active").has_value());
  EXPECT_FALSE(store_->List().has_value());
}

// A sign-in has to do the same amount of bcrypt work whatever is wrong with it, so that its
// duration does not tell which ids exist, are disabled or have a malformed password.
TEST_F(StoreTest, EverySignInCostsExactlyOneBcryptComparison) {
  const std::string issued = create("fresh");
  createActive("taro", "taro password");
  createActive("off", "off password");
  ASSERT_TRUE(store_->Upsert("off", "x", "", false, std::nullopt).has_value());
  const std::string max72(72, 'm');
  createActive("long", max72);

  struct Case {
    const char* name;
    std::string id, password;
    bool ok;
  };
  // Three of the refused offers would pass if bcrypt alone decided or if the account's state were
  // ignored: the one cut by a NUL byte, the 72 right bytes with one more, and the right password
  // of a disabled account. The NUL text gives its length of 18, which is 13 bytes, the NUL and 4
  // more.
  const Case cases[] = {
      {"unknown id", "nobody", "taro password", false},
      {"id that does not normalise", "no body", "taro password", false},
      {"id of 10 MB", std::string(10 << 20, 'a'), "taro password", false},
      {"disabled account, right password", "off", "off password", false},
      {"wrong password", "taro", "taro passwore", false},
      {"empty password", "taro", "", false},
      {"right password cut by a NUL byte", "taro", std::string("taro password\0tail", 18), false},
      {"right 72 bytes and one more", "long", max72 + "x", false},
      {"huge password", "taro", std::string(10 << 20, 'p'), false},
      {"right password", "taro", "taro password", true},
      {"right password, id in capitals with blanks", "  TARO ", "taro password", true},
      {"right 72-byte password", "long", max72, true},
      {"issued password", "fresh", issued, true},
  };
  for (const Case& c : cases) {
    // Read again for each case, because the accounts made above and the earlier cases have raised
    // the count already.
    const auto before = bcrypt::Computations();
    auto a = store_->Authenticate(c.id, c.password);
    EXPECT_EQ(bcrypt::Computations() - before, 1u) << c.name;
    EXPECT_EQ(a.has_value(), c.ok) << c.name;
  }
}

TEST_F(StoreTest, SignInRecordsTheTimeAndReturnsTheAccount) {
  const std::string pw = create("taro", "太郎");
  // The account gets a real map limit here so that the sign-in below can show it is not returned.
  // The Maps of a signed-in Account therefore says nothing about its access; AllowedMaps or List
  // has to be asked.
  ASSERT_TRUE(store_->Upsert("taro", "太郎", "", std::nullopt, MapAccess(std::vector<std::string>{"x"})).has_value());
  clock_ += std::chrono::minutes(5);
  auto a = store_->Authenticate("taro", pw);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->LoginID, "taro");
  EXPECT_EQ(a->DisplayName, "太郎");
  EXPECT_TRUE(a->MustChange);
  EXPECT_TRUE(a->Enabled);
  // The returned account already has the time of this very sign-in, not that of the one before.
  EXPECT_EQ(a->LastLoginAt, "2026-04-01T09:05:00+09:00");
  EXPECT_EQ(a->Maps, MapAccess());  // a sign-in carries no map list
  EXPECT_EQ(find("taro")->LastLoginAt, "2026-04-01T09:05:00+09:00");

  // A failed sign-in records nothing.
  clock_ += std::chrono::minutes(5);
  EXPECT_FALSE(store_->Authenticate("taro", "wrong").has_value());
  EXPECT_EQ(find("taro")->LastLoginAt, "2026-04-01T09:05:00+09:00");
}

TEST_F(StoreTest, ChangePasswordRules) {
  const Account taro = createActive("taro", "first password");
  struct Case {
    const char* name;
    std::string next;
    std::string want;
  };
  // The lower limit counts characters and the upper one bytes. Eleven kana take 33 bytes and are
  // still too short, while 25 kana are long enough but take 75 bytes, over the limit of 72. The
  // NUL text has twelve characters before the NUL byte, so only that byte can be the reason. The
  // current password meets the length rules and is refused for being the same.
  const Case cases[] = {
      {"eleven characters", "elevenchars", std::string(kNewPasswordRule)},
      {"eleven Japanese characters", "あいうえおかきくけこさ", std::string(kNewPasswordRule)},
      {"73 bytes", std::string(73, 'x'), std::string(kNewPasswordRule)},
      {"25 Japanese characters, 75 bytes", [] {
         std::string s;
         for (int i = 0; i < 25; ++i) s += "パ";
         return s;
       }(),
       std::string(kNewPasswordRule)},
      {"NUL byte inside", std::string("twelve chars\0more", 17), std::string(kNewPasswordRule)},
      {"the current password", "first password", std::string(kSamePassword)},
  };
  for (const Case& c : cases) {
    auto st = store_->ChangePassword(c.next, taro);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message, c.want) << c.name;
  }
  // None of the refusals may have touched the stored password.
  EXPECT_TRUE(store_->Authenticate("taro", "first password").has_value());

  // Twelve characters and 72 bytes both pass; blanks count and are kept.
  std::string kana72;
  // 24 characters of three bytes each give exactly 72 bytes.
  for (int i = 0; i < 24; ++i) kana72 += "パ";
  const Account a1 = *store_->Authenticate("taro", "first password");
  ASSERT_TRUE(store_->ChangePassword(kana72, a1).has_value());
  // Each change moves the credential, so the next one needs an Account from a new sign-in; a1
  // would be out of date here.
  const Account a2 = *store_->Authenticate("taro", kana72);
  // With its leading blank this has twelve characters. Trimmed it would have eleven and be
  // refused, and the next line shows that the trimmed form does not sign in either.
  ASSERT_TRUE(store_->ChangePassword(" twelve char", a2).has_value());
  EXPECT_FALSE(store_->Authenticate("taro", "twelve char").has_value());
  EXPECT_FALSE(store_->Authenticate("taro", kana72).has_value());
  auto now = store_->Authenticate("taro", " twelve char");
  ASSERT_TRUE(now.has_value());
  EXPECT_FALSE(now->MustChange);
}

// ChangePassword acts on the credential the user signed in with. If that is no longer in force it
// must refuse, or an old session could undo a reset or replace a password set elsewhere.
TEST_F(StoreTest, ChangePasswordFailsWhenTheCredentialMovedMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(Store&)> meanwhile;
  };
  // Disabling leaves the password hash as it was, so the check has to look at the account's state
  // as well as its hash. An ASSERT that fails inside one of these functions returns from that
  // function only, and the loop goes on.
  const Case cases[] = {
      {"administrator reset", [](Store& s) { ASSERT_TRUE(s.ResetPassword("taro").has_value()); }},
      {"disabled", [](Store& s) { ASSERT_TRUE(s.Upsert("taro", "t", "", false, std::nullopt).has_value()); }},
      {"deleted", [](Store& s) { ASSERT_TRUE(s.Delete("taro").value()); }},
      {"changed in another session",
       [](Store& s) { ASSERT_TRUE(s.ChangePassword("other session pw", *s.Authenticate("taro", "first password"))); }},
  };
  for (const Case& c : cases) {
    // On the first round there is no such account. Delete still succeeds then, with false as its
    // value, so only the outer result is checked.
    ASSERT_TRUE(store_->Delete("taro").has_value());
    const Account signedIn = createActive("taro", "first password");
    c.meanwhile(*store_);
    auto st = store_->ChangePassword("second password", signedIn);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message, kCredentialChanged) << c.name;
    // Also holds where the account is gone or disabled, and where another password is in force:
    // the refused one was not stored.
    EXPECT_FALSE(store_->Authenticate("taro", "second password").has_value()) << c.name;
  }
}

// A join compares this count before and after its look-up: every committed change must
// raise it, and reads or refused changes must not (they would only cost joins a retry).
TEST_F(StoreTest, EveryCommittedChangeRaisesTheChangeCount) {
  struct Case {
    const char* name;
    std::function<void(Store&)> action;
    bool changes;
  };
  // Signing in writes the time of the last sign-in and still must not raise the count, as it
  // changes nothing a join depends on. The password case signs in first, but by that same rule
  // only its ChangePassword can account for the rise.
  const Case cases[] = {
      {"created", [](Store& s) { ASSERT_TRUE(s.Upsert("jiro", "j", "", std::nullopt, std::nullopt)); }, true},
      {"renamed", [](Store& s) { ASSERT_TRUE(s.Upsert("taro", "t2", "", std::nullopt, std::nullopt)); }, true},
      {"disabled", [](Store& s) { ASSERT_TRUE(s.Upsert("taro", "t", "", false, std::nullopt)); }, true},
      {"maps limited",
       [](Store& s) { ASSERT_TRUE(s.Upsert("taro", "t", "", std::nullopt, MapAccess(std::vector<std::string>{}))); },
       true},
      {"reset", [](Store& s) { ASSERT_TRUE(s.ResetPassword("taro")); }, true},
      {"password changed",
       [](Store& s) { ASSERT_TRUE(s.ChangePassword("a new password", *s.Authenticate("taro", "first password"))); },
       true},
      {"deleted", [](Store& s) { ASSERT_TRUE(s.Delete("taro").value()); }, true},
      {"imported", [](Store& s) { ASSERT_TRUE(s.BulkImportCSV("jiro,次郎\n")); }, true},
      {"signed in", [](Store& s) { ASSERT_TRUE(s.Authenticate("taro", "first password")); }, false},
      {"looked up",
       [](Store& s) {
         ASSERT_TRUE(s.AllowedMaps("taro"));
         ASSERT_TRUE(s.List());
       },
       false},
      {"unknown reset", [](Store& s) { ASSERT_FALSE(s.ResetPassword("nobody")); }, false},
      {"unknown deleted", [](Store& s) { ASSERT_FALSE(s.Delete("nobody").value()); }, false},
      {"refused upsert", [](Store& s) { ASSERT_FALSE(s.Upsert("no body", "n", "", std::nullopt, std::nullopt)); }, false},
  };
  for (const Case& c : cases) {
    // Each case starts with an active taro and no jiro, whatever the one before did, so that
    // "created" and "imported" really add an account and "deleted" finds one.
    ASSERT_TRUE(store_->Delete("taro").has_value());
    ASSERT_TRUE(store_->Delete("jiro").has_value());
    createActive("taro", "first password");
    // Taken after the preparation, which raises the count itself.
    const std::uint64_t before = store_->Changes();
    c.action(*store_);
    if (c.changes) {
      // Only a rise is required, not a certain step, since one edit may touch several rows.
      EXPECT_GT(store_->Changes(), before) << c.name;
    } else {
      EXPECT_EQ(store_->Changes(), before) << c.name;
    }
  }
}

TEST_F(StoreTest, ResetIssuesAPasswordThatMustBeChanged) {
  const Account before = createActive("taro", "chosen password");
  ASSERT_TRUE(store_->Upsert("taro", "太郎", "", std::nullopt, MapAccess(std::vector<std::string>{"lobby"})).has_value());
  // Two hours on from 09:00 the reset has to record 11:00 as the time of the update.
  clock_ += std::chrono::hours(2);
  auto reset = store_->ResetPassword(" TARO ");
  ASSERT_TRUE(reset.has_value()) << reset.error().message;
  EXPECT_EQ(reset->LoginID, "taro");
  EXPECT_TRUE(isBase32Password(reset->Password));
  EXPECT_FALSE(store_->Authenticate("taro", "chosen password").has_value());
  auto after = store_->Authenticate("taro", reset->Password);
  ASSERT_TRUE(after.has_value());
  // The issued password signs in, but the account is back in the state of a new one and has to
  // choose its own password.
  EXPECT_TRUE(after->MustChange);
  EXPECT_TRUE(after->Enabled);
  EXPECT_EQ(after->UpdatedAt, "2026-04-01T11:00:00+09:00");
  // A reset touches the credential and leaves the map limit alone.
  EXPECT_EQ(find("taro")->Maps, MapAccess(std::vector<std::string>{"lobby"}));
  EXPECT_NE(after->CredentialRevision(), before.CredentialRevision());

  auto unknown = store_->ResetPassword("nobody");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, kUnknownLoginID);
  EXPECT_EQ(store_->ResetPassword("no body").error().message, kLoginIDRule);
}

// A revision stands for one stored credential. Whoever keeps it after a sign-in can ask later
// whether that credential is still in force, without the password.
TEST_F(StoreTest, CurrentCredentialFollowsThePasswordInForce) {
  const Account taro = createActive("taro", "chosen password");
  const std::string revision = taro.CredentialRevision();
  ASSERT_EQ(revision.size(), 64u);
  EXPECT_TRUE(store_->CurrentCredential("taro", revision));
  // The comparison is exact: 63 of the 64 characters are not enough, and neither is the same text
  // in capitals.
  EXPECT_FALSE(store_->CurrentCredential("taro", revision.substr(0, 63)));
  std::string upper = revision;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can have.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(store_->CurrentCredential("taro", upper));
  EXPECT_FALSE(store_->CurrentCredential("nobody", revision));
  EXPECT_FALSE(store_->CurrentCredential("TARO", revision));  // logins arrive normalised

  // Disabled, then enabled again: the same revision holds once more.
  ASSERT_TRUE(store_->Upsert("taro", "t", "", false, std::nullopt).has_value());
  EXPECT_FALSE(store_->CurrentCredential("taro", revision));
  ASSERT_TRUE(store_->Upsert("taro", "t", "", true, std::nullopt).has_value());
  // The revision depends on the password in force and not on edits or their times, so it survives
  // two updates. The Account taken before them can still be used for the password change below.
  EXPECT_TRUE(store_->CurrentCredential("taro", revision));

  // A password change moves it.
  ASSERT_TRUE(store_->ChangePassword("another password", taro).has_value());
  EXPECT_FALSE(store_->CurrentCredential("taro", revision));
  const Account changed = *store_->Authenticate("taro", "another password");
  EXPECT_TRUE(store_->CurrentCredential("taro", changed.CredentialRevision()));

  // A reset moves it and, until the next change, nothing is current.
  auto reset = store_->ResetPassword("taro");
  ASSERT_TRUE(reset.has_value());
  EXPECT_FALSE(store_->CurrentCredential("taro", changed.CredentialRevision()));
  const Account afterReset = *store_->Authenticate("taro", reset->Password);
  // The revision is the right one for the issued password, yet it is refused because that password
  // still has to be changed.
  EXPECT_FALSE(store_->CurrentCredential("taro", afterReset.CredentialRevision()));
}

TEST_F(StoreTest, DeleteRemovesTheAccountAndItsMapAccess) {
  create("taro");
  create("hanako");
  ASSERT_TRUE(store_->Upsert("taro", "t", "", std::nullopt, MapAccess(std::vector<std::string>{"a"})).has_value());
  ASSERT_TRUE(store_->Upsert("hanako", "h", "", std::nullopt, MapAccess(std::vector<std::string>{"b"})).has_value());
  RawDB raw(path_);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM map_access"), 2);

  // The id is normalised here as in Upsert. The map row has to go with the account, while hanako's
  // must stay.
  auto deleted = store_->Delete(" Taro ");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(raw.Text("SELECT login_id FROM map_access"), "hanako");
  EXPECT_FALSE(find("taro").has_value());

  auto again = store_->Delete("taro");
  // Deleting an account that is not there is no error: the call succeeds and its value is false.
  // An id that breaks the rule is an error, as the next lines show.
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(store_->Delete("a;DROP TABLE users").error().message, kLoginIDRule);
  // Seven bytes, the last one a NUL. Taken as a C string this would be the valid id "hanako" and
  // delete that account, which the next line shows is still there.
  EXPECT_EQ(store_->Delete(std::string("hanako\0", 7)).error().message, kLoginIDRule);
  EXPECT_TRUE(find("hanako").has_value());

  // Created again, the account starts without the old restriction.
  create("taro");
  EXPECT_EQ(find("taro")->Maps, MapAccess());
}

TEST_F(StoreTest, ListIsOrderedAndCountEnabledCountsEnabledOnly) {
  for (const char* id : {"b", "a.b", "_x", "a", "0", "@z", "a-b"}) create(id);
  ASSERT_TRUE(store_->Upsert("a.b", "x", "", false, std::nullopt).has_value());
  ASSERT_TRUE(store_->Upsert("@z", "x", "", false, std::nullopt).has_value());
  const std::vector<Account> list = store_->List().value();
  std::vector<std::string> ids;
  for (const Account& a : list) ids.push_back(a.LoginID);
  // The order is by byte value: digits, then "@", "_" and the small letters. A shorter id comes
  // before its extensions, and "-" sorts just before ".", which puts "a-b" ahead of "a.b".
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "@z", "_x", "a", "a-b", "a.b", "b"}));
  // Seven accounts were made and two of them disabled.
  EXPECT_EQ(store_->CountEnabled().value(), 5);

  // Any non-zero state reads as enabled; only 1 is counted.
  RawDB(path_).Exec("UPDATE users SET enabled = 2 WHERE login_id = 'b'");
  EXPECT_TRUE(find("b")->Enabled);
  // One fewer than before: b holds the state 2 and drops out of the count although List still
  // shows it as enabled.
  EXPECT_EQ(store_->CountEnabled().value(), 4);
}

// Closing twice is allowed, and later calls report failure instead of using the closed database. A
// sign-in must still do its one comparison, so that a closed store does not answer faster than a
// wrong password would.
TEST_F(StoreTest, AClosedStoreRefusesEverythingAndStillPaysTheGuard) {
  const std::string pw = create("taro");
  store_->Close();
  store_->Close();
  EXPECT_FALSE(store_->List().has_value());
  EXPECT_FALSE(store_->CountEnabled().has_value());
  EXPECT_FALSE(store_->Upsert("x", "x", "", std::nullopt, std::nullopt).has_value());
  EXPECT_FALSE(store_->ResetPassword("taro").has_value());
  EXPECT_FALSE(store_->Delete("taro").has_value());
  EXPECT_FALSE(store_->AllowedMaps("taro").has_value());
  EXPECT_FALSE(store_->CurrentCredential("taro", std::string(64, '0')));
  EXPECT_FALSE(store_->BulkImportCSV("a,b\n").has_value());
  EXPECT_FALSE(store_->ExportUsersCSV().has_value());
  const auto before = bcrypt::Computations();
  EXPECT_FALSE(store_->Authenticate("taro", pw).has_value());
  EXPECT_EQ(bcrypt::Computations() - before, 1u);
}

TEST(AuthenticateWithoutStore, FailsAfterOneComparison) {
  (void)AuthenticateWithoutStore("warm up");  // the first call makes the guard
  // Read after the warm-up, since making the guard may cost a computation of its own that would
  // spoil the difference.
  const auto before = bcrypt::Computations();
  EXPECT_FALSE(AuthenticateWithoutStore("velmora timing guard").has_value());
  EXPECT_EQ(bcrypt::Computations() - before, 1u);
}

// Sign-ins, edits with listings and one large import share a single store. Each call has to
// succeed, so waiting for another thread is fine but a "database is locked" error is not.
TEST_F(StoreTest, ConcurrentSignInsEditsAndImportsStayConsistent) {
  createActive("taro", "taro password");
  // Atomic because several threads count at once. They are declared before the threads, so they
  // outlive them.
  std::atomic<int> signIns{0}, failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        if (store_->Authenticate("taro", "taro password")) {
          ++signIns;
        } else {
          ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      // Each round makes a new account, so the edits compete with the import for writing, and the
      // listing reads while both go on.
      if (!store_->Upsert("edit" + std::to_string(i), "編集", "", std::nullopt, std::nullopt)) ++failures;
      if (!store_->List()) ++failures;
    }
  });
  threads.emplace_back([&] {
    std::string csv = "login_id,display_name\n";
    for (int i = 0; i < 200; ++i) csv += "bulk" + std::to_string(i) + ",一括\n";
    auto r = store_->BulkImportCSV(csv);
    // The header line is not an account, so 200 rows must give 200 issued passwords.
    if (!r || r->Issued.size() != 200) ++failures;
  });
  // Destroying a jthread joins it, so clearing the vector waits for all five threads. The totals
  // below can be read only after that.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  // Three threads with 30 sign-ins each.
  EXPECT_EQ(signIns.load(), 90);
  // Taro, the 20 edited accounts and the 200 imported ones: no write was lost or stored twice.
  EXPECT_EQ(store_->List().value().size(), 1u + 20u + 200u);
}

}  // namespace
}  // namespace velmora::accounts
