#pragma once
// Numbering of one outgoing track. The track has its own SSRC, sequence numbers and
// timestamps; packets written to it keep their own spacing (losses and silence gaps stay
// visible to the receiver), and when the source behind the track changes (a new incoming
// SSRC) the numbering carries on from the last packet sent, so the receiver's jitter buffer
// sees one continuous stream instead of a jump. The same holds when a source restarts its
// own numbering under the same SSRC.
#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora::rtc {

class RtpRewriter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Mapped {
    uint16_t sequence;
    uint32_t timestamp;
  };

  // firstSequence and firstTimestamp are where the track starts (random, RFC 3550).
  RtpRewriter(uint32_t clockRate, uint16_t firstSequence, uint32_t firstTimestamp);

  // Packets further than this from the newest one of their source start a new run.
  static constexpr int16_t kMaxJump = 1000;

  // Maps one source packet; nullopt means drop it (a late packet of a source that has
  // already been replaced).
  std::optional<Mapped> Map(uint32_t sourceSsrc, uint16_t sequence, uint32_t timestamp,
                            Clock::time_point now);

  // The newest timestamp sent and when, for sender reports.
  bool Started() const { return started_; }
  uint32_t LastTimestamp() const { return lastTimestamp_; }
  Clock::time_point LastSent() const { return lastSent_; }
  uint32_t ClockRate() const { return clockRate_; }

 private:
  void rebase(uint16_t sequence, uint32_t timestamp, Clock::time_point now);

  uint32_t clockRate_;
  bool started_ = false;
  uint32_t source_ = 0;
  std::optional<uint32_t> previousSource_;
  uint16_t sequenceOffset_ = 0;
  uint32_t timestampOffset_ = 0;
  // Newest packet sent (by sequence number) and the source timestamp step seen last.
  uint16_t lastSequence_;
  uint32_t lastTimestamp_;
  Clock::time_point lastSent_{};
  uint16_t lastSourceSequence_ = 0;
  uint32_t lastSourceTimestamp_ = 0;
  uint32_t step_;
};

}  // namespace velmora::rtc
