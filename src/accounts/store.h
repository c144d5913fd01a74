#pragma once
// The account store: individual accounts in one SQLite file (write-ahead log, busy timeout
// of five seconds), reached through a single connection that one mutex guards, so its
// statements and transactions run one at a time. bcrypt work never runs under that mutex:
// passwords are hashed and compared first, and the statements that depend on them run
// after, re-checking what they rely on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.h"
#include "accounts/password_hash.h"
#include "accounts/save_account.h"
#include "accounts/sqlite_db.h"
#include "base/error.h"
#include "base/mutex.h"

namespace velmora::accounts {

struct StoreOptions {
  // The wall clock that stamps account times; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Threads that hash the passwords a CSV import issues: 0 one per core, 1 in the calling
  // thread (serial).
  unsigned hashWorkers = 0;
  // bcrypt cost of new hashes and of the timing guard. The server keeps 10; only tests
  // that create thousands of accounts lower it.
  int hashCost = bcrypt::kDefaultCost;
};

class Store {
 public:
  using Options = StoreOptions;

  static Result<std::unique_ptr<Store>> Open(std::string_view dbPath, Options options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; later calls find no database. Idempotent.
  void Close();

  // All accounts with their map lists, in ascending order of login id.
  Result<std::vector<Account>> List();
  Result<int> CountEnabled();
  // Creates or updates one account in a transaction. `enabled` absent keeps an existing
  // account's state (a new one is enabled); `access` absent keeps the map list, present
  // replaces it. Returns the issued password when the account is new.
  Result<std::optional<IssuedPassword>> Upsert(std::string_view id, std::string_view name, std::string_view note,
                                               std::optional<bool> enabled, std::optional<MapAccess> access);
  // Issues a new password that must be changed at the next sign-in.
  Result<IssuedPassword> ResetPassword(std::string_view rawID);
  // Replaces the password of an account that Authenticate has just returned, as long as
  // the account is still enabled and its password is still the one it was read with.
  Status ChangePassword(std::string_view next, const Account& account);
  // Whether an account was deleted; its map access goes with it.
  Result<bool> Delete(std::string_view rawLoginID);
  // The account when the sign-in succeeds. Exactly one bcrypt comparison whatever the
  // outcome, so unknown, malformed and disabled identifiers take as long as wrong passwords.
  std::optional<Account> Authenticate(std::string_view rawLoginID, std::string_view password);
  // Whether `revision` is the credential revision of the enabled account `login` whose
  // password is not due for change.
  bool CurrentCredential(std::string_view login, std::string_view revision);
  // The map list of the enabled account `login` whose password is not due for change;
  // the error kNoRows when there is no such account.
  Result<MapAccess> AllowedMaps(std::string_view login);

  // How many changes have been committed so far. Raised inside the transaction's lock, so a
  // reader that takes it before looking up an account and finds it unchanged later knows
  // that what it read still holds; reading it takes no lock.
  std::uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }

  // CSV import: creates new accounts (with issued passwords) and renames existing ones,
  // all rows in one transaction or none.
  Result<ImportResult> BulkImportCSV(std::string_view text);
  // The same in two steps, for imports that hash elsewhere: every row checked and the
  // accounts that are new now, then the save with the passwords prepared for them (an
  // account that appeared meanwhile keeps its password, one that vanished gets a new one).
  struct ImportPlan {
    std::vector<detail::SaveRow> rows;
    std::vector<std::string> fresh;  // the new accounts, in row order
  };
  Result<ImportPlan> PlanImport(std::string_view text);
  Result<ImportResult> CommitImport(const ImportPlan& plan, detail::PreparedPasswords& prepared);
  // The bcrypt cost of the passwords the store issues.
  int HashCost() const { return options_.hashCost; }
  // CSV export of every account for spreadsheet programs.
  Result<std::string> ExportUsersCSV();

 private:
  explicit Store(Options options);
  std::string nowText() const;
  void noteChangeLocked() REQUIRES(mu_) { changes_.fetch_add(1, std::memory_order_release); }
  // The one bcrypt comparison of a sign-in that has no real hash to compare against.
  void compareWithGuard(std::string_view password);
  // Runs the save transaction until no account is missing its password: passwords for
  // accounts that vanished meanwhile are hashed outside the lock and the rows saved again.
  Result<detail::SaveOutcome> save(const std::vector<detail::SaveRow>& rows, std::optional<bool> enabled,
                                   const std::optional<MapAccess>& access, detail::PreparedPasswords& prepared);

  Options options_;
  std::string guardHash_;  // the timing guard: a hash of a text that is no password
  Mutex mu_;
  sql::Connection db_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> changes_{0};
};

// Sign-in when there is no account store: the one comparison with a timing guard, then
// failure, so that the answer takes as long as with a store.
std::optional<Account> AuthenticateWithoutStore(std::string_view password);

}  // namespace velmora::accounts
