#pragma once
// Per-key counters over a sliding minute: failed password attempts (five within a minute
// block the key for a minute) and counted events such as joins. Keys are opaque to the
// limiter (a client IP, or an IP and a login id). Times come from the caller's clock so
// that tests control them.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::hub {

using Clock = std::chrono::steady_clock;  // windows and blocks run on the monotonic clock
using TimePoint = Clock::time_point;

class JoinRateLimiter {
 public:
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kBlockDuration{60};
  static constexpr std::size_t kFailuresToBlock = 5;

  JoinRateLimiter() = default;
  JoinRateLimiter(const JoinRateLimiter&) = delete;
  JoinRateLimiter& operator=(const JoinRateLimiter&) = delete;

  // Whether now lies before the key's block end. Cleans up first.
  bool IsBlocked(std::string_view key, TimePoint now);
  // Records one failure; true when this failure caused or renewed a block.
  bool RecordFailure(std::string_view key, TimePoint now);
  // Counts one event when the key is not blocked and fewer than limit events lie within
  // the last minute; returns whether it was counted.
  bool allowWithinMinute(std::string_view key, TimePoint now, int limit);
  // Read-only: would allowWithinMinute with these arguments find room (ignoring blocks)?
  bool joinAvailable(std::string_view key, TimePoint now, int limit);

  // Number of keys with state; lets tests and diagnostics see the clean-up at work.
  std::size_t trackedKeys();

 private:
  struct ipAttemptState {
    std::vector<TimePoint> failures;
    std::vector<TimePoint> joins;
    TimePoint blockedUntil = TimePoint::min();  // min: never blocked
  };

  struct keyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Drops stale times and idle keys, at most once a minute. Expects mu_ held.
  void gcLocked(TimePoint now);
  ipAttemptState& stateLocked(std::string_view key);

  std::mutex mu_;
  std::unordered_map<std::string, ipAttemptState, keyHash, std::equal_to<>> attempts_;
  std::optional<TimePoint> lastGC_;
};

}  // namespace velmora::hub
