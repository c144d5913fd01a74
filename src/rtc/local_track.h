#pragma once
// Outgoing audio: a LocalTrack is what the application writes whole RTP packets to; the
// RtpSender that a peer connection returns for it sends them with the track's own SSRC and
// numbering and hands back the RTCP that the receiver reports about it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rtc/media_transport.h"
#include "rtc/rtcp.h"
#include "rtc/rtp_rewriter.h"

namespace velmora::rtc {

class RtpSender;
class LocalTrack;

// Writes one packet to many tracks, as forwarding does for the listeners of a speaker:
// the same as WriteRTP on each track, but the copies leave in one system call where the
// kernel allows (see UdpBatch). Thread-safe, never blocks. Returns how many tracks the
// packet was sent on.
std::size_t WriteRTPToTracks(std::span<const std::shared_ptr<LocalTrack>> tracks,
                             std::span<const uint8_t> packet);

class LocalTrack {
 public:
  static std::shared_ptr<LocalTrack> Create(std::string id, std::string streamId);

  const std::string& Id() const { return id_; }
  const std::string& StreamId() const { return streamId_; }

  // Sends one whole RTP packet (payload untouched; SSRC, sequence number and timestamp are
  // the track's own). Thread-safe, never blocks on the network. Fails when the track is not
  // part of a connected peer connection or the packet is malformed; the packet is dropped.
  Status WriteRTP(std::span<const uint8_t> packet);

 private:
  friend class PeerConnection;
  friend class RtpSender;
  friend std::size_t WriteRTPToTracks(std::span<const std::shared_ptr<LocalTrack>>, std::span<const uint8_t>);
  std::shared_ptr<RtpSender> sender();
  LocalTrack(std::string id, std::string streamId) : id_(std::move(id)), streamId_(std::move(streamId)) {}
  bool bind(std::shared_ptr<RtpSender> sender);
  void unbind(const RtpSender* sender);

  std::string id_, streamId_;
  std::mutex mu_;
  std::shared_ptr<RtpSender> sender_;
};

class RtpSender {
 public:
  // Receiver reports and feedback queued per sender; the oldest are dropped beyond this.
  static constexpr std::size_t kRtcpQueue = 64;

  uint32_t Ssrc() const { return ssrc_; }
  const std::shared_ptr<LocalTrack>& Track() const { return track_; }

  // Blocks until an RTCP compound packet (decrypted, whole) that concerns this sender
  // arrives; fails once the sender has ended (track removed or connection closed).
  Result<std::vector<uint8_t>> ReadRTCP();
  Result<std::vector<uint8_t>> ReadRTCP(std::chrono::milliseconds timeout);
  bool Ended() const;

  struct Counters {
    uint32_t packets = 0;
    uint32_t octets = 0;  // payload bytes
    bool started = false;
    uint32_t lastTimestamp = 0;
    RtpRewriter::Clock::time_point lastSent{};
    uint32_t clockRate = 0;
  };
  Counters Stats() const;

 private:
  friend class PeerConnection;
  friend class LocalTrack;
  friend std::size_t WriteRTPToTracks(std::span<const std::shared_ptr<LocalTrack>>, std::span<const uint8_t>);
  RtpSender(uint32_t ssrc, std::shared_ptr<LocalTrack> track, uint32_t clockRate,
            uint8_t payloadType, std::shared_ptr<MediaTransport> transport);
  Status write(std::span<const uint8_t> packet);
  // Numbers and protects a copy of the packet into buf; returns its length and the
  // transport to send it on.
  Result<std::pair<std::size_t, std::shared_ptr<MediaTransport>>> seal(std::span<const uint8_t> packet,
                                                                      uint8_t* buf, std::size_t capacity);
  void deliverRtcp(std::vector<uint8_t> packet);
  void end();
  void setNegotiated(bool sends) { negotiated_.store(sends, std::memory_order_release); }

  const uint32_t ssrc_;
  const std::shared_ptr<LocalTrack> track_;
  const uint8_t payloadType_;
  // A track added to a running connection sends nothing until the exchange that carries its
  // m-line is done: before that the receiver knows neither its SSRC nor its stream.
  std::atomic<bool> negotiated_{false};

  mutable std::mutex writeMu_;  // numbering, counters, transport
  RtpRewriter rewriter_;
  std::shared_ptr<MediaTransport> transport_;
  uint32_t packets_ = 0;
  uint32_t octets_ = 0;

  mutable std::mutex rtcpMu_;
  std::condition_variable rtcpCv_;
  std::deque<std::vector<uint8_t>> rtcp_;
  bool ended_ = false;
};

}  // namespace velmora::rtc
