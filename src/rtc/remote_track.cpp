/*
 * Counts received packets for RTCP report blocks, and passes packets from the network side to a
 * blocking reader. The statistics take no lock and so need a single calling thread, while the
 * queue, the ended flag and the drop count are guarded by mu_. Packet has to run before the first
 * Report, because the arithmetic there expects one packet even when none was seen.
 */
#include "rtc/remote_track.h"

#include <algorithm>
#include <cmath>

namespace velmora::rtc {

void ReceiveStatistics::Packet(uint16_t seq, uint32_t timestamp, uint32_t clockRate,
                               Clock::time_point arrival) {
  if (!started_) {
    started_ = true;
    baseSequence_ = seq;
    maxSequence_ = seq;
  } else if (static_cast<uint16_t>(seq - maxSequence_) < 0x8000) {
    // The 16-bit difference tells newer from late: 3 after 65534 gives 5, and being below the old
    // maximum it counts a wrap. A late packet gives 0x8000 or more and leaves the maximum alone.
    if (seq < maxSequence_) ++cycles_;  // wrapped forward
    maxSequence_ = seq;
  }
  ++received_;
  // Interarrival jitter in timestamp units.
  const int64_t arrivalUnits = std::chrono::duration_cast<std::chrono::microseconds>(
                                   arrival.time_since_epoch()).count() * clockRate / 1'000'000;
  const int64_t transit = arrivalUnits - static_cast<int64_t>(timestamp);
  if (haveTransit_) {
    const double d = std::fabs(static_cast<double>(transit - lastTransit_));
    // A jump of over a minute is a new timestamp base, not jitter.
    if (d < 60.0 * clockRate) jitter_ += (d - jitter_) / 16.0;
  }
  lastTransit_ = transit;
  haveTransit_ = true;
}

void ReceiveStatistics::SenderReport(uint64_t ntp, Clock::time_point arrival) {
  lastSr_ = static_cast<uint32_t>(ntp >> 16);
  lastSrArrival_ = arrival;
}

ReportBlock ReceiveStatistics::Report(uint32_t ssrc, Clock::time_point now) {
  ReportBlock b;
  b.ssrc = ssrc;
  const uint32_t extendedMax = (cycles_ << 16) | maxSequence_;
  // With base 65530, one wrap and maximum 5, this is 65541 - 65530 + 1 = 12.
  const uint32_t expected = extendedMax - baseSequence_ + 1;
  b.highestSequence = extendedMax;
  // Duplicates count as received, so the result can be negative.
  b.cumulativeLost = static_cast<int32_t>(static_cast<int64_t>(expected) - received_);
  const uint32_t expectedInterval = expected - expectedPrior_;
  const uint32_t receivedInterval = received_ - receivedPrior_;
  expectedPrior_ = expected;
  receivedPrior_ = received_;
  const int64_t lostInterval = static_cast<int64_t>(expectedInterval) - receivedInterval;
  if (expectedInterval > 0 && lostInterval > 0) {
    // Loss since the previous report in 1/256 units: 5 lost of 50 gives 1280 / 50 = 25.
    b.fractionLost = static_cast<uint8_t>(std::min<int64_t>(255, (lostInterval << 8) / expectedInterval));
  }
  b.jitter = static_cast<uint32_t>(jitter_);
  if (lastSr_ != 0) {
    b.lastSenderReport = lastSr_;
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(now - lastSrArrival_);
    // In units of 1/65536 second, so half a second becomes 32768.
    b.delaySinceLastSenderReport = static_cast<uint32_t>(delay.count() * 65536 / 1'000'000);
  }
  return b;
}

void RemoteTrack::Push(std::vector<uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    if (queue_.size() >= kQueue) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(packet));
  }
  cv_.notify_one();
}

void RemoteTrack::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool RemoteTrack::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

uint64_t RemoteTrack::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

Result<std::vector<uint8_t>> RemoteTrack::ReadRTP() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_ || !queue_.empty(); });
  // Packets queued before End are still delivered; only an empty queue here means the end.
  if (queue_.empty()) return Fail("track has ended");
  auto p = std::move(queue_.front());
  queue_.pop_front();
  return p;
}

Result<std::vector<uint8_t>> RemoteTrack::ReadRTP(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return ended_ || !queue_.empty(); })) {
    return Fail("timed out");
  }
  if (queue_.empty()) return Fail("track has ended");
  auto p = std::move(queue_.front());
  queue_.pop_front();
  return p;
}

}  // namespace velmora::rtc
