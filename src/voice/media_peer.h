#pragma once
// A participant's media peer: the one WebRTC connection between a browser and the server
// that carries its microphone in and every voice it may hear out. The server always
// offers; a new offer goes out whenever the forwarded speakers or the asked-for audio
// quality change, never while one is still unanswered.
//
// Threading: everything the peer does runs on its connection's IceLoop thread, as events
// (a browser message, the loop's 300 ms tick, the stop) rather than as a thread of its
// own, so a room of hundreds of peers costs no thread per peer and the connection's
// operations run without a hop. The hub is called from there only through its own short
// locked operations, and never with the hub lock held by this code; Deliver and Stop are
// called by the hub under its lock and only post to the loop. Incoming audio is forwarded
// by callback on the same thread, packet by packet.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "hub/client.h"
#include "hub/media_port.h"
#include "rtc/peer_connection.h"
#include "voice/media_message.h"
#include "voice/media_quality.h"
#include "voice/peer_ticker.h"

namespace velmora::voice {

struct MediaPeerOptions {
  std::shared_ptr<rtc::IceLoop> loop;
  std::shared_ptr<const rtc::DtlsCertificate> certificate;
  // Host addresses to gather on instead of every interface (empty: every interface).
  std::vector<std::string> hostAddresses;
  std::shared_ptr<PeerTicker> ticker;  // the loop's 300 ms tick
  std::chrono::milliseconds answerDeadline{20000};
};

class MediaPeer final : public hub::MediaPeer, public std::enable_shared_from_this<MediaPeer> {
 public:
  // Browser messages not yet handled; one more stops the peer.
  static constexpr int kInputCapacity = 64;
  // Browser candidates held until the first answer.
  static constexpr std::size_t kEarlyCandidates = 64;

  // Makes the peer and starts its work on the loop; never blocks. Called by the hub with
  // its lock held, which is why the client's address, id and ICE list come as arguments.
  static std::shared_ptr<MediaPeer> Start(MediaPeerOptions options, hub::ClientPtr client, std::string userID,
                                          std::string ip, std::vector<turn::ICEServer> ice,
                                          hub::WorkRegistry::Lease work);

  const std::string& Session() const override { return id_; }
  bool Connected() const override { return connected_.load(std::memory_order_relaxed); }
  bool Deliver(std::string message) override;
  void Stop() override;

  // The packet length of the last answered offer (0 before the first).
  int RequestedMS() const { return requestedMS_.load(std::memory_order_relaxed); }
  // Loop thread only.
  bool Ended() const { return ended_; }

 private:
  friend class PeerTicker;
  // One forwarded speaker in this listener's connection.
  struct Subscription {
    hub::ClientPtr speaker;
    std::shared_ptr<rtc::LocalTrack> track;
    std::shared_ptr<rtc::RtpSender> sender;
  };

  MediaPeer(MediaPeerOptions options, hub::ClientPtr client, std::string userID, std::string ip,
            std::vector<turn::ICEServer> ice);

  // Loop thread only from here on.
  void run();
  bool open();
  void pass();
  bool updateSubscriptions(bool& changed);
  bool sendOffer();
  void handle(const std::string& raw);
  void tick();
  void end();
  rtc::PeerConnection::PacketHandler forwarder(const std::shared_ptr<rtc::RemoteTrack>& track);
  void notice(MediaMessage message);

  const MediaPeerOptions options_;
  hub::Hub& hub_;
  const hub::ClientPtr client_;
  const std::string userID_;
  const std::string ip_;
  const std::vector<turn::ICEServer> ice_;
  const std::string id_;

  std::atomic<bool> connected_{false};
  std::atomic<int> requestedMS_{0};
  std::atomic<int> queued_{0};
  std::atomic<bool> stopping_{false};  // the once-guard of Stop

  std::shared_ptr<MediaPeer> self_;  // held while the peer runs; dropped by its teardown
  hub::WorkRegistry::Lease work_;    // the room's Close waits for it; given back by the teardown
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::unordered_map<const hub::Client*, Subscription> subscriptions_;
  QualityControl quality_;
  AudioProfile offered_;
  std::optional<SteadyClock::time_point> pending_;
  std::vector<rtc::IceCandidateInit> candidates_;
  bool needsOffer_ = true;
  bool ended_ = false;
};

}  // namespace velmora::voice
