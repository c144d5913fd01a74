#pragma once
// CSV imports as bounded background work: one import at a time, its passwords hashed on
// threads of its own (never on the pool that serves the other requests), its progress
// readable while it runs, and a cancel that stores nothing. The store's transaction keeps
// an import all-or-nothing; a cancel is honoured until that transaction begins.
//
// Owned by whoever runs the server and joined before the store closes: Join lets a
// running import finish (stored as usual) and refuses new ones.
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account.h"
#include "base/error.h"
#include "base/mutex.h"

namespace velmora::accounts {

class Store;

// Texts that reach the administrator.
inline constexpr std::string_view kImportBusy =
    "別のCSVインポートを実行中です。完了するか中止されてから、もう一度お試しください";
inline constexpr std::string_view kImportCancelled = "CSVインポートを中止しました。アカウントは登録されていません";
inline constexpr std::string_view kImportNotRunning = "実行中のCSVインポートはありません";
inline constexpr std::string_view kImportSaving = "保存を始めていたため、CSVインポートは中止できませんでした";
inline constexpr std::string_view kImportStopped = "サーバーが停止中のため、CSVインポートを開始できません";

enum class ImportState {
  idle,       // no import since the start
  checking,   // the rows are being read and checked
  hashing,    // passwords for the new accounts are being issued
  saving,     // the one transaction runs; too late to cancel
  done,
  failed,
  cancelled,
};
std::string_view ImportStateName(ImportState s);
inline bool Running(ImportState s) {
  return s == ImportState::checking || s == ImportState::hashing || s == ImportState::saving;
}

// What the administrator sees of the current or last import.
struct ImportStatus {
  ImportState state = ImportState::idle;
  int rows = 0;            // rows of the file
  std::size_t done = 0;    // passwords issued so far
  std::size_t total = 0;   // passwords to issue (the new accounts)
  bool cancelRequested = false;
  std::string error;       // failed
  // done: the count and the issued passwords. The passwords are handed out once, to the
  // waiting caller or to the first status read; later reads have `issuedShown` set.
  std::optional<ImportResult> result;
  bool issuedShown = false;
};

struct ImportError {
  enum class Kind {
    refused,    // the file or the store refused it
    conflict,   // not now: another import runs, or none runs to cancel
    cancelled,  // cancelled by the administrator
  };
  Kind kind = Kind::refused;
  std::string message;
};

class ImportJobs {
 public:
  // Hashes on `threads` threads of its own (at least one).
  ImportJobs(Store& store, unsigned threads);
  ~ImportJobs();
  ImportJobs(const ImportJobs&) = delete;
  ImportJobs& operator=(const ImportJobs&) = delete;

  // Refuses new imports, lets the running one finish, and joins the threads. Idempotent.
  void Join() EXCLUDES(mu_);

  // Checks every row of `csv` (a refusal stores nothing) and starts the import in the
  // background; returns its first status.
  std::expected<ImportStatus, ImportError> Start(std::string_view csv) EXCLUDES(mu_);
  // The same, waiting for its end: the result with every issued password.
  std::expected<ImportResult, ImportError> Run(std::string_view csv) EXCLUDES(mu_);
  // The current or last import. A finished background import's passwords are in the
  // first read only.
  ImportStatus Status() EXCLUDES(mu_);
  // Stops the running import before it saves; nothing of it is stored.
  std::expected<ImportStatus, ImportError> Cancel() EXCLUDES(mu_);

 private:
  struct Job;
  class Lease;

  using Outcome = std::expected<ImportResult, ImportError>;

  std::expected<void, ImportError> begin(std::string_view csv, std::optional<std::promise<Outcome>> waiter)
      EXCLUDES(mu_);
  void hashShare(const std::shared_ptr<Job>& job) EXCLUDES(mu_);
  void finish(const std::shared_ptr<Job>& job) EXCLUDES(mu_);
  // Gives the lease back with the import's last status.
  void endLease(ImportStatus last) EXCLUDES(mu_);
  ImportStatus statusLocked() REQUIRES(mu_);

  Store& store_;
  const unsigned threads_;
  Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;  // the one lease is out
  bool joined_ GUARDED_BY(mu_) = false;
  std::condition_variable_any ended_;  // the lease came back
  ImportStatus last_ GUARDED_BY(mu_);
  std::shared_ptr<Job> current_ GUARDED_BY(mu_);  // while one runs
  boost::asio::thread_pool pool_;
};

}  // namespace velmora::accounts
