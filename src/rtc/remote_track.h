#pragma once
// Incoming audio: one RemoteTrack per SSRC that the peer sends on a receiving m-line. The
// application reads whole (decrypted) RTP packets until the track ends. A bounded queue
// sits between the network thread and the reader; when the reader falls behind, the oldest
// packets go first, as stale audio is worthless.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/rtcp.h"

namespace velmora::rtc {

// Reception statistics of one source for receiver reports (RFC 3550 appendix A.1, A.8).
class ReceiveStatistics {
 public:
  using Clock = std::chrono::steady_clock;
  void Packet(uint16_t sequence, uint32_t timestamp, uint32_t clockRate, Clock::time_point arrival);
  void SenderReport(uint64_t ntp, Clock::time_point arrival);
  bool Started() const { return started_; }
  // A report block as of now; moves the interval used for the fraction lost.
  ReportBlock Report(uint32_t ssrc, Clock::time_point now);

 private:
  bool started_ = false;
  uint16_t maxSequence_ = 0;
  uint32_t cycles_ = 0;
  uint32_t baseSequence_ = 0;
  uint32_t received_ = 0;
  uint32_t expectedPrior_ = 0;
  uint32_t receivedPrior_ = 0;
  double jitter_ = 0;
  int64_t lastTransit_ = 0;
  bool haveTransit_ = false;
  uint32_t lastSr_ = 0;
  Clock::time_point lastSrArrival_{};
};

class RemoteTrack {
 public:
  static constexpr std::size_t kQueue = 256;

  RemoteTrack(std::string id, std::string streamId, std::string mid, std::size_t transceiverIndex,
              uint32_t ssrc, uint8_t payloadType)
      : id_(std::move(id)),
        streamId_(std::move(streamId)),
        mid_(std::move(mid)),
        transceiverIndex_(transceiverIndex),
        ssrc_(ssrc),
        payloadType_(payloadType) {}

  const std::string& Id() const { return id_; }
  const std::string& StreamId() const { return streamId_; }
  const std::string& Mid() const { return mid_; }
  // Position of the transceiver (m-line) that receives this track.
  std::size_t TransceiverIndex() const { return transceiverIndex_; }
  uint32_t Ssrc() const { return ssrc_; }
  uint8_t PayloadType() const { return payloadType_; }

  // Blocks for the next packet; fails once the track has ended and its queue is empty.
  Result<std::vector<uint8_t>> ReadRTP();
  Result<std::vector<uint8_t>> ReadRTP(std::chrono::milliseconds timeout);
  bool Ended() const;
  // Packets dropped because the reader fell behind.
  uint64_t Dropped() const;

  // Network side (the peer connection).
  void Push(std::vector<uint8_t> packet);
  void End();
  ReceiveStatistics& Statistics() { return stats_; }  // loop thread only

 private:
  const std::string id_, streamId_, mid_;
  const std::size_t transceiverIndex_;
  const uint32_t ssrc_;
  const uint8_t payloadType_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool ended_ = false;
  uint64_t dropped_ = 0;
  ReceiveStatistics stats_;
};

}  // namespace velmora::rtc
