#pragma once
// The account store and the activity log as the room sees them. The room calls them from
// its I/O threads and must never wait on the disk there: sign-ins already run on a
// blocking pool, and log records are handed to a writer thread of their own.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "hub/hub.h"

namespace velmora::accounts {
class Store;
}
namespace velmora::activity {
class Logger;
}

namespace velmora::app {

class StoreAccounts final : public hub::AccountStore {
 public:
  explicit StoreAccounts(accounts::Store& store) : store_(store) {}
  std::optional<Authenticated> Authenticate(std::string_view loginID, std::string_view password) override;
  Status ChangePassword(std::string_view next, const Authenticated& account) override;
  Result<hub::MapAccess> AllowedMaps(std::string_view loginID) override;
  bool CurrentCredential(std::string_view loginID, std::string_view revision) override;
  std::uint64_t Changes() override;

 private:
  accounts::Store& store_;
};

// Records are stamped when they happen and written in that order by one thread. The queue
// is bounded: when the disk stalls for long, further records are dropped (with one warning
// per stall) rather than holding the room up or growing without end.
class QueuedActivityLog final : public hub::ActivityLogger {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;
  explicit QueuedActivityLog(activity::Logger& logger, std::size_t capacity = kDefaultCapacity);
  // Writes what is still queued, then stops the thread.
  ~QueuedActivityLog() override;
  QueuedActivityLog(const QueuedActivityLog&) = delete;
  QueuedActivityLog& operator=(const QueuedActivityLog&) = delete;

  void Record(const hub::LogEntry& entry) override;
  void CheckChat(const hub::LogEntry& entry, std::string_view text) override;
  // Returns once every record queued before the call is written (readers of the log call
  // it so that they see what has just happened).
  void Flush();
  // Keeps the writer from taking records while held, as a stalled disk would.
  void HoldWriterForTesting(bool hold);

 private:
  struct Item {
    hub::LogEntry entry;
    std::string timestamp;
    bool chat = false;
    std::string text;
  };
  void push(Item item);
  void run();

  activity::Logger& logger_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Item> queue_;
  std::uint64_t queued_ = 0;   // records accepted so far
  std::uint64_t written_ = 0;  // records taken off the queue and handled
  bool stopping_ = false;
  bool dropping_ = false;
  bool held_ = false;
  std::thread thread_;
};

}  // namespace velmora::app
