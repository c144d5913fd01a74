// An import killed with SIGKILL at any moment leaves all of its rows or none, in a
// database that passes SQLite's integrity check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "accounts/store.h"
#include "store_fixture.h"

namespace velmora::accounts {
namespace {

using namespace std::chrono_literals;
using testing::RawDB;

constexpr int kRows = 10000;

off_t fileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

TEST(StoreCrash, AKilledImportLeavesAllRowsOrNone) {
  std::string csv = "login_id,display_name,note\n";
  for (int i = 0; i < kRows; ++i) csv += "user" + std::to_string(i) + ",名前" + std::to_string(i) + ",メモ\n";

  enum class When { never, afterDelay, afterWALGrows, halfwayThroughWriting };
  struct Kill {
    const char* name;
    When when;
    std::chrono::microseconds extra;
  };
  // The write-ahead log stays empty until the import's transaction writes its first page:
  // its growth marks the start of the only phase in which the file changes. The run that
  // is not killed measures how long that phase lasts; a later run is killed halfway in.
  std::chrono::microseconds writing{0};
  const Kill kills[] = {
      {"not killed", When::never, 0us},
      {"at once", When::afterDelay, 0us},
      {"while hashing", When::afterDelay, 300ms},
      {"as the log grows", When::afterWALGrows, 0us},
      {"halfway through the writing", When::halfwayThroughWriting, 0us},
  };
  auto clock = testing::testEpoch();
  for (const Kill& k : kills) {
    velmora::testing::TempDir dir;
    const std::string path = dir / "users.db";
    {
      auto made = Store::Open(path, testing::testOptions(&clock));
      ASSERT_TRUE(made.has_value()) << made.error().message;
    }
    ASSERT_EQ(fileSize(path + "-wal"), 0) << k.name;

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Store::Open(path, testing::testOptions(&clock));
      if (!s) ::_exit(2);
      auto r = (*s)->BulkImportCSV(csv);
      ::_exit(r && r->Issued.size() == static_cast<std::size_t>(kRows) ? 0 : 1);
    }

    int status = 0;
    bool exited = false;
    auto reaped = [&] {
      if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
      return exited;
    };
    if (k.when == When::afterDelay) {
      std::this_thread::sleep_for(k.extra);
    } else if (k.when == When::afterWALGrows || k.when == When::halfwayThroughWriting) {
      while (!reaped() && fileSize(path + "-wal") == 0) std::this_thread::sleep_for(100us);
      std::this_thread::sleep_for(k.when == When::afterWALGrows ? k.extra : writing / 2);
    } else {
      while (!reaped() && fileSize(path + "-wal") == 0) std::this_thread::sleep_for(100us);
      const auto grew = std::chrono::steady_clock::now();
      if (!exited) {
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      }
      exited = true;
      writing = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - grew);
      std::cerr << "[ writing phase ] " << writing.count() << " us\n";
    }
    if (!reaped()) {
      ::kill(pid, SIGKILL);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << k.name << ": the import itself failed";
    }
    if (k.when == When::never) {
      EXPECT_TRUE(WIFEXITED(status)) << k.name;
    }

    RawDB raw(path);
    EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok") << k.name;
    const long long rows = raw.Int("SELECT COUNT(*) FROM users");
    EXPECT_TRUE(rows == 0 || rows == kRows) << k.name << ": " << rows << " rows";
    if (k.when == When::never) {
      EXPECT_EQ(rows, kRows);
    }
    if (rows == kRows) {
      EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM users WHERE must_change = 1 AND password_hash LIKE '$2a$04$%' AND "
                        "note = 'メモ'"),
                kRows)
          << k.name;
    }
    std::cerr << "[ killed " << k.name << " ] " << (WIFSIGNALED(status) ? "by SIGKILL" : "after it ended") << ", "
              << rows << " rows\n";

    // The store opens the file again and sees the same.
    auto again = Store::Open(path, testing::testOptions(&clock));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ((*again)->List().value().size(), static_cast<std::size_t>(rows)) << k.name;
  }
}

}  // namespace
}  // namespace velmora::accounts
