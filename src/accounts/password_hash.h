#pragma once
// bcrypt through libxcrypt. Every computation gets its own crypt_data, so hashing runs on
// as many threads as the caller likes. bcrypt reads at most 72 bytes of a password and
// stops at a NUL byte; callers that accept passwords bound them so that neither rule can
// make two different passwords match.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct crypt_data;

namespace velmora::accounts::bcrypt {

inline constexpr int kDefaultCost = 10;
// The part of a password that bcrypt reads.
inline constexpr std::size_t kMaxPasswordBytes = 72;

// True when bcrypt would see every byte of `password`: no NUL byte, at most 72 bytes.
bool FitsBcrypt(std::string_view password);

// One thread's hashing state (about 32 KiB); not shared between threads.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // "$2a$" hash of the given cost with 16 fresh random salt bytes. Refuses a password that
  // does not fit bcrypt, since the stored hash would also accept its shortened form.
  Result<std::string> Hash(std::string_view password, int cost = kDefaultCost);
  // Whether `password` matches `hash`, compared in constant time. Exactly one bcrypt
  // computation whatever the input; a malformed hash never matches.
  bool Matches(std::string_view hash, std::string_view password);

 private:
  std::unique_ptr<crypt_data> data_;
};

// Single-shot forms with a Hasher of their own.
Result<std::string> Hash(std::string_view password, int cost = kDefaultCost);
bool Matches(std::string_view hash, std::string_view password);

// Passwords that several threads hash together, each taking the next one that nobody has
// taken yet. How far it is can be read, and the work stopped, from any thread.
class Batch {
 public:
  Batch(std::span<const std::string> passwords, int cost);
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Hashes on the calling thread, with a Hasher of its own, until every password is taken,
  // one failed or Stop was called.
  void Work();
  // The threads in Work end after the hash they are computing.
  void Stop() { stopped_.store(true); }
  bool Stopped() const { return stopped_.load(); }
  std::size_t Size() const { return passwords_.size(); }
  std::size_t Done() const { return done_.load(); }
  // Once every Work has returned: the hashes in the order of the passwords, the first
  // failure, or an error when stopped before the end.
  Result<std::vector<std::string>> Take();

 private:
  void fail(Error e);

  std::span<const std::string> passwords_;
  const int cost_;
  std::vector<std::string> hashes_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> done_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};
  std::mutex errMu_;
  Error firstError_;
};

// Lowers the calling thread's scheduling priority: bulk hashing is background work, and
// the room's own threads (movement, voice, sign-ins) go first.
void LowerThreadPriority();

// Hashes every password, on `workers` threads (1: in the calling thread), each thread with
// its own Hasher. The result is in the order of the input; the first failure is returned.
Result<std::vector<std::string>> HashAll(std::span<const std::string> passwords, int cost, unsigned workers);

// How many bcrypt computations this process has run (hashes and comparisons): lets tests
// confirm that a sign-in costs exactly one, whatever its outcome.
std::uint64_t Computations();

}  // namespace velmora::accounts::bcrypt
