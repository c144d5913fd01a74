#pragma once
// Audio quality for large audiences. Every listener costs the server one copy of each
// packet, so a speaker with many listeners is asked for a lower bitrate and, beyond a
// point, longer packets. The tier moves with hysteresis in time and in count (up after the
// audience has held a threshold for 5 s, down after it has stayed below four fifths of it
// for 30 s), so that a crowd drifting around a threshold does not renegotiate every tick.
// A speaker on a stage always gets the best tier.
//
// Whether the browser really sends the longer packets it was asked for is measured on the
// incoming packets and reported once in the process log.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {
class JsonWriter;
}

namespace velmora::voice {

using SteadyClock = std::chrono::steady_clock;

// What the server asks a browser to send with: {"maxBitrate":N,"packetMs":N}.
struct AudioProfile {
  int maxBitrate = 0;  // bits per second
  int packetMs = 0;    // milliseconds of audio per packet
  void WriteJSON(JsonWriter& w) const;
  bool operator==(const AudioProfile&) const = default;
};

inline constexpr std::array<AudioProfile, 4> nearbyProfiles{{{40000, 20}, {24000, 20}, {20000, 40}, {16000, 40}}};
// Threshold i separates tier i from tier i + 1.
inline constexpr std::array<int, 3> nearbyThresholds{40, 120, 300};
inline constexpr auto kRaiseAfter = std::chrono::seconds(5);
inline constexpr auto kLowerAfter = std::chrono::seconds(30);

// Whether `condition` has held since `since` for at least `duration`; `since` starts when
// the condition first holds and is cleared when it does not.
bool sustained(std::optional<SteadyClock::time_point>& since, bool condition, SteadyClock::time_point now,
               SteadyClock::duration duration);

// One per media peer, touched only by its task.
class QualityControl {
 public:
  // Called every tick with the speaker's audience (listeners whose media connection is up)
  // and whether it stands on a stage; true when the tier changed.
  bool update(int listeners, bool podium, SteadyClock::time_point now);
  int tier() const { return tier_; }
  const AudioProfile& profile() const { return nearbyProfiles[static_cast<std::size_t>(tier_)]; }

 private:
  int tier_ = 0;
  std::array<std::optional<SteadyClock::time_point>, 3> above_{};
  std::array<std::optional<SteadyClock::time_point>, 3> below_{};
};

// One per incoming microphone track, touched only by its forwarding path. Checks, for the
// 40 ms request only, which packet length the browser actually sends.
class PacketTiming {
 public:
  // `want` is the packet length of the last applied offer (0 before the first), `size` the
  // payload bytes, `id` the speaker's user id for the log line.
  void observe(int want, std::uint16_t seq, std::uint32_t ts, std::size_t size, SteadyClock::time_point now,
               std::string_view id);
  bool reported() const { return reported_; }

 private:
  std::uint16_t previousSeq_ = 0;
  std::uint32_t previousTS_ = 0;
  int expected_ = -1;  // no record yet: the first packet starts one
  int last_ = 0;
  int consecutive_ = 0;
  SteadyClock::time_point since_{};
  bool reported_ = false;
};

}  // namespace velmora::voice
