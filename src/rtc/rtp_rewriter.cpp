#include "rtc/rtp_rewriter.h"

#include <algorithm>

#include "rtc/rtp.h"

namespace velmora::rtc {

RtpRewriter::RtpRewriter(uint32_t clockRate, uint16_t firstSequence, uint32_t firstTimestamp)
    : clockRate_(clockRate),
      lastSequence_(firstSequence),
      lastTimestamp_(firstTimestamp),
      step_(clockRate / 50) {}

void RtpRewriter::rebase(uint16_t sequence, uint32_t timestamp, Clock::time_point now) {
  // The run continues right after the last packet sent. Its first timestamp is at least
  // one packet later, or as much later as wall time says if it started after a pause, so
  // the receiver plays it at the right moment.
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - lastSent_);
  const int64_t cap = int64_t{clockRate_} * 3600;
  const int64_t units = std::clamp<int64_t>(elapsed.count() * clockRate_ / 1'000'000, 0, cap);
  const uint32_t advance = std::max<uint32_t>(step_, static_cast<uint32_t>(units));
  sequenceOffset_ = static_cast<uint16_t>(lastSequence_ + 1 - sequence);
  timestampOffset_ = lastTimestamp_ + advance - timestamp;
  lastSourceSequence_ = static_cast<uint16_t>(sequence - 1);
  lastSourceTimestamp_ = timestamp;
}

std::optional<RtpRewriter::Mapped> RtpRewriter::Map(uint32_t sourceSsrc, uint16_t sequence,
                                                    uint32_t timestamp, Clock::time_point now) {
  if (!started_) {
    // lastSequence_/lastTimestamp_ hold the chosen starting point until the first packet.
    started_ = true;
    source_ = sourceSsrc;
    sequenceOffset_ = static_cast<uint16_t>(lastSequence_ - sequence);
    timestampOffset_ = lastTimestamp_ - timestamp;
    lastSequence_ = static_cast<uint16_t>(sequence + sequenceOffset_ - 1);
    lastSourceSequence_ = static_cast<uint16_t>(sequence - 1);
    lastSourceTimestamp_ = timestamp;
  } else if (sourceSsrc != source_) {
    if (previousSource_ && *previousSource_ == sourceSsrc) return std::nullopt;
    previousSource_ = source_;
    source_ = sourceSsrc;
    rebase(sequence, timestamp, now);
  } else if (const int16_t jump = static_cast<int16_t>(sequence - lastSourceSequence_);
             jump > kMaxJump || jump < -kMaxJump) {
    // The same source far away from where it was: it restarted its numbering (or was
    // cut off for a long time). Mapped as it is, the receiver (and SRTP's replay check)
    // would take it for a jump back or forward; it carries on like a new source instead.
    rebase(sequence, timestamp, now);
  }

  const Mapped out{static_cast<uint16_t>(sequence + sequenceOffset_), timestamp + timestampOffset_};
  if (SequenceNewer(out.sequence, lastSequence_)) {
    // Learn the packet duration from consecutive packets; it sets the minimum gap when the
    // source changes.
    const uint32_t delta = timestamp - lastSourceTimestamp_;
    if (sequence == static_cast<uint16_t>(lastSourceSequence_ + 1) && delta > 0 &&
        delta <= clockRate_) {
      step_ = delta;
    }
    lastSequence_ = out.sequence;
    lastTimestamp_ = out.timestamp;
    lastSent_ = now;
    lastSourceSequence_ = sequence;
    lastSourceTimestamp_ = timestamp;
  }
  return out;
}

}  // namespace velmora::rtc
