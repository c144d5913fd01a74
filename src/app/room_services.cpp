/*
 * Connects the room to the account store and the activity log. Account calls go straight to the
 * store on the caller's thread, with only the account record converted on the way. Log calls build
 * a stamped item and append it to a queue, from which a single writer thread hands items to the
 * logger. One mutex guards the queue, its counters and its flags.
 */
#include "app/room_services.h"

#include "accounts/store.h"
#include "activity/logger.h"
#include "base/jst_time.h"
#include "base/log.h"

namespace velmora::app {

namespace {

hub::AccountStore::Authenticated fromAccount(const accounts::Account& a) {
  hub::AccountStore::Authenticated out;
  out.loginID = a.LoginID;
  out.displayName = a.DisplayName;
  out.revision = a.CredentialRevision();
  out.mustChangePassword = a.MustChange;
  out.passwordHash = a.hash;
  return out;
}

activity::Entry toEntry(const hub::LogEntry& e, std::string timestamp) {
  activity::Entry out;
  out.Timestamp = std::move(timestamp);
  out.Event = e.event;
  out.UserCount = e.userCount;
  out.UserID = e.userID;
  out.LoginID = e.loginID;
  out.Name = e.name;
  out.StaySeconds = e.staySeconds > 0 ? e.staySeconds : 0;
  out.IP = e.ip;
  out.Reason = e.reason;
  return out;
}

}  // namespace

std::optional<hub::AccountStore::Authenticated> StoreAccounts::Authenticate(std::string_view loginID,
                                                                           std::string_view password) {
  auto account = store_.Authenticate(loginID, password);
  if (!account) return std::nullopt;
  return fromAccount(*account);
}

// Rebuilds an account from fields that fromAccount copied out; the revision is not passed back.
Status StoreAccounts::ChangePassword(std::string_view next, const Authenticated& who) {
  accounts::Account account;
  account.LoginID = who.loginID;
  account.DisplayName = who.displayName;
  account.hash = who.passwordHash;
  account.MustChange = who.mustChangePassword;
  return store_.ChangePassword(next, account);
}

Result<hub::MapAccess> StoreAccounts::AllowedMaps(std::string_view loginID) { return store_.AllowedMaps(loginID); }

bool StoreAccounts::CurrentCredential(std::string_view loginID, std::string_view revision) {
  return store_.CurrentCredential(loginID, revision);
}

std::uint64_t StoreAccounts::Changes() { return store_.Changes(); }

// thread_ is the last member declared, so the mutex, queue and flags already exist when run()
// starts using them.
QueuedActivityLog::QueuedActivityLog(activity::Logger& logger, std::size_t capacity)
    : logger_(logger), capacity_(capacity), thread_([this] { run(); }) {}

QueuedActivityLog::~QueuedActivityLog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void QueuedActivityLog::Record(const hub::LogEntry& entry) {
  push(Item{entry, jst::FormatRFC3339(logger_.Now()), false, {}});
}

void QueuedActivityLog::CheckChat(const hub::LogEntry& entry, std::string_view text) {
  // Most rooms run without the moderation log: their chat never reaches the queue.
  if (!logger_.ModerationEnabled()) return;
  push(Item{entry, jst::FormatRFC3339(logger_.Now()), true, std::string(text)});
}

void QueuedActivityLog::push(Item item) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // With a capacity of 2 and two items waiting, a third is lost with a warning and a fourth
    // silently; the next accepted item rearms the warning.
    if (queue_.size() >= capacity_) {
      if (!dropping_) log::Warn("活動ログの書き込みが追いつかないため記録を破棄しています");
      dropping_ = true;
      return;
    }
    dropping_ = false;
    queue_.push_back(std::move(item));
    ++queued_;
  }
  wake_.notify_one();
}

void QueuedActivityLog::Flush() {
  std::unique_lock lock(mu_);
  // Fixed at entry, so later records cannot prolong the wait: with queued_ at 5 and written_ at 3,
  // two more writes suffice. Dropped records were never counted.
  const std::uint64_t target = queued_;
  drained_.wait(lock, [&] { return written_ >= target; });
}

void QueuedActivityLog::HoldWriterForTesting(bool hold) {
  {
    std::lock_guard lock(mu_);
    held_ = hold;
  }
  wake_.notify_all();
}

void QueuedActivityLog::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Stopping overrides a hold, so the destructor still drains a held queue.
    wake_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !held_); });
    if (queue_.empty()) return;  // stopping, and everything written
    Item item = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while writing, so that push() never waits for the disk.
    lock.unlock();
    activity::Entry entry = toEntry(item.entry, std::move(item.timestamp));
    if (item.chat) logger_.RecordChat(item.text, std::move(entry));
    else logger_.Record(std::move(entry));
    lock.lock();
    // Counted only after the logger call returns; Flush relies on this.
    ++written_;
    drained_.notify_all();
  }
}

}  // namespace velmora::app
