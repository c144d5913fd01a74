#pragma once
// A WebRTC peer connection for audio: one codec (Opus), one bundled ICE transport with
// rtcp-mux, DTLS-SRTP, unified-plan session descriptions. Either side can offer; the
// server always offers, and the answering side exists so that our own tools and tests
// can stand in for a browser.
//
// Threading: the connection lives on an IceLoop thread. Public operations may be called
// from any thread (they run on the loop and wait for it); they must not be called while
// holding a lock that a handler takes, nor from a handler on one loop into a connection
// on another loop (two loops waiting for each other). Handlers for candidates, gathering
// and state run on the loop thread, after the operation that caused them has finished,
// and never after Close. Incoming audio reaches the application one of two ways: the
// packet handler of OnTrackPackets runs on the loop thread for every decrypted packet (no
// copy, no thread: the forwarding path of a server with many speakers), or the track
// handler of OnTrack runs on a thread of its own per incoming track, so it may block
// reading packets (tools and tests), and Close waits for it to return.
// LocalTrack::WriteRTP and WriteRTPToTracks never touch the loop.
//
// Trickled candidates start when the first description is set locally, so the first
// ones may be reported before the caller has sent that description on: a signalling
// layer that must deliver the description first holds them until it has.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "rtc/dtls_certificate.h"
#include "rtc/dtls_transport.h"
#include "rtc/ice_agent.h"
#include "rtc/ice_loop.h"
#include "rtc/local_track.h"
#include "rtc/media_transport.h"
#include "rtc/remote_track.h"
#include "rtc/sdp.h"
#include "turn/ice_server.h"

namespace velmora::rtc {

// The one codec a connection sends and accepts.
struct AudioCodec {
  uint8_t payloadType = 111;
  std::string name = "opus";
  uint32_t clockRate = 48000;
  uint32_t channels = 2;
  std::string fmtp = "minptime=10;useinbandfec=1;usedtx=1";
};

struct PeerConfig {
  // As the TURN provider hands them to browsers; TLS transports (stuns:, turns:) are skipped.
  std::vector<turn::ICEServer> iceServers;
  // Gather on 127.0.0.1 and ::1 too (for a browser on this machine).
  bool loopbackCandidates = false;
  // Gather on this machine's network interfaces.
  bool hostCandidates = true;
  // When set, host candidates come from exactly these addresses instead of every
  // interface (a server with several addresses that should offer one).
  std::vector<std::string> hostAddresses;
  // Use relayed candidates only.
  bool relayOnly = false;
  AudioCodec codec;
  // A connection that is not up this long after the remote description is "failed".
  std::chrono::milliseconds connectTimeout{30000};
  std::shared_ptr<IceLoop> loop;                        // default: IceLoop::Shared()
  std::shared_ptr<const DtlsCertificate> certificate;  // default: a new one
};

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view PeerStateName(PeerState s);

enum class SdpType { Offer, Answer };

// The JSON form of a trickled candidate (RTCIceCandidateInit).
struct IceCandidateInit {
  std::string candidate;  // "candidate:..."; empty means the end of candidates
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  static Result<std::shared_ptr<PeerConnection>> Create(PeerConfig config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Handlers; set them before the first description.
  void OnLocalCandidate(std::function<void(const IceCandidateInit&)> fn);
  void OnGatheringComplete(std::function<void()> fn);
  void OnConnectionStateChange(std::function<void(PeerState)> fn);
  void OnTrack(std::function<void(std::shared_ptr<RemoteTrack>)> fn);
  // For each incoming track, on the loop thread when its first packet arrives: the handler
  // of its packets (an empty one leaves the track unread). Each decrypted RTP packet is
  // then handed over on the loop thread; the span lives only for the call. Handlers must
  // not block or call this connection's operations. Takes the place of OnTrack.
  using PacketHandler = std::function<void(std::span<const uint8_t> rtp)>;
  void OnTrackPackets(std::function<PacketHandler(const std::shared_ptr<RemoteTrack>&)> fn);

  // An audio m-line on which we only receive (the offerer's microphone slot).
  Status AddReceiveOnlyTransceiver();
  // Sends a local track on a new m-line or on one freed by an earlier RemoveTrack.
  Result<std::shared_ptr<RtpSender>> AddTrack(std::shared_ptr<LocalTrack> track);
  // Stops sending; the m-line stays and goes inactive at the next offer.
  Status RemoveTrack(const std::shared_ptr<RtpSender>& sender);

  Result<std::string> CreateOffer();
  Result<std::string> CreateAnswer();
  // Only the description that CreateOffer/CreateAnswer returned last may be set.
  Status SetLocalDescription(SdpType type, const std::string& sdp);
  Status SetRemoteDescription(SdpType type, const std::string& sdp);
  Status AddRemoteCandidate(const IceCandidateInit& candidate);

  // The applied local description with the candidates gathered so far; empty before.
  std::string LocalDescription();
  bool HasRemoteDescription();
  PeerState State() const { return state_.load(); }
  const Fingerprint& LocalFingerprint() const { return cert_->Sha256(); }
  // Why the connection failed, once it has.
  std::string FailureReason();
  // The SRTP profile DTLS agreed on, once connected.
  std::optional<SrtpProfile> NegotiatedProfile();

  // Ends everything: tracks end, senders end, handlers are dropped. Returns after the
  // track handler threads have finished (except when called from one of them).
  void Close();

 private:
  enum class Signaling { Stable, HaveLocalOffer, HaveRemoteOffer };

  struct Transceiver {
    std::string mid;
    Direction direction = Direction::RecvOnly;  // what we want
    std::optional<Direction> current;           // what the last exchange agreed
    bool stopped = false;                       // m-line rejected (port 0)
    bool fromRemote = false;                    // created by a remote offer
    Direction offered = Direction::Inactive;    // the remote offer's direction
    bool everSent = false;
    std::shared_ptr<RtpSender> sender;
    std::optional<uint32_t> remoteSsrc;
    std::string remoteStream, remoteTrackId;
    std::shared_ptr<RemoteTrack> remoteTrack;
    PacketHandler packets;  // set when the track is read by callback
  };

  struct TrackThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  explicit PeerConnection(PeerConfig config);
  Status init();
  void emit(std::function<void(PeerConnection&)> fn);
  void updateState();
  void fail(std::string reason);
  void closeOnLoop(std::vector<TrackThread>& threads);

  std::string newMid();
  uint32_t newSsrc();
  MediaSection mediaSection(const Transceiver& t, Direction dir, const std::string& setup) const;
  SessionDescription sessionSkeleton();
  void addCandidates(SessionDescription& sd) const;

  Status checkTransport(const SessionDescription& sd, bool isOffer, TransportAttributes& out,
                        std::size_t& transportIndex) const;
  Status checkMedia(const SessionDescription& sd) const;
  Status applyTransport(const SessionDescription& sd, const TransportAttributes& t,
                        std::size_t transportIndex, DtlsTransport::Role role);
  void applyRemoteMedia(const SessionDescription& sd);
  void endRemote(Transceiver& t);
  // After an offer/answer exchange: senders whose m-line now sends may send.
  void markNegotiatedSenders();
  void startDtls();
  void afterDtls();
  void sendDtls(std::span<const uint8_t> d);
  void startConnectTimer();

  void onIceData(std::span<const uint8_t> d);
  void handleRtp(uint8_t* buf, std::size_t len);
  void handleRtcp(uint8_t* buf, std::size_t len);
  void sendReports();

  PeerConfig config_;
  std::shared_ptr<IceLoop> loop_;
  std::shared_ptr<const DtlsCertificate> cert_;
  std::shared_ptr<IceAgent> ice_;
  std::shared_ptr<MediaTransport> transport_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::deque<std::vector<uint8_t>> dtlsOut_;  // until ICE has selected a pair
  std::deque<std::vector<uint8_t>> dtlsIn_;   // until the DTLS role is known
  IceLoop::Timer dtlsTimer_, rtcpTimer_, connectTimer_;

  std::vector<Transceiver> transceivers_;
  Signaling signaling_ = Signaling::Stable;
  bool closed_ = false;
  bool failed_ = false;
  std::string failure_;
  std::atomic<PeerState> state_{PeerState::New};
  bool offerer_ = false;
  bool roleDecided_ = false;

  std::string cname_;
  uint32_t localSsrc_ = 0;
  uint64_t sessionId_ = 0;
  uint64_t sessionVersion_ = 0;
  unsigned nextMid_ = 0;
  std::optional<SessionDescription> created_;  // last CreateOffer/CreateAnswer result
  std::string createdText_;
  bool createdIsOffer_ = false;
  std::optional<SessionDescription> local_;
  std::optional<SessionDescription> remote_;
  std::string remoteUfrag_, remotePwd_;
  Fingerprint remoteFingerprint_;
  bool gatheringStarted_ = false;
  bool gatheringDone_ = false;
  std::vector<std::string> localCandidates_;

  std::unordered_map<uint32_t, std::size_t> remoteSsrcs_;  // remote SSRC -> transceiver
  std::unordered_map<uint32_t, std::shared_ptr<RtpSender>> senders_;  // our SSRC -> sender
  std::vector<TrackThread> trackThreads_;

  std::function<void(const IceCandidateInit&)> onCandidate_;
  std::function<void()> onGatheringComplete_;
  std::function<void(PeerState)> onState_;
  std::function<void(std::shared_ptr<RemoteTrack>)> onTrack_;
  std::function<PacketHandler(const std::shared_ptr<RemoteTrack>&)> onTrackPackets_;
};

}  // namespace velmora::rtc
