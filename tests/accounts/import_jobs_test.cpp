// CSV imports in the background on a real SQLite file: progress up to the end and the
// issued passwords handed out once, one import at a time, a cancel that stores nothing,
// refusals that leave the runner free, and a join that lets the running import finish.
#include "accounts/import_jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "accounts/password_hash.h"
#include "store_fixture.h"

namespace velmora::accounts {
namespace {

using namespace std::chrono_literals;
using testing::RawDB;

std::string csvOf(const std::string& prefix, int rows) {
  std::string csv = "login_id,display_name\n";
  for (int i = 0; i < rows; ++i) csv += prefix + std::to_string(i) + ",名前" + std::to_string(i) + "\n";
  return csv;
}

// Polls the runner until `until` holds for its status (or a minute passed); returns that status.
ImportStatus waitFor(ImportJobs& jobs, const std::function<bool(const ImportStatus&)>& until) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    ImportStatus s = jobs.Status();
    if (until(s) || std::chrono::steady_clock::now() > deadline) return s;
    std::this_thread::sleep_for(2ms);
  }
}

bool ended(const ImportStatus& s) { return !Running(s.state); }

class ImportJobsTest : public ::testing::Test {
 protected:
  // `cost` 10 is the server's: about 70 ms a hash, so that an import of some dozens of new
  // accounts is still running when the test acts on it.
  void open(int cost, unsigned threads) {
    path_ = dir_ / "users.db";
    StoreOptions o = testing::testOptions(&clock_);
    o.hashCost = cost;
    auto s = Store::Open(path_, o);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    store_ = std::move(*s);
    jobs_ = std::make_unique<ImportJobs>(*store_, threads);
  }
  long long users() { return RawDB(path_).Int("SELECT COUNT(*) FROM users"); }

  velmora::testing::TempDir dir_;
  std::chrono::system_clock::time_point clock_ = testing::testEpoch();
  std::string path_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<ImportJobs> jobs_;  // joined before the store goes
  void TearDown() override { jobs_.reset(); }
};

TEST_F(ImportJobsTest, ABackgroundImportCountsUpAndHandsOutItsPasswordsOnce) {
  open(testing::kTestCost, 2);
  ASSERT_TRUE(store_->Upsert("known", "既存", "", std::nullopt, std::nullopt).has_value());
  constexpr int kNew = 60;
  auto started = jobs_->Start(csvOf("new", kNew) + "known,既存の人\n");
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(started->rows, kNew + 1);
  EXPECT_EQ(started->total, static_cast<std::size_t>(kNew)) << "only new accounts cost a hash";
  EXPECT_LE(started->done, started->total);

  ImportStatus last = waitFor(*jobs_, ended);
  ASSERT_EQ(last.state, ImportState::done) << last.error;
  EXPECT_EQ(last.done, last.total);
  ASSERT_TRUE(last.result.has_value());
  EXPECT_EQ(last.result->Imported, kNew + 1);
  ASSERT_EQ(last.result->Issued.size(), static_cast<std::size_t>(kNew));
  EXPECT_FALSE(last.issuedShown);
  EXPECT_EQ(last.result->Issued.front().LoginID, "new0");
  EXPECT_TRUE(store_->Authenticate("new0", last.result->Issued.front().Password).has_value());
  EXPECT_EQ(users(), kNew + 1);

  // The next reads have the count, never the passwords again.
  ImportStatus again = jobs_->Status();
  EXPECT_EQ(again.state, ImportState::done);
  EXPECT_TRUE(again.issuedShown);
  ASSERT_TRUE(again.result.has_value());
  EXPECT_EQ(again.result->Imported, kNew + 1);
  EXPECT_TRUE(again.result->Issued.empty());
}

TEST_F(ImportJobsTest, OneImportAtATimeAndACancelStoresNothing) {
  open(bcrypt::kDefaultCost, 1);
  constexpr int kRows = 120;
  auto started = jobs_->Start(csvOf("bulk", kRows));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_EQ(started->state, ImportState::hashing);

  // While it hashes, neither form of a second import starts, and nothing of them is read.
  auto second = jobs_->Start(csvOf("other", 1));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ImportError::Kind::conflict);
  EXPECT_EQ(second.error().message, kImportBusy);
  auto waited = jobs_->Run("not,\"csv");
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().kind, ImportError::Kind::conflict);
  EXPECT_EQ(waited.error().message, kImportBusy);

  auto cancelled = jobs_->Cancel();
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message;
  EXPECT_TRUE(cancelled->cancelRequested);
  ImportStatus last = waitFor(*jobs_, ended);
  EXPECT_EQ(last.state, ImportState::cancelled);
  EXPECT_EQ(last.error, kImportCancelled);
  EXPECT_LT(last.done, last.total) << "the hashing stopped early";
  EXPECT_FALSE(last.result.has_value());
  EXPECT_EQ(users(), 0);
  EXPECT_EQ(RawDB(path_).Text("PRAGMA integrity_check"), "ok");

  // Nothing runs now: a second cancel is refused, and the next import runs to its end.
  auto none = jobs_->Cancel();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, kImportNotRunning);
  auto next = jobs_->Run(csvOf("next", 2));
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(next->Imported, 2);
  EXPECT_EQ(next->Issued.size(), 2u);
  EXPECT_EQ(users(), 2);
}

TEST_F(ImportJobsTest, AWaitingImportIsCancelledLikeAnyOther) {
  open(bcrypt::kDefaultCost, 1);
  std::optional<std::expected<ImportResult, ImportError>> answer;
  std::thread waiting([&] { answer = jobs_->Run(csvOf("bulk", 120)); });
  ImportStatus hashing = waitFor(*jobs_, [](const ImportStatus& s) { return s.state == ImportState::hashing; });
  ASSERT_EQ(hashing.state, ImportState::hashing);
  ASSERT_TRUE(jobs_->Cancel().has_value());
  waiting.join();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().kind, ImportError::Kind::cancelled);
  EXPECT_EQ(answer->error().message, kImportCancelled);
  EXPECT_EQ(users(), 0);
}

TEST_F(ImportJobsTest, ARefusedFileLeavesTheLastStatusAndTheRunnerFree) {
  open(testing::kTestCost, 2);
  auto first = jobs_->Run(csvOf("first", 3));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const ImportStatus before = jobs_->Status();
  ASSERT_EQ(before.state, ImportState::done);

  struct Case {
    const char* name;
    std::string csv;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "インポート対象の行がありません"},
      {"a bad row", "taro,Taro\nha nako,花子\n", "2行目: ユーザーIDは半角英数字・記号（._@-）1〜64文字で指定してください"},
      {"a password column", "login_id,display_name,password\ntaro,T,x\n", "CSVからパスワード列を除いてください"},
  };
  for (const Case& c : cases) {
    auto r = jobs_->Start(c.csv);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, ImportError::Kind::refused) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    const ImportStatus after = jobs_->Status();
    EXPECT_EQ(after.state, ImportState::done) << c.name;
    EXPECT_EQ(after.rows, before.rows) << c.name;
  }
  EXPECT_EQ(users(), 3);
  auto again = jobs_->Run(csvOf("second", 1));
  EXPECT_TRUE(again.has_value()) << "a refusal gives the runner back";
}

TEST_F(ImportJobsTest, JoinLetsTheRunningImportFinishAndRefusesNewOnes) {
  open(bcrypt::kDefaultCost, 1);
  constexpr int kRows = 12;
  auto started = jobs_->Start(csvOf("late", kRows));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  jobs_->Join();
  const ImportStatus last = jobs_->Status();
  EXPECT_EQ(last.state, ImportState::done) << last.error;
  EXPECT_EQ(users(), kRows);
  auto after = jobs_->Start(csvOf("after", 1));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, kImportStopped);
}

}  // namespace
}  // namespace velmora::accounts
