/*
 * Exercises the CSV import and export of accounts against real database files, from heading and
 * row checks to races with a second connection. An import checks every row, hashes passwords for
 * the accounts it expects to create, and then writes all rows in one transaction; the tests
 * observe these stages through error messages, the count of bcrypt computations and the stored
 * accounts. Most tests share a fixture with one store, and the race tests use one with two stores
 * on the same file.
 */
#include <gtest/gtest.h>

#include <map>

#include "accounts/store.h"
#include "base/csv.h"
#include "store_fixture.h"

namespace velmora::accounts {
namespace {

using testing::RawDB;
using testing::StoreTest;
using testing::testOptions;

// Follows a row prefix such as "3行目: " in the expected messages.
const std::string kTwoColumns = "ユーザーID,表示名の2列を指定してください";

// Keeps the order of issue, so comparisons also check that passwords come out in row order.
std::vector<std::string> ids(const std::vector<IssuedPassword>& issued) {
  std::vector<std::string> out;
  for (const IssuedPassword& p : issued) out.push_back(p.LoginID);
  return out;
}

TEST_F(StoreTest, ImportCreatesThenRenamesWithoutNewPasswords) {
  const std::string csv = "login_id,display_name\ntaro,山田 太郎\nhanako,佐藤 花子\n";
  auto first = store_->BulkImportCSV(csv);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->Imported, 2);
  ASSERT_EQ(ids(first->Issued), (std::vector<std::string>{"taro", "hanako"}));
  for (const IssuedPassword& p : first->Issued) {
    // The issued password must really open the account, which proves that the stored hash belongs
    // to the password handed out.
    auto a = store_->Authenticate(p.LoginID, p.Password);
    ASSERT_TRUE(a.has_value()) << p.LoginID;
    EXPECT_TRUE(a->MustChange);
    EXPECT_TRUE(a->Enabled);
  }
  EXPECT_EQ(find("taro")->DisplayName, "山田 太郎");
  EXPECT_EQ(find("taro")->Maps, MapAccess());
  const std::string taroHash = find("taro")->hash;

  // The same text again finds both accounts present: the rows still count as imported, but no
  // password is issued and the hash stays as it was.
  auto second = store_->BulkImportCSV(csv);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Imported, 2);
  EXPECT_TRUE(second->Issued.empty());
  EXPECT_EQ(find("taro")->hash, taroHash);
}

TEST_F(StoreTest, ImportKeepsPasswordStateAndMapsButReplacesNameAndNote) {
  const Account taro = createActive("taro", "chosen password");
  // Sets everything a rename could disturb: the account is disabled and limited to one map, and
  // its password has already been chosen by its owner.
  ASSERT_TRUE(
      store_->Upsert("taro", "old", "old note", false, MapAccess(std::vector<std::string>{"lobby"})).has_value());
  // The first row is no heading, so it is taken as data.
  auto r = store_->BulkImportCSV("taro,新しい名前\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto after = find("taro");
  EXPECT_EQ(after->DisplayName, "新しい名前");
  EXPECT_EQ(after->Note, "");  // no note column: the note is emptied
  EXPECT_FALSE(after->Enabled);
  EXPECT_FALSE(after->MustChange);
  EXPECT_EQ(after->hash, taro.hash);
  EXPECT_EQ(after->Maps, MapAccess(std::vector<std::string>{"lobby"}));
}

TEST_F(StoreTest, ImportWithANoteHeadingTakesTwoOrThreeFields) {
  // The headings differ in language, case and blanks, and the second column may have any name. The
  // first pass creates the accounts and the later ones update them.
  for (const char* heading : {"ユーザーID,表示名,メモ", "LOGIN_ID,name,Note", " login_id,whatever,NOTE"}) {
    auto r = store_->BulkImportCSV(std::string(heading) + "\ntaro,太郎,  営業部\nhanako,花子\n");
    ASSERT_TRUE(r.has_value()) << heading << ": " << r.error().message;
    EXPECT_EQ(r->Imported, 2) << heading;
    EXPECT_EQ(find("taro")->Note, "営業部") << heading;
    EXPECT_EQ(find("hanako")->Note, "") << heading;
  }
  // Without that heading a third field is refused, naming its row.
  auto r = store_->BulkImportCSV("login_id,display_name\ntaro,太郎\nhanako,花子,メモ\n");
  ASSERT_FALSE(r.has_value());
  // The heading counts as row 1, so the second account stands in row 3.
  EXPECT_EQ(r.error().message, "3行目: " + kTwoColumns);
}

TEST_F(StoreTest, ImportRefusalsStoreNothing) {
  // An account that exists beforehand shows that a refused import neither adds rows nor changes
  // old ones.
  create("existing", "元の名前");
  const std::string existingHash = find("existing")->hash;
  std::string tooLong(65, 'a');
  struct Case {
    const char* name;
    std::string csv;
    std::string want;
  };
  // Row numbers count records and skip blank lines, so the bad id after four blank lines and one
  // good row is in row 2. Parse errors give the line and a column in bytes: in the stray quote
  // case "hanako," takes 7 and 花 takes 3, so the quote is at column 11. In the late bad id case
  // the first row would rename the existing account, so a partial import would be visible.
  const Case cases[] = {
      {"password column", "login_id,display_name,password\ntaro,太郎,secret\n", "CSVからパスワード列を除いてください"},
      {"four heading columns", "ユーザーID,表示名,メモ,x\ntaro,太郎\n", "CSVからパスワード列を除いてください"},
      {"heading only", "login_id,display_name\n", "インポート対象の行がありません"},
      {"heading with note only", "\xEF\xBB\xBFユーザーID,表示名,メモ\r\n\r\n", "インポート対象の行がありません"},
      {"empty", "", "インポート対象の行がありません"},
      {"BOM and empty lines", "\xEF\xBB\xBF\n\r\n\n", "インポート対象の行がありません"},
      {"blank in the first data row", "login_id,display_name\ntaro yamada,山田\n", "2行目: " + std::string(kLoginIDRule)},
      {"late bad id, earlier rows not stored", "existing,新\ntaro,太郎\n" + tooLong + ",x\n",
       "3行目: " + std::string(kLoginIDRule)},
      {"bad display name", "taro,太郎\nhanako,\n", "2行目: " + std::string(kDisplayNameRule)},
      {"one field", "taro\n", "1行目: " + kTwoColumns},
      {"single login_id field is no heading", "login_id\ntaro,太郎\n", "1行目: " + kTwoColumns},
      {"blank lines do not count", "\n\ntaro,太郎\n\n\nbad id,x\n", "2行目: " + std::string(kLoginIDRule)},
      {"SQL in the id", "x' OR '1'='1,x\n", "1行目: " + std::string(kLoginIDRule)},
      {"NUL byte in the id", std::string("taro\0x,太郎\n", 11), "1行目: " + std::string(kLoginIDRule)},
      {"stray quote", "taro,太郎\nhanako,花\"子\n",
       "CSVの解析に失敗しました: parse error on line 2, column 11: bare \" in non-quoted field"},
      {"text after a closing quote", "\"taro\"x,太郎\n",
       "CSVの解析に失敗しました: parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
      {"unclosed quote", "taro,\"太郎\n", "CSVの解析に失敗しました: parse error on line 1, column 14: extraneous or missing \" in quoted-field"},
      {"formula as id", "=cmd|' /C calc'!A0,x\n", "1行目: " + std::string(kLoginIDRule)},
  };
  // All cases run against the same store, so anything one of them left behind would also fail the
  // next.
  for (const Case& c : cases) {
    auto r = store_->BulkImportCSV(c.csv);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
    auto list = store_->List().value();
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].DisplayName, "元の名前") << c.name;
    EXPECT_EQ(list[0].hash, existingHash) << c.name;
  }
}

TEST_F(StoreTest, ImportReadsBOMAndCRLFLikePlainText) {
  const std::string plain = "login_id,display_name,note\ntaro,太郎,\"a,\nb\"\nhanako,\"花 \"\"子\"\"\"\n";
  std::string windows = "\xEF\xBB\xBF";
  for (char c : plain) {
    // Every line end gets a CR, including the one inside the quoted note, which must still read
    // back as a bare newline.
    if (c == '\n') windows += '\r';
    windows += c;
  }
  auto a = store_->BulkImportCSV(plain);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  const auto fromPlain = store_->List().value();
  // Both accounts go first, so that the second import creates them as the first did and the
  // numbers of issued passwords can be compared.
  ASSERT_TRUE(store_->Delete("taro").value() && store_->Delete("hanako").value());
  auto b = store_->BulkImportCSV(windows);
  ASSERT_TRUE(b.has_value()) << b.error().message;
  const auto fromWindows = store_->List().value();
  ASSERT_EQ(fromPlain.size(), 2u);
  ASSERT_EQ(fromWindows.size(), 2u);
  EXPECT_EQ(a->Issued.size(), b->Issued.size());
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(fromPlain[i].LoginID, fromWindows[i].LoginID);
    EXPECT_EQ(fromPlain[i].DisplayName, fromWindows[i].DisplayName);
    EXPECT_EQ(fromPlain[i].Note, fromWindows[i].Note);
  }
  // The list is ordered by login id, so hanako comes before taro although the CSV has them the
  // other way round.
  EXPECT_EQ(fromPlain[0].DisplayName, "花 \"子\"");
  EXPECT_EQ(fromPlain[1].Note, "a,\nb");
}

TEST_F(StoreTest, ImportTakesARepeatedIdentifierOnceWithItsLastName) {
  auto r = store_->BulkImportCSV("taro,最初\nhanako,花子\n TARO,最後\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Rows are counted, not accounts: " TARO" is trimmed and lowered to taro, so three rows make two
  // accounts. The password is issued once, at the place of the first mention, while the name comes
  // from the last.
  EXPECT_EQ(r->Imported, 3);
  EXPECT_EQ(ids(r->Issued), (std::vector<std::string>{"taro", "hanako"}));
  EXPECT_EQ(find("taro")->DisplayName, "最後");
}

TEST_F(StoreTest, ImportStoresFormulasAsTextAndExportGuardsThem) {
  auto r = store_->BulkImportCSV(
      "login_id,display_name,note\n"
      "taro,=1+1,+81 90\n"
      "hanako,@SUM(A1),-5\n"
      "jiro,＠user,\" =cmd\"\n"
      "saburo,a=b,－1\n");
  // The import keeps the text as given; the guard is added on export and never reaches the
  // database.
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(find("taro")->DisplayName, "=1+1");
  EXPECT_EQ(find("taro")->Note, "+81 90");
  EXPECT_EQ(find("jiro")->Note, "=cmd");  // notes are trimmed

  auto out = store_->ExportUsersCSV();
  ASSERT_TRUE(out.has_value());
  const std::string t = "2026-04-01T09:00:00+09:00";
  // A field that begins with =, +, - or @, or with a full-width ＠ or －, gets a leading tab and
  // quotes, so that a spreadsheet shows it as text. In a=b the sign is not at the start, so the
  // field is left alone.
  EXPECT_EQ(*out, std::string(csv::kBOM) +
                      "login_id,display_name,enabled,note,last_login_at,created_at\n"
                      "hanako,\"\t@SUM(A1)\",1,\"\t-5\",," + t + "\n"
                      "jiro,\"\t＠user\",1,\"\t=cmd\",," + t + "\n"
                      "saburo,a=b,1,\"\t－1\",," + t + "\n"
                      "taro,\"\t=1+1\",1,\"\t+81 90\",," + t + "\n");
}

TEST_F(StoreTest, ExportWritesEveryAccountInOrderAndIsNotAcceptedBack) {
  const std::string pw = create("taro", "山田 太郎");
  ASSERT_TRUE(store_->Upsert("hanako", "佐藤 花子", "a,b \"q\"", false, std::nullopt).has_value());
  // Moves the login to 10:00, so the columns for last login and creation hold different times and
  // a mix-up would show.
  clock_ += std::chrono::hours(1);
  ASSERT_TRUE(store_->Authenticate("taro", pw).has_value());
  auto out = store_->ExportUsersCSV();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, std::string(csv::kBOM) +
                      "login_id,display_name,enabled,note,last_login_at,created_at\n"
                      "hanako,佐藤 花子,0,\"a,b \"\"q\"\"\",,2026-04-01T09:00:00+09:00\n"
                      "taro,山田 太郎,1,,2026-04-01T10:00:00+09:00,2026-04-01T09:00:00+09:00\n");

  // An export has six columns, and a heading with more than three is refused with the same message
  // as one with a password column.
  auto back = store_->BulkImportCSV(*out);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().message, "CSVからパスワード列を除いてください");

  ASSERT_TRUE(store_->Delete("taro").value() && store_->Delete("hanako").value());
  // With no accounts left, the export is still the byte order mark and the heading.
  EXPECT_EQ(store_->ExportUsersCSV().value(),
            std::string(csv::kBOM) + "login_id,display_name,enabled,note,last_login_at,created_at\n");
}

TEST_F(StoreTest, ImportWithHugeFieldsChecksEveryRowFirst) {
  const std::string big(10 << 20, 'x');
  struct Case {
    const char* name;
    std::string csv;
    std::string want;
  };
  // The third case fails on its number of fields: without a note heading a row has two, whatever
  // the size of the third.
  const Case cases[] = {
      {"10 MB id", "taro,太郎\n" + big + ",x\n", "2行目: " + std::string(kLoginIDRule)},
      {"10 MB display name", "taro," + big + "\n", "1行目: " + std::string(kDisplayNameRule)},
      {"10 MB line of fields", "taro,太郎," + big + "\n", "1行目: " + kTwoColumns},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, so the comparison below covers this import alone.
    const auto before = bcrypt::Computations();
    auto r = store_->BulkImportCSV(c.csv);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
    EXPECT_EQ(bcrypt::Computations(), before) << c.name << ": nothing is hashed before every row passed";
  }
  // With a note heading the same size is no error, because notes are cut to 120 characters instead
  // of being refused.
  auto note = store_->BulkImportCSV("login_id,display_name,note\ntaro,太郎," + big + "\n");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(find("taro")->Note, std::string(120, 'x'));
}

// 100 000 rows: hashing that many new accounts would take minutes, so the successful
// run renames existing accounts, and the refused ones fail in the last row, which must be
// found before any password is hashed.
TEST_F(StoreTest, ImportOf100000Rows) {
  std::string fresh = "login_id,display_name\n";
  // The heading and these 99999 rows are all good, so the row appended to them is number 100001
  // and the last one to be checked.
  for (int i = 0; i < 99999; ++i) fresh += "user" + std::to_string(i) + ",名前\n";

  const auto before = bcrypt::Computations();
  auto badID = store_->BulkImportCSV(fresh + "user 99999,名前\n");
  ASSERT_FALSE(badID.has_value());
  EXPECT_EQ(badID.error().message, "100001行目: " + std::string(kLoginIDRule));
  auto threeFields = store_->BulkImportCSV(fresh + "user99999,名前,メモ\n");
  ASSERT_FALSE(threeFields.has_value());
  EXPECT_EQ(threeFields.error().message, "100001行目: " + kTwoColumns);
  EXPECT_EQ(bcrypt::Computations(), before);
  EXPECT_TRUE(store_->List().value().empty());

  // These 100 accounts are the only ones in this test whose passwords get hashed.
  std::string seed;
  for (int i = 0; i < 100; ++i) seed += "member" + std::to_string(i) + ",初期\n";
  auto seeded = store_->BulkImportCSV(seed);
  ASSERT_TRUE(seeded.has_value());
  ASSERT_EQ(seeded->Issued.size(), 100u);

  std::string renames = "ユーザーID,表示名,メモ\n";
  // Each member is named in 1000 rows and the last must win: for member7 that is i = 99907, the
  // highest number below 100000 that ends in 07.
  for (int i = 0; i < 100000; ++i)
    renames += "member" + std::to_string(i % 100) + ",名前" + std::to_string(i) + ",行" + std::to_string(i) + "\n";
  auto r = store_->BulkImportCSV(renames);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Imported, 100000);
  EXPECT_TRUE(r->Issued.empty());
  EXPECT_EQ(find("member7")->DisplayName, "名前99907");
  EXPECT_EQ(find("member7")->Note, "行99907");
  EXPECT_EQ(store_->CountEnabled().value(), 100);
}

TEST_F(StoreTest, ADatabaseFailureInARowRollsEverythingBack) {
  create("existing", "元");
  // The trigger is stored in the database, so it also applies to the store's own connection. It
  // lets the import pass every check and fail in the middle of its transaction, after one rename
  // and one insert that both have to be undone.
  RawDB(path_).Exec(
      "CREATE TRIGGER refuse_row3 BEFORE INSERT ON users WHEN NEW.login_id = 'row3' "
      "BEGIN SELECT RAISE(ABORT, 'row3 refused'); END;");
  auto r = store_->BulkImportCSV("existing,新\nrow2,二\nrow3,三\nrow4,四\n");
  ASSERT_FALSE(r.has_value());
  // The import puts the row number before the database's message.
  EXPECT_EQ(r.error().message, "3行目: row3 refused");
  auto list = store_->List().value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].DisplayName, "元");

  // A single edit reports the database's message as it is.
  auto u = store_->Upsert("row3", "三", "", std::nullopt, std::nullopt);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message, "row3 refused");
}

TEST(StoreImport, SerialHashingIssuesTheSamePasswords) {
  velmora::testing::TempDir dir;
  auto clock = testing::testEpoch();
  // One worker hashes in sequence and three share the work; each run has its own database, so all
  // 25 accounts are new both times.
  for (unsigned workers : {1u, 3u}) {
    auto opts = testOptions(&clock);
    opts.hashWorkers = workers;
    auto s = Store::Open(dir / ("w" + std::to_string(workers) + ".db"), opts);
    ASSERT_TRUE(s.has_value());
    std::string csv;
    for (int i = 0; i < 25; ++i) csv += "u" + std::to_string(i) + ",n\n";
    auto r = (*s)->BulkImportCSV(csv);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->Issued.size(), 25u);
    // However the hashing was divided, entry i must belong to row i and carry the password whose
    // hash was stored for that id.
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ(r->Issued[i].LoginID, "u" + std::to_string(i));
      EXPECT_TRUE((*s)->Authenticate(r->Issued[i].LoginID, r->Issued[i].Password).has_value()) << workers << " " << i;
    }
  }
}

// Races with another program on the same file, between the look-up (or the hashing) and
// the transaction. The store reads its clock just before it takes its lock for each round
// of the transaction; the test's clock uses that moment to let a second connection act.
class ImportRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "users.db";
    auto opts = testOptions(&clock_);
    // Every read of this clock counts as a round, and the action registered for that number runs
    // before the time is returned, so before the store takes its lock. The action may therefore
    // write through the other store without waiting for this one.
    opts.now = [this] {
      ++rounds_;
      if (auto it = meanwhile_.find(rounds_); it != meanwhile_.end()) it->second(*other_);
      return clock_;
    };
    store_ = std::move(Store::Open(path_, opts).value());
    // Gets the plain clock, so its own calls neither count as rounds nor set off further actions.
    other_ = std::move(Store::Open(path_, testOptions(&clock_)).value());
  }

  // Goes through the other store to leave the count of rounds untouched. A failure is recorded
  // with EXPECT, since ASSERT cannot be used in a function that returns a value.
  std::string seed(const std::string& id) {
    auto r = other_->Upsert(id, "seed", "", std::nullopt, std::nullopt);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? (*r)->Password : "";
  }

  // Declared before the stores and so destroyed after them: both databases are closed by then.
  velmora::testing::TempDir dir_;
  std::string path_;
  std::chrono::system_clock::time_point clock_ = testing::testEpoch();
  int rounds_ = 0;
  // Keyed by round number, starting at 1. A test that resets rounds_ makes the same keys apply
  // again.
  std::map<int, std::function<void(Store&)>> meanwhile_;
  std::unique_ptr<Store> store_, other_;
};

TEST_F(ImportRaceTest, AnAccountCreatedMeanwhileIsRenamedAndKeepsItsPassword) {
  std::string otherPassword;
  // By round 1 the import has found neither account and has hashed a password for both. The
  // transaction then meets an existing a, so it must rename it and drop the password prepared for
  // it.
  meanwhile_[1] = [&](Store& other) {
    auto r = other.Upsert("a", "other", "", std::nullopt, std::nullopt);
    ASSERT_TRUE(r && *r);
    otherPassword = (*r)->Password;
  };
  auto r = store_->BulkImportCSV("a,A\nb,B\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(rounds_, 1);
  EXPECT_EQ(r->Imported, 2);
  EXPECT_EQ(ids(r->Issued), (std::vector<std::string>{"b"}));
  auto a = store_->Authenticate("a", otherPassword);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->DisplayName, "A");
}

TEST_F(ImportRaceTest, AnAccountDeletedMeanwhileIsCreatedWithAFreshPassword) {
  seed("a");
  seed("b");
  seed("c");
  // The import saw a as existing and prepared no password for it. Round 1 finds it gone, so a
  // password has to be made and the transaction tried again, which gives two rounds.
  meanwhile_[1] = [](Store& other) { ASSERT_TRUE(other.Delete("a").value()); };
  auto r = store_->BulkImportCSV("a,A\nn,N\nb,B\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(rounds_, 2);
  // Passwords follow the order of the rows, although the one for a was made after the one for n.
  EXPECT_EQ(ids(r->Issued), (std::vector<std::string>{"a", "n"}));
  for (const IssuedPassword& p : r->Issued) EXPECT_TRUE(store_->Authenticate(p.LoginID, p.Password)) << p.LoginID;

  // Deleted again in every round: the third round hashes on the spot and finishes.
  rounds_ = 0;
  // Each round loses another account that the import had counted on, so every attempt meets a row
  // without a prepared password.
  meanwhile_[1] = [](Store& other) { ASSERT_TRUE(other.Delete("a").value()); };
  meanwhile_[2] = [](Store& other) { ASSERT_TRUE(other.Delete("b").value()); };
  meanwhile_[3] = [](Store& other) { ASSERT_TRUE(other.Delete("c").value()); };
  auto again = store_->BulkImportCSV("a,A\nb,B\nc,C\n");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(rounds_, 3);
  EXPECT_EQ(ids(again->Issued), (std::vector<std::string>{"a", "b", "c"}));
  for (const IssuedPassword& p : again->Issued) EXPECT_TRUE(store_->Authenticate(p.LoginID, p.Password)) << p.LoginID;
}

TEST_F(ImportRaceTest, UpsertOfAnAccountCreatedWhileItsPasswordWasHashed) {
  std::string otherPassword;
  // Round 1 finds no account n, so a password is hashed between the rounds; the other store
  // creates n just before round 2.
  meanwhile_[2] = [&](Store& other) {
    auto r = other.Upsert("n", "other", "", std::nullopt, std::nullopt);
    ASSERT_TRUE(r && *r);
    otherPassword = (*r)->Password;
  };
  auto r = store_->Upsert("n", "ours", "note", std::nullopt, MapAccess(std::vector<std::string>{"m"}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(rounds_, 2);
  // No password is returned, because the edit fell on an existing account whose own password stays
  // valid. The name and the maps of this call are still applied.
  EXPECT_FALSE(r->has_value());
  auto a = store_->Authenticate("n", otherPassword);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->DisplayName, "ours");
  auto list = store_->List().value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Maps, MapAccess(std::vector<std::string>{"m"}));
}

}  // namespace
}  // namespace velmora::accounts
