/*
 * Chooses the audio profile asked of a speaker from the size of its audience, and measures which
 * packet length really arrives. On each tick, update feeds two timers per threshold through
 * sustained and moves the tier, which selects the profile. observe works apart from that, packet
 * by packet, and starts a new record whenever the requested length changes.
 */
#include "voice/media_quality.h"

#include <algorithm>

#include "base/json_writer.h"
#include "base/log.h"

namespace velmora::voice {

namespace {
// Opus runs its RTP clock at 48 kHz whatever the sample rate.
constexpr std::uint32_t kTicksPerMs = 48;
constexpr std::uint32_t kLongestPacket = 120 * kTicksPerMs;
constexpr int kRunToReport = 12;
constexpr auto kReportAfter = std::chrono::seconds(3);
constexpr std::size_t kSmallestAudio = 4;  // below: silence-suppression packets
}  // namespace

void AudioProfile::WriteJSON(JsonWriter& w) const {
  w.BeginObject().Field("maxBitrate", maxBitrate).Field("packetMs", packetMs).EndObject();
}

bool sustained(std::optional<SteadyClock::time_point>& since, bool condition, SteadyClock::time_point now,
               SteadyClock::duration duration) {
  if (!condition) {
    since.reset();
    return false;
  }
  if (!since) since = now;
  return now - *since >= duration;
}

bool QualityControl::update(int listeners, bool podium, SteadyClock::time_point now) {
  const int before = tier_;
  // A stage clears the timers along with the tier, so a speaker who steps down needs a fresh 5 s
  // of crowd to leave tier 0.
  if (podium) {
    *this = QualityControl{};
    return before != 0;
  }
  // Each threshold is judged by itself: 130 listeners held for 5 s pass 40 and 120 together, from
  // tier 0 straight to 2. With 32 to 39 listeners both timers of the first threshold are cleared.
  for (std::size_t i = 0; i < nearbyThresholds.size(); ++i) {
    const int threshold = nearbyThresholds[i];
    const int tierAbove = static_cast<int>(i) + 1;
    if (sustained(above_[i], listeners >= threshold, now, kRaiseAfter)) tier_ = std::max(tier_, tierAbove);
    // Below four fifths of the threshold, in whole numbers.
    if (sustained(below_[i], listeners * 5 < threshold * 4, now, kLowerAfter)) tier_ = std::min(tier_, tierAbove - 1);
  }
  return tier_ != before;
}

void PacketTiming::observe(int want, std::uint16_t seq, std::uint32_t ts, std::size_t size,
                           SteadyClock::time_point now, std::string_view id) {
  if (want != expected_) {
    *this = PacketTiming{};
    expected_ = want;
    since_ = now;
    previousSeq_ = seq;
    previousTS_ = ts;
    return;
  }
  if (want != 40 || reported_) return;
  // The cast wraps, so 0 after 65535 is still a step of 1.
  const auto step = static_cast<std::uint16_t>(seq - previousSeq_);
  const std::uint32_t delta = ts - previousTS_;
  previousSeq_ = seq;
  previousTS_ = ts;
  if (step != 1 || size < kSmallestAudio || delta == 0 || delta > kLongestPacket || delta % kTicksPerMs != 0) {
    consecutive_ = 0;
    return;
  }
  // 1920 ticks are 40 ms. A new length restarts the run, with this packet as its first.
  const int length = static_cast<int>(delta / kTicksPerMs);
  if (length != last_) {
    last_ = length;
    consecutive_ = 0;
  }
  ++consecutive_;
  if (consecutive_ >= kRunToReport && now - since_ >= kReportAfter) {
    log::Printf("SFU audio {}: requested {} ms, received {} ms", id, 40, length);
    reported_ = true;
  }
}

}  // namespace velmora::voice
