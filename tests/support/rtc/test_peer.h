#pragma once
// A stand-in for a browser: answers offers, sends a synthetic Opus "microphone" at 20 or
// 40 ms packets on the offer's receive-only m-line, and counts what it receives per
// stream id. Used by tests and load tools.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"
#include "rtc/peer_connection.h"
#include "support/rtc/synthetic_opus.h"

namespace velmora::rtc {

class TestPeer {
 public:
  struct Options {
    PeerConfig config;
    int packetMs = 20;
    std::size_t payloadBytes = 60;
    bool sendMicrophone = true;
    std::string streamId = "test-peer";
  };

  struct StreamStats {
    std::string trackId;
    uint64_t packets = 0;
    uint64_t bytes = 0;
    std::set<uint32_t> ssrcs;
    // Sequence numbers missing between consecutive packets of the same SSRC.
    uint64_t missing = 0;
    uint64_t outOfOrder = 0;
    uint32_t lastSsrc = 0;
    uint16_t lastSequence = 0;
    uint32_t lastTimestamp = 0;
    // Timestamp steps that went backwards within one SSRC.
    uint64_t timestampRegressions = 0;
  };

  static Result<std::unique_ptr<TestPeer>> Create(Options options);
  ~TestPeer();

  PeerConnection& Connection() { return *pc_; }
  std::shared_ptr<PeerConnection> SharedConnection() { return pc_; }

  // Applies an offer and returns the applied answer.
  Result<std::string> Answer(const std::string& offer);

  // Starts (or restarts, with a fresh SSRC as a browser would) the microphone.
  void StartSending();
  void StopSending();
  uint64_t Sent() const { return sent_.load(); }

  std::map<std::string, StreamStats> Received() const;
  // Waits until pred holds for the received statistics or the timeout passes.
  bool WaitFor(const std::function<bool(const std::map<std::string, StreamStats>&)>& pred,
               std::chrono::milliseconds timeout) const;

 private:
  explicit TestPeer(Options o) : options_(std::move(o)) {}
  void readTrack(std::shared_ptr<RemoteTrack> track);

  Options options_;
  std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<LocalTrack> mic_;
  std::shared_ptr<RtpSender> micSender_;

  std::mutex sendMu_;
  std::thread sender_;
  std::atomic<bool> sending_{false};
  std::atomic<uint64_t> sent_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, StreamStats> received_;
};

}  // namespace velmora::rtc
