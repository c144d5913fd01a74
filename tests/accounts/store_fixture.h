#pragma once
// A store on a real SQLite file in a fresh directory, with a clock the test sets and
// bcrypt at its lowest cost (the server's cost 10 has a test of its own): the behaviour
// is the same, only each hash takes a millisecond instead of seventy.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>

#include "accounts/store.h"
#include "support/temp_dir.h"

namespace velmora::accounts::testing {

inline constexpr int kTestCost = 4;

// 2026-04-01T09:00:00+09:00
inline std::chrono::system_clock::time_point testEpoch() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1775001600));
}

inline StoreOptions testOptions(std::chrono::system_clock::time_point* clock) {
  StoreOptions o;
  o.now = [clock] { return *clock; };
  o.hashCost = kTestCost;
  o.hashWorkers = 2;
  return o;
}

// Reads one integer or text with a connection of its own, as another program would.
class RawDB {
 public:
  explicit RawDB(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDB() { sqlite3_close_v2(db_); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  // First column of the first row as text ("<none>" without a row, "<null>" for NULL).
  std::string Text(const std::string& query) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, query.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << query << ": " << sqlite3_errmsg(db_);
      return "<error>";
    }
    std::string out = "<none>";
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out = p ? std::string(p, sqlite3_column_bytes(st, 0)) : "<null>";
    }
    sqlite3_finalize(st);
    return out;
  }
  long long Int(const std::string& query) { return std::stoll(Text(query)); }
  void Exec(const std::string& script) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) ADD_FAILURE() << script << ": " << msg;
    sqlite3_free(msg);
  }

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "data/users.db";
    auto s = Store::Open(path_, testOptions(&clock_));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    store_ = std::move(*s);
  }

  // Creates an account and returns its issued password.
  std::string create(const std::string& id, const std::string& name = "名前") {
    auto r = store_->Upsert(id, name, "", std::nullopt, std::nullopt);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    if (!r || !*r) {
      ADD_FAILURE() << "no password issued for " << id;
      return {};
    }
    return (*r)->Password;
  }

  // Creates an account and replaces its issued password with `password`, as a first
  // sign-in does; returns the account as signed in with it.
  Account createActive(const std::string& id, const std::string& password) {
    const std::string issued = create(id);
    auto a = store_->Authenticate(id, issued);
    EXPECT_TRUE(a.has_value()) << id;
    if (!a) return {};
    auto st = store_->ChangePassword(password, *a);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message);
    auto again = store_->Authenticate(id, password);
    EXPECT_TRUE(again.has_value()) << id;
    return again.value_or(Account{});
  }

  std::optional<Account> find(const std::string& id) {
    auto list = store_->List();
    EXPECT_TRUE(list.has_value());
    if (!list) return std::nullopt;
    for (Account& a : *list)
      if (a.LoginID == id) return a;
    return std::nullopt;
  }

  velmora::testing::TempDir dir_;
  std::string path_;
  std::chrono::system_clock::time_point clock_ = testEpoch();
  std::unique_ptr<Store> store_;
};

}  // namespace velmora::accounts::testing
