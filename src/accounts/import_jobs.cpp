#include "accounts/import_jobs.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "accounts/password_hash.h"
#include "accounts/save_account.h"
#include "accounts/store.h"

namespace velmora::accounts {

std::string_view ImportStateName(ImportState s) {
  switch (s) {
    case ImportState::idle: return "idle";
    case ImportState::checking: return "checking";
    case ImportState::hashing: return "hashing";
    case ImportState::saving: return "saving";
    case ImportState::done: return "done";
    case ImportState::failed: return "failed";
    case ImportState::cancelled: return "cancelled";
  }
  return "idle";
}

// The right to run the one import: taken under mu_ when no import runs, given back when
// the import ends (End) or, should it end before it was started, by the destructor, which
// puts back the status that was there before.
class ImportJobs::Lease {
 public:
  Lease(ImportJobs& jobs, ImportStatus previous) : jobs_(&jobs), previous_(std::move(previous)) {}
  Lease(Lease&& o) noexcept : jobs_(std::exchange(o.jobs_, nullptr)), previous_(std::move(o.previous_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (jobs_) jobs_->endLease(std::move(previous_));
  }
  void End(ImportStatus last) {
    std::exchange(jobs_, nullptr)->endLease(std::move(last));
  }

 private:
  ImportJobs* jobs_;
  ImportStatus previous_;
};

struct ImportJobs::Job {
  Job(Lease l, Store::ImportPlan p, int cost)
      : lease(std::move(l)),
        plan(std::move(p)),
        passwords(detail::IssuePasswords(plan.fresh.size())),
        batch(passwords, cost) {}

  std::optional<Lease> lease;
  const Store::ImportPlan plan;
  std::vector<std::string> passwords;  // issued, in the order of plan.fresh
  bcrypt::Batch batch;                 // reads `passwords`
  std::atomic<std::size_t> active{0};  // hashing shares still running
  std::optional<std::promise<Outcome>> waiter;
};

ImportJobs::ImportJobs(Store& store, unsigned threads)
    : store_(store), threads_(std::max(threads, 1u)), pool_(std::max(threads, 1u)) {}

ImportJobs::~ImportJobs() { Join(); }

void ImportJobs::Join() {
  {
    MutexLock lock(mu_);
    joined_ = true;
    while (running_) ended_.wait(mu_);
  }
  pool_.join();
}

void ImportJobs::endLease(ImportStatus last) {
  std::shared_ptr<Job> ended;  // released after the lock
  {
    MutexLock lock(mu_);
    last_ = std::move(last);
    running_ = false;
    ended = std::move(current_);
  }
  ended_.notify_all();
}

std::expected<void, ImportError> ImportJobs::begin(std::string_view csv, std::optional<std::promise<Outcome>> waiter) {
  std::optional<Lease> lease;
  {
    MutexLock lock(mu_);
    if (joined_) return std::unexpected(ImportError{ImportError::Kind::conflict, std::string(kImportStopped)});
    if (running_) return std::unexpected(ImportError{ImportError::Kind::conflict, std::string(kImportBusy)});
    running_ = true;
    lease.emplace(*this, last_);
    last_ = ImportStatus{.state = ImportState::checking};
  }
  // Reading and checking the rows is bounded by the request body; hashing is not, so it
  // goes to the import's own threads.
  auto plan = store_.PlanImport(csv);
  if (!plan) return std::unexpected(ImportError{ImportError::Kind::refused, plan.error().message});
  auto job = std::make_shared<Job>(std::move(*lease), std::move(*plan), store_.HashCost());
  job->waiter = std::move(waiter);
  const std::size_t shares = std::min<std::size_t>(threads_, job->passwords.size());
  job->active = std::max<std::size_t>(shares, 1);
  {
    MutexLock lock(mu_);
    current_ = job;
    last_.state = ImportState::hashing;
    last_.rows = static_cast<int>(job->plan.rows.size());
    last_.total = job->passwords.size();
    // A cancel that came while the rows were checked.
    if (last_.cancelRequested) job->batch.Stop();
  }
  if (shares == 0) {
    boost::asio::post(pool_, [this, job] { finish(job); });
  } else {
    for (std::size_t i = 0; i < shares; ++i) boost::asio::post(pool_, [this, job] { hashShare(job); });
  }
  return {};
}

void ImportJobs::hashShare(const std::shared_ptr<Job>& job) {
  bcrypt::LowerThreadPriority();
  job->batch.Work();
  if (job->active.fetch_sub(1) == 1) finish(job);
}

void ImportJobs::finish(const std::shared_ptr<Job>& job) {
  bool cancelled = false;
  {
    // Past this point a cancel is refused: the transaction is about to begin.
    MutexLock lock(mu_);
    cancelled = last_.cancelRequested;
    last_.done = job->batch.Done();
    if (!cancelled) last_.state = ImportState::saving;
  }
  Outcome outcome;
  if (cancelled) {
    outcome = std::unexpected(ImportError{ImportError::Kind::cancelled, std::string(kImportCancelled)});
  } else if (auto hashes = job->batch.Take(); !hashes) {
    outcome = std::unexpected(ImportError{ImportError::Kind::refused, hashes.error().message});
  } else {
    detail::PreparedPasswords prepared;
    detail::AddPrepared(job->plan.fresh, job->passwords, *hashes, prepared);
    auto saved = store_.CommitImport(job->plan, prepared);
    if (saved) {
      outcome = std::move(*saved);
    } else {
      outcome = std::unexpected(ImportError{ImportError::Kind::refused, saved.error().message});
    }
  }

  ImportStatus last{.state = ImportState::done,
                    .rows = static_cast<int>(job->plan.rows.size()),
                    .done = job->batch.Done(),
                    .total = job->batch.Size(),
                    .cancelRequested = cancelled};
  if (!outcome) {
    last.state = cancelled ? ImportState::cancelled : ImportState::failed;
    last.error = outcome.error().message;
  } else if (job->waiter) {
    // The waiting caller shows the passwords; the status keeps the count only.
    last.result = ImportResult{.Imported = outcome->Imported, .Issued = {}};
    last.issuedShown = true;
  } else {
    last.result = *outcome;
  }
  // The lease goes back before the waiter hears: once it has its answer, a new import
  // may start at once.
  job->lease->End(std::move(last));
  if (job->waiter) job->waiter->set_value(std::move(outcome));
}

ImportStatus ImportJobs::statusLocked() {
  ImportStatus s = last_;
  if (current_ && s.state == ImportState::hashing) s.done = current_->batch.Done();
  if (s.state == ImportState::done && s.result && !s.issuedShown) {
    // Handed out once: later reads have the count only.
    last_.result->Issued.clear();
    last_.issuedShown = true;
  }
  return s;
}

std::expected<ImportStatus, ImportError> ImportJobs::Start(std::string_view csv) {
  if (auto started = begin(csv, std::nullopt); !started) return std::unexpected(started.error());
  return Status();
}

std::expected<ImportResult, ImportError> ImportJobs::Run(std::string_view csv) {
  std::promise<Outcome> promise;
  std::future<Outcome> result = promise.get_future();
  if (auto started = begin(csv, std::move(promise)); !started) return std::unexpected(started.error());
  return result.get();
}

ImportStatus ImportJobs::Status() {
  MutexLock lock(mu_);
  return statusLocked();
}

std::expected<ImportStatus, ImportError> ImportJobs::Cancel() {
  MutexLock lock(mu_);
  switch (last_.state) {
    case ImportState::checking:
    case ImportState::hashing:
      last_.cancelRequested = true;
      if (current_) current_->batch.Stop();
      return statusLocked();
    case ImportState::saving:
      return std::unexpected(ImportError{ImportError::Kind::conflict, std::string(kImportSaving)});
    default:
      return std::unexpected(ImportError{ImportError::Kind::conflict, std::string(kImportNotRunning)});
  }
}

}  // namespace velmora::accounts
