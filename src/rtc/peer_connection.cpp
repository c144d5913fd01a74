/*
 * Runs one audio WebRTC connection: it builds and applies SDP, gathers ICE candidates, runs DTLS
 * over the selected pair and, once keys are exported, carries SRTP media and RTCP reports. Calls
 * from outside reach the connection's state through Call on the loop, which the ICE callbacks and
 * timers share. A description must be created before it is set locally, and a remote description
 * must be in place before remote candidates are accepted. Inbound datagrams go from onIceData to
 * DTLS, handleRtp or handleRtcp. Close stops the timers, senders and tracks, then deals with the
 * track threads.
 */
#include "rtc/peer_connection.h"

#include <fmt/format.h>
#include <nice/interfaces.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "base/ascii.h"
#include "base/random.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace velmora::rtc {
namespace {

constexpr char kProto[] = "UDP/TLS/RTP/SAVPF";
constexpr std::size_t kMaxQueuedDtls = 64;
// Bounds the list that addCandidates writes into SDP. Candidates past the limit are still reported
// to the OnLocalCandidate handler.
constexpr std::size_t kMaxLocalCandidates = 64;
constexpr std::size_t kMaxTransceivers = 1024;
constexpr auto kRtcpInterval = std::chrono::milliseconds(1000);
constexpr auto kDtlsTick = std::chrono::milliseconds(50);

template <class T>
T randomValue() {
  T v;
  random::Fill(&v, sizeof v);
  return v;
}

// Keeps the low six bits of each random byte. The alphabet has exactly 64 characters, so they are
// all equally likely and the index cannot overrun: a byte of 200 gives 200 & 63 = 8, the letter I.
std::string randomToken(std::size_t n) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes(n);
  random::Fill(bytes.data(), n);
  std::string out(n, 'A');
  for (std::size_t i = 0; i < n; ++i) out[i] = alphabet[bytes[i] & 63];
  return out;
}

// Where to gather host candidates: an empty list lets libnice take every interface but
// loopback, which it leaves out on purpose.
Result<std::vector<std::string>> localAddresses(const PeerConfig& c) {
  if (c.hostCandidates && !c.loopbackCandidates && c.hostAddresses.empty()) {
    return std::vector<std::string>{};
  }
  std::vector<std::string> out;
  if (c.hostCandidates && !c.hostAddresses.empty()) {
    out = c.hostAddresses;
  } else if (c.hostCandidates) {
    // Reached when loopback is wanted too and no host addresses are configured. Adding loopback
    // makes the list non-empty, which ends libnice's own choice of interfaces, so the ordinary
    // addresses have to be listed here as well.
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    for (GList* i = ips; i; i = i->next) {
      std::string ip(static_cast<const char*>(i->data));
      // Link-local IPv6 needs a scope and is useless to browsers.
      if (ip.rfind("fe80", 0) == 0 || ip.rfind("FE80", 0) == 0) continue;
      out.push_back(std::move(ip));
    }
    // The list and its strings both belong to the caller, so g_free is applied to each element.
    g_list_free_full(ips, g_free);
  }
  if (c.loopbackCandidates) {
    out.push_back("127.0.0.1");
    out.push_back("::1");
  }
  // An empty list must not leave here by this path: the agent would read it as "take every
  // interface", the opposite of a configuration that turned host and loopback candidates off.
  if (out.empty()) return Fail("no local address to gather candidates on");
  return out;
}

// Flattens servers with several URLs into one entry per URL. A URL that cannot be parsed fails the
// whole call, and with it init().
Result<std::vector<IceServerEntry>> iceServers(const std::vector<turn::ICEServer>& servers) {
  std::vector<IceServerEntry> out;
  for (const auto& s : servers) {
    for (const auto& url : s.URLs) {
      // TLS transports to STUN/TURN servers are not available in libnice; a list that
      // also carries them (as TURN providers hand out) is used without them.
      const std::string scheme = ascii::ToLower(url.substr(0, url.find(':')));
      if (scheme == "stuns" || scheme == "turns") continue;
      auto e = ParseIceUrl(url);
      if (!e) return std::unexpected(e.error());
      // STUN entries carry no credentials. They are filled in before the duplicate check so that
      // complete entries are compared.
      if (e->kind != IceServerEntry::Kind::Stun) {
        e->username = s.Username;
        e->password = s.Credential;
      }
      if (std::find(out.begin(), out.end(), *e) == out.end()) out.push_back(std::move(*e));
    }
  }
  return out;
}

}  // namespace

std::string_view PeerStateName(PeerState s) {
  switch (s) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  return "closed";
}

PeerConnection::PeerConnection(PeerConfig config) : config_(std::move(config)) {}

Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(PeerConfig config) {
  const AudioCodec& codec = config.codec;
  // 96 to 127 is the RTP range for dynamically assigned payload types. The clock rate must not be
  // zero because report timestamps and receive statistics are computed from it.
  if (codec.payloadType < 96 || codec.payloadType > 127 || codec.clockRate == 0 ||
      codec.channels == 0 || codec.name.empty()) {
    return Fail("invalid codec");
  }
  // Construction and init() are separate steps because init() calls weak_from_this(), which needs
  // a shared_ptr that already owns the object.
  std::shared_ptr<PeerConnection> pc(new PeerConnection(std::move(config)));
  pc->loop_ = pc->config_.loop ? pc->config_.loop : IceLoop::Shared();
  pc->cert_ = pc->config_.certificate;
  if (!pc->cert_) {
    auto cert = DtlsCertificate::Generate();
    if (!cert) return std::unexpected(cert.error());
    pc->cert_ = *cert;
  }
  auto st = pc->loop_->Call([&] { return pc->init(); });
  if (!st) {
    // init() may have stopped halfway, with ice_ or transport_ still null; closeOnLoop checks for
    // both.
    pc->Close();
    return std::unexpected(st.error());
  }
  return pc;
}

Status PeerConnection::init() {
  auto addresses = localAddresses(config_);
  if (!addresses) return std::unexpected(addresses.error());
  auto servers = iceServers(config_.iceServers);
  if (!servers) return std::unexpected(servers.error());
  IceAgentConfig cfg;
  // Starts out in the controlling role, which suits an offerer. SetRemoteDescription switches it
  // off if the first description turns out to be a remote offer.
  cfg.controlling = true;
  cfg.localAddresses = std::move(*addresses);
  cfg.servers = std::move(*servers);
  cfg.relayOnly = config_.relayOnly;

  // The agent is held by this object, so callbacks with a strong pointer would form a cycle and
  // the destructor would never run. Each callback locks the weak pointer and gives up if the
  // connection is gone.
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  IceAgentCallbacks cb;
  cb.onCandidate = [weak](std::string line) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    if (self->localCandidates_.size() < kMaxLocalCandidates) self->localCandidates_.push_back(line);
    IceCandidateInit c;
    c.candidate = std::move(line);
    // With all media bundled on one transport, a candidate is reported against the first m-line
    // whatever the number of transceivers.
    c.sdpMLineIndex = 0;
    if (!self->transceivers_.empty()) c.sdpMid = self->transceivers_[0].mid;
    c.usernameFragment = self->ice_->LocalUfrag();
    self->emit([c = std::move(c)](PeerConnection& pc) {
      if (pc.onCandidate_) pc.onCandidate_(c);
    });
  };
  cb.onGatheringDone = [weak] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->gatheringDone_ = true;
    self->emit([](PeerConnection& pc) {
      if (pc.onGatheringComplete_) pc.onGatheringComplete_();
    });
  };
  cb.onState = [weak](IceState s) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    if (s == IceState::Failed) {
      self->fail("ICE failed");
    } else {
      self->updateState();
    }
  };
  cb.onSelectedPair = [weak] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    // A DTLS server can have answered an early ClientHello before a pair was selected; sendDtls
    // kept those datagrams, and they go out first, in order.
    while (!self->dtlsOut_.empty()) {
      self->ice_->Send(self->dtlsOut_.front());
      self->dtlsOut_.pop_front();
    }
    // This is where a DTLS client starts if startDtls() found no selected pair. The state check
    // keeps a later change of pair from starting the handshake again.
    if (self->dtls_ && self->dtls_->GetState() == DtlsTransport::State::New) {
      self->dtls_->Start();
      self->afterDtls();
    }
  };
  cb.onData = [weak](std::span<const uint8_t> d) {
    if (auto self = weak.lock()) self->onIceData(d);
  };
  auto ice = IceAgent::Create(loop_, std::move(cfg), std::move(cb));
  if (!ice) return std::unexpected(ice.error());
  ice_ = std::move(*ice);
  transport_ = std::make_shared<MediaTransport>(ice_);
  cname_ = randomToken(16);
  localSsrc_ = newSsrc();
  // Clears the top two bits, leaving a value below 2^62, which also fits a signed 64-bit integer
  // in peers that parse the SDP session id that way.
  sessionId_ = randomValue<uint64_t>() & 0x3fffffffffffffffULL;
  return Ok();
}

PeerConnection::~PeerConnection() { Close(); }

void PeerConnection::emit(std::function<void(PeerConnection&)> fn) {
  // Handlers run after the current operation, so they may call back into the connection.
  loop_->Post([weak = weak_from_this(), fn = std::move(fn)] {
    // The check is repeated when the task runs, since Close may have come between posting and
    // running. Events still queued at that point are dropped.
    auto self = weak.lock();
    if (self && !self->closed_) fn(*self);
  });
}

// Derives the public state from the flags instead of tracking transitions. The order sets the
// priority: a failure outranks a ready transport, and a ready transport outranks a mere remote
// description.
void PeerConnection::updateState() {
  if (closed_) return;
  PeerState s = PeerState::New;
  if (failed_) {
    s = PeerState::Failed;
  } else if (transport_ && transport_->Ready()) {
    s = PeerState::Connected;
  } else if (remote_) {
    s = PeerState::Connecting;
  }
  // exchange returns the previous value, so repeated calls with an unchanged result do not notify
  // the handler twice.
  if (state_.exchange(s) == s) return;
  emit([s](PeerConnection& pc) {
    if (pc.onState_) pc.onState_(s);
  });
}

// The first reason is kept, and later failures are ignored. failed_ must be set before
// updateState(), which reads it.
void PeerConnection::fail(std::string reason) {
  if (failed_ || closed_) return;
  failed_ = true;
  failure_ = std::move(reason);
  dtlsTimer_.Stop();
  connectTimer_.Stop();
  updateState();
}

std::string PeerConnection::FailureReason() {
  return loop_->Call([&] { return failure_; });
}

std::optional<SrtpProfile> PeerConnection::NegotiatedProfile() {
  return loop_->Call([&]() -> std::optional<SrtpProfile> {
    if (!transport_ || !transport_->Srtp()) return std::nullopt;
    return transport_->Srtp()->Profile();
  });
}

void PeerConnection::OnLocalCandidate(std::function<void(const IceCandidateInit&)> fn) {
  loop_->Call([&] { onCandidate_ = std::move(fn); });
}
void PeerConnection::OnGatheringComplete(std::function<void()> fn) {
  loop_->Call([&] { onGatheringComplete_ = std::move(fn); });
}
void PeerConnection::OnConnectionStateChange(std::function<void(PeerState)> fn) {
  loop_->Call([&] { onState_ = std::move(fn); });
}
void PeerConnection::OnTrack(std::function<void(std::shared_ptr<RemoteTrack>)> fn) {
  loop_->Call([&] { onTrack_ = std::move(fn); });
}
void PeerConnection::OnTrackPackets(std::function<PacketHandler(const std::shared_ptr<RemoteTrack>&)> fn) {
  loop_->Call([&] { onTrackPackets_ = std::move(fn); });
}

// The counter alone is not enough, because mids from a remote offer are the peer's choice. If the
// peer already uses "0", the first round is rejected and "1" is returned.
std::string PeerConnection::newMid() {
  for (;;) {
    std::string mid = std::to_string(nextMid_++);
    if (std::none_of(transceivers_.begin(), transceivers_.end(),
                     [&](const Transceiver& t) { return t.mid == mid; })) {
      return mid;
    }
  }
}

// Draws until the value is non-zero and differs from the receiver-report SSRC, our senders and the
// known remote sources. The sender and remote maps are keyed by SSRC, so a repeat would mix up two
// streams.
uint32_t PeerConnection::newSsrc() {
  for (;;) {
    const uint32_t s = randomValue<uint32_t>();
    if (s != 0 && s != localSsrc_ && !senders_.contains(s) && !remoteSsrcs_.contains(s)) return s;
  }
}

Status PeerConnection::AddReceiveOnlyTransceiver() {
  return loop_->Call([&]() -> Status {
    if (closed_) return Fail("peer connection is closed");
    if (transceivers_.size() >= kMaxTransceivers) return Fail("too many transceivers");
    Transceiver t;
    t.direction = Direction::RecvOnly;
    // The mid stays empty until CreateOffer assigns one.
    transceivers_.push_back(std::move(t));
    return Ok();
  });
}

Result<std::shared_ptr<RtpSender>> PeerConnection::AddTrack(std::shared_ptr<LocalTrack> track) {
  return loop_->Call([&]() -> Result<std::shared_ptr<RtpSender>> {
    if (closed_) return Fail("peer connection is closed");
    if (!track) return Fail("no track");
    // Reuse, in order of preference: an m-line the remote offered us for sending, an
    // m-line whose inactivity has been negotiated, a rejected m-line (with a new mid).
    Transceiver* slot = nullptr;
    for (auto& t : transceivers_) {
      // A transceiver that still has a sender is taken, and a stopped one cannot be revived under
      // its old mid, so both are left out of this pass.
      if (t.sender || t.stopped) continue;
      // offered is the direction as the remote wrote it, so Receives(offered) means the peer is
      // willing to take media from us. everSent limits this reuse to m-lines that have not carried
      // one of our tracks.
      if (t.fromRemote && !t.everSent && Receives(t.offered)) {
        slot = &t;
        break;
      }
      // Both must be inactive: direction is what we want, current is what was last agreed. After
      // RemoveTrack the wish changes at once, but the m-line becomes free when the next
      // negotiation confirms it.
      if (!t.fromRemote && t.direction == Direction::Inactive && t.current == Direction::Inactive) {
        slot = &t;
        break;
      }
    }
    if (!slot) {
      for (auto& t : transceivers_) {
        if (t.stopped && !t.fromRemote && !t.sender) {
          // Resetting the whole element clears stopped and the old negotiation results while the
          // m-line keeps its index, which SDP requires to stay fixed.
          t = Transceiver{};
          t.mid = newMid();
          slot = &t;
          break;
        }
      }
    }
    if (!slot) {
      if (transceivers_.size() >= kMaxTransceivers) return Fail("too many transceivers");
      transceivers_.emplace_back();
      slot = &transceivers_.back();
    }
    const uint32_t ssrc = newSsrc();
    std::shared_ptr<RtpSender> sender(
        new RtpSender(ssrc, track, config_.codec.clockRate, config_.codec.payloadType, transport_));
    // Binding comes before the slot and senders_ are filled in, so a refused track leaves no
    // sender registered.
    if (!track->bind(sender)) return Fail("track is already being sent");
    slot->sender = sender;
    slot->everSent = true;
    // On an m-line the peer created we keep the wish to receive. CreateAnswer later narrows it to
    // what the offer allows. On our own m-line the track is sent one way.
    slot->direction = slot->fromRemote ? Direction::SendRecv : Direction::SendOnly;
    senders_[ssrc] = sender;
    return sender;
  });
}

// Ends sending but keeps the transceiver, since an m-line cannot disappear from the SDP. SendRecv
// becomes RecvOnly and SendOnly becomes Inactive; the peer learns of it with the next description.
Status PeerConnection::RemoveTrack(const std::shared_ptr<RtpSender>& sender) {
  return loop_->Call([&]() -> Status {
    if (closed_) return Fail("peer connection is closed");
    for (auto& t : transceivers_) {
      // Without the null test, a null argument would match the first transceiver that has no
      // sender.
      if (!sender || t.sender != sender) continue;
      sender->end();
      // Srtp() is null until the DTLS handshake has finished, and a track may be removed before
      // that.
      if (auto* srtp = transport_->Srtp()) srtp->RemoveOutboundStream(sender->Ssrc());
      senders_.erase(sender->Ssrc());
      t.sender.reset();
      t.direction = MakeDirection(false, Receives(t.direction));
      return Ok();
    }
    return Fail("sender does not belong to this peer connection");
  });
}

MediaSection PeerConnection::mediaSection(const Transceiver& t, Direction dir,
                                          const std::string& setup) const {
  MediaSection m;
  m.kind = "audio";
  m.proto = kProto;
  m.formats = {std::to_string(config_.codec.payloadType)};
  m.mid = t.mid;
  m.rtcpMux = true;
  m.rtpmaps.push_back({config_.codec.payloadType, config_.codec.name, config_.codec.clockRate,
                       config_.codec.channels});
  if (!config_.codec.fmtp.empty()) m.fmtps.emplace_back(config_.codec.payloadType, config_.codec.fmtp);
  // A rejected m-line is written with port 0 and no transport, but it still needs its format and
  // mid to hold its place in the list.
  if (t.stopped) {
    m.port = 0;
    m.direction = Direction::Inactive;
    return m;
  }
  m.transport.iceUfrag = ice_->LocalUfrag();
  m.transport.icePwd = ice_->LocalPassword();
  m.transport.iceOptions = {"trickle"};
  m.transport.fingerprint = cert_->Sha256();
  m.transport.setup = setup;
  m.direction = dir;
  if (Sends(dir) && t.sender) {
    const auto& track = t.sender->Track();
    m.msidStream = track->StreamId();
    m.msidTrack = track->Id();
    const uint32_t ssrc = t.sender->Ssrc();
    // The track is named both by the section's msid and by SSRC attributes. Peers that look only
    // at the SSRC lines read "stream track" from there, as applyRemoteMedia does in the other
    // direction.
    m.ssrcs.push_back({ssrc, "cname", cname_});
    m.ssrcs.push_back({ssrc, "msid", track->StreamId() + " " + track->Id()});
  }
  return m;
}

SessionDescription PeerConnection::sessionSkeleton() {
  SessionDescription sd;
  sd.sessionId = sessionId_;
  // Goes up for each description built, including those that are never set, so two created
  // descriptions do not share a version.
  sd.sessionVersion = ++sessionVersion_;
  sd.msidSemantic = " WMS *";
  return sd;
}

void PeerConnection::addCandidates(SessionDescription& sd) const {
  for (auto& m : sd.media) {
    // Skips rejected sections because they describe no transport; this matches the choice
    // checkTransport makes when reading the peer's SDP.
    if (m.Rejected()) continue;
    m.candidates = localCandidates_;
    m.endOfCandidates = gatheringDone_;
    break;  // bundled: the first m-line carries the transport
  }
}

// Builds a section per transceiver, in index order, and keeps both the structure and its text.
// SetLocalDescription compares against that text, so a second call replaces the description that
// can be set.
Result<std::string> PeerConnection::CreateOffer() {
  return loop_->Call([&]() -> Result<std::string> {
    if (closed_) return Fail("peer connection is closed");
    if (signaling_ == Signaling::HaveRemoteOffer) return Fail("cannot offer while a remote offer is pending");
    if (transceivers_.empty()) return Fail("nothing to offer");
    SessionDescription sd = sessionSkeleton();
    std::vector<std::string> bundle = {"BUNDLE"};
    for (auto& t : transceivers_) {
      if (t.mid.empty()) t.mid = newMid();
      sd.media.push_back(mediaSection(t, t.direction, "actpass"));
      // Stopped sections stay in the SDP to preserve the numbering, but are not part of the bundle
      // group.
      if (!t.stopped) bundle.push_back(t.mid);
    }
    if (bundle.size() > 1) sd.groups.push_back(std::move(bundle));
    addCandidates(sd);
    createdText_ = BuildSdp(sd);
    created_ = std::move(sd);
    createdIsOffer_ = true;
    return createdText_;
  });
}

Result<std::string> PeerConnection::CreateAnswer() {
  return loop_->Call([&]() -> Result<std::string> {
    if (closed_) return Fail("peer connection is closed");
    if (signaling_ != Signaling::HaveRemoteOffer || !remote_) return Fail("no remote offer to answer");
    SessionDescription sd = sessionSkeleton();
    // On a first offer the role was fixed in SetRemoteDescription, before the answer is made. It
    // must be repeated in later answers, as a running DTLS association cannot swap sides.
    const std::string setup = dtls_ && dtls_->GetRole() == DtlsTransport::Role::Server ? "passive" : "active";
    std::vector<std::string> bundle = {"BUNDLE"};
    for (std::size_t i = 0; i < transceivers_.size(); ++i) {
      const Transceiver& t = transceivers_[i];
      const MediaSection& offered = remote_->media[i];
      const Direction od = offered.EffectiveDirection();
      // We send if there is a sender and the offer receives, and receive if we want to and the
      // offer sends. With a sender, a SendRecv transceiver and an offer of recvonly, this yields
      // (true, false), so the answer says sendonly.
      const Direction dir = MakeDirection(t.sender != nullptr && Receives(od),
                                          Receives(t.direction) && Sends(od));
      sd.media.push_back(mediaSection(t, dir, setup));
      if (!t.stopped) bundle.push_back(t.mid);
    }
    if (bundle.size() > 1) sd.groups.push_back(std::move(bundle));
    addCandidates(sd);
    createdText_ = BuildSdp(sd);
    created_ = std::move(sd);
    createdIsOffer_ = false;
    return createdText_;
  });
}

Status PeerConnection::SetLocalDescription(SdpType type, const std::string& sdp) {
  return loop_->Call([&]() -> Status {
    if (closed_) return Fail("peer connection is closed");
    // An empty string stands for the last created description. Edited SDP is refused, because the
    // transceivers and created_ would no longer agree with what the peer is told.
    if (!created_ || (!sdp.empty() && sdp != createdText_)) {
      return Fail("only the last created description can be set");
    }
    const bool isOffer = createdIsOffer_;
    if (type == SdpType::Offer) {
      if (!isOffer || signaling_ == Signaling::HaveRemoteOffer) return Fail("not an offer in this state");
      // The first description to be set fixes who makes offers for the life of the connection;
      // SetRemoteDescription then refuses offers from the peer if we are the offerer.
      if (!roleDecided_) {
        roleDecided_ = true;
        offerer_ = true;
      }
      signaling_ = Signaling::HaveLocalOffer;
    } else {
      if (signaling_ != Signaling::HaveRemoteOffer || isOffer) return Fail("not an answer in this state");
      for (std::size_t i = 0; i < transceivers_.size(); ++i) {
        auto& t = transceivers_[i];
        // An answer completes the negotiation, so the directions written in it become the agreed
        // ones. For an offer, current has to wait for the remote answer.
        t.current = t.stopped ? Direction::Inactive : created_->media[i].EffectiveDirection();
      }
      // Must follow the loop above, as it reads the current directions.
      markNegotiatedSenders();
      signaling_ = Signaling::Stable;
    }
    local_ = std::move(created_);
    created_.reset();
    createdText_.clear();
    // Gathering waits for the first local description and is not repeated on renegotiation, which
    // keeps the same ICE session.
    if (!gatheringStarted_) {
      gatheringStarted_ = true;
      ice_->Gather();
    }
    return Ok();
  });
}

// Checks the transport without changing anything and returns it with its index, so the caller can
// reject a description before touching ICE or DTLS.
Status PeerConnection::checkTransport(const SessionDescription& sd, bool isOffer,
                                      TransportAttributes& out, std::size_t& index) const {
  // The transport of a bundle is described by its first accepted m-line.
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < sd.media.size(); ++i) {
    if (!sd.media[i].Rejected()) {
      first = i;
      break;
    }
  }
  if (!first) return Fail("no media section is accepted");
  index = *first;
  out = sd.EffectiveTransport(index);
  if (out.iceUfrag.empty() || out.icePwd.empty()) return Fail("ICE credentials missing");
  if (out.fingerprint.empty()) return Fail("DTLS fingerprint missing");
  // An offer may leave the DTLS role open with actpass. An answer has to settle it, so there only
  // active or passive will do.
  if (isOffer) {
    if (out.setup != "actpass" && out.setup != "active" && out.setup != "passive") {
      return Fail("invalid DTLS setup in offer");
    }
  } else if (out.setup != "active" && out.setup != "passive") {
    return Fail("invalid DTLS setup in answer");
  }
  // An empty remoteUfrag_ means no remote transport has been applied yet. From then on the
  // credentials and the fingerprint must stay the same.
  if (!remoteUfrag_.empty() && (out.iceUfrag != remoteUfrag_ || out.icePwd != remotePwd_)) {
    return Fail("ICE restarts are not supported");
  }
  if (!remoteFingerprint_.empty() && !(out.fingerprint == remoteFingerprint_)) {
    return Fail("the DTLS fingerprint changed");
  }
  return Ok();
}

Status PeerConnection::checkMedia(const SessionDescription& sd) const {
  for (const auto& m : sd.media) {
    if (m.Rejected()) continue;
    if (m.kind != "audio") return Fail("only audio is supported");
    if (m.proto.find("SAVP") == std::string::npos) return Fail("media section is not SRTP");
    if (!m.rtcpMux) return Fail("rtcp-mux is required");
    // The codec is looked up by our own payload type number. With 111 configured, a section that
    // offers the same codec only as 96 is refused, since handleRtp accepts the configured number
    // alone.
    const RtpMap* r = m.FindRtpMap(config_.codec.payloadType);
    if (!r || !ascii::EqualFold(r->encoding, config_.codec.name) ||
        r->clockRate != config_.codec.clockRate) {
      return Fail(fmt::format("media section {} lacks the codec", m.mid));
    }
  }
  return Ok();
}

Status PeerConnection::applyTransport(const SessionDescription& sd, const TransportAttributes& t,
                                      std::size_t index, DtlsTransport::Role role) {
  if (dtls_ && dtls_->GetRole() != role) return Fail("the DTLS role changed");
  // Runs for the first remote description; in later ones checkTransport has already found the same
  // values.
  if (remoteUfrag_.empty()) {
    if (auto st = ice_->SetRemoteCredentials(t.iceUfrag, t.icePwd); !st) return st;
    remoteUfrag_ = t.iceUfrag;
    remotePwd_ = t.icePwd;
    remoteFingerprint_ = t.fingerprint;
  }
  if (!dtls_) {
    // Needs the fingerprint stored just above, against which the peer's certificate is to be
    // checked.
    auto d = DtlsTransport::Create(cert_, role, remoteFingerprint_,
                                   [this](std::span<const uint8_t> p) { sendDtls(p); });
    if (!d) return std::unexpected(d.error());
    dtls_ = std::move(*d);
    startDtls();
  }
  const MediaSection& m = sd.media[index];
  // The parsed candidates come without their "candidate:" prefix, so it is put back. A candidate
  // that ICE cannot use is skipped and does not fail the description.
  for (const auto& c : m.candidates) (void)ice_->AddRemoteCandidate("candidate:" + c);
  if (m.endOfCandidates) ice_->RemoteGatheringDone();
  return Ok();
}

// Releases what belongs to a remote source: the handler, the track, the SSRC entry and its SRTP
// stream. Clearing remoteSsrc lets the m-line take a new source later. Calling it on a transceiver
// without a source does nothing.
void PeerConnection::endRemote(Transceiver& t) {
  t.packets = nullptr;
  if (t.remoteTrack) {
    t.remoteTrack->End();
    t.remoteTrack.reset();
  }
  if (t.remoteSsrc) {
    remoteSsrcs_.erase(*t.remoteSsrc);
    if (auto* srtp = transport_->Srtp()) srtp->RemoveInboundStream(*t.remoteSsrc);
    t.remoteSsrc.reset();
  }
}

// Brings each transceiver in line with the peer's description. It records the SSRC and the names
// only; the RemoteTrack itself is created by handleRtp when the first packet arrives.
void PeerConnection::applyRemoteMedia(const SessionDescription& sd) {
  for (std::size_t i = 0; i < transceivers_.size() && i < sd.media.size(); ++i) {
    Transceiver& t = transceivers_[i];
    const MediaSection& m = sd.media[i];
    const bool remoteSends = !m.Rejected() && !t.stopped && Sends(m.EffectiveDirection()) &&
                             Receives(t.direction);
    if (!remoteSends) {
      endRemote(t);
      continue;
    }
    const auto ssrc = m.PrimarySsrc();
    // A changed SSRC is a new source. Ending the old one here lets the next step register the new
    // SSRC and the next packet create a fresh track.
    if (ssrc && t.remoteSsrc && *ssrc != *t.remoteSsrc) endRemote(t);
    if (ssrc && !t.remoteSsrc) {
      // An SSRC signalled on two m-lines belongs to the first.
      if (remoteSsrcs_.contains(*ssrc)) continue;
      t.remoteSsrc = *ssrc;
      remoteSsrcs_[*ssrc] = i;
    }
    std::string stream = m.msidStream, track = m.msidTrack;
    // Falls back to the SSRC-level msid when the section has none. "s1 t1" gives stream "s1" and
    // track "t1"; without a space the whole value is the stream and the track name stays as it
    // was.
    if (stream.empty() && ssrc) {
      const std::string msid = m.SsrcAttribute(*ssrc, "msid");
      const auto sp = msid.find(' ');
      stream = msid.substr(0, sp);
      if (sp != std::string::npos) track = msid.substr(sp + 1);
    }
    t.remoteStream = stream;
    t.remoteTrackId = track;
  }
}

Status PeerConnection::SetRemoteDescription(SdpType type, const std::string& sdp) {
  return loop_->Call([&]() -> Status {
    if (closed_) return Fail("peer connection is closed");
    auto parsed = ParseSdp(sdp);
    if (!parsed) return std::unexpected(parsed.error());
    SessionDescription& sd = *parsed;
    // Answers and later offers are matched to transceivers by index and mid, so a section without
    // a mid could not be checked.
    for (const auto& m : sd.media) {
      if (m.mid.empty()) return Fail("media section without mid");
    }
    if (auto st = checkMedia(sd); !st) return st;
    TransportAttributes transport;
    std::size_t transportIndex = 0;

    if (type == SdpType::Answer) {
      if (signaling_ != Signaling::HaveLocalOffer || !local_) return Fail("no local offer to answer");
      if (sd.media.size() != local_->media.size()) return Fail("answer has a different number of media sections");
      for (std::size_t i = 0; i < sd.media.size(); ++i) {
        if (sd.media[i].mid != local_->media[i].mid) return Fail("answer changes a mid");
      }
      if (auto st = checkTransport(sd, false, transport, transportIndex); !st) return st;
      // setup names the peer's side: active means it sends the ClientHello, so we are the server.
      // Otherwise we are the client.
      const auto role = transport.setup == "active" ? DtlsTransport::Role::Server : DtlsTransport::Role::Client;
      if (auto st = applyTransport(sd, transport, transportIndex, role); !st) return st;
      for (std::size_t i = 0; i < transceivers_.size(); ++i) {
        auto& t = transceivers_[i];
        const MediaSection& m = sd.media[i];
        if (m.Rejected()) {
          // A section rejected by the peer is dead. Only AddTrack can reuse its place, under a new
          // mid.
          t.stopped = true;
          t.current = Direction::Inactive;
          continue;
        }
        const Direction ad = m.EffectiveDirection();
        // Each half needs consent from both sides. If we offered SendRecv and the answer is
        // recvonly, the result is (true, false), so current becomes SendOnly.
        t.current = MakeDirection(Sends(t.direction) && Receives(ad), Receives(t.direction) && Sends(ad));
      }
      applyRemoteMedia(sd);
      markNegotiatedSenders();
      remote_ = std::move(sd);
      signaling_ = Signaling::Stable;
    } else {
      if (signaling_ == Signaling::HaveLocalOffer) return Fail("cannot take an offer while our offer is pending");
      if (roleDecided_ && offerer_) {
        // Renegotiation from the other side is not needed by this stack.
        return Fail("this peer connection makes the offers");
      }
      // An offer may append sections but not drop or reorder them, because transceivers and
      // m-lines share their index.
      if (sd.media.size() < transceivers_.size()) return Fail("offer removes media sections");
      if (sd.media.size() > kMaxTransceivers) return Fail("too many media sections");
      for (std::size_t i = 0; i < transceivers_.size(); ++i) {
        if (sd.media[i].mid != transceivers_[i].mid) return Fail("offer changes a mid");
      }
      if (auto st = checkTransport(sd, true, transport, transportIndex); !st) return st;
      if (!roleDecided_) {
        roleDecided_ = true;
        offerer_ = false;
        ice_->SetControlling(false);
      }
      // An actpass offer makes us the client, which CreateAnswer then announces as "active".
      const auto role = transport.setup == "active" ? DtlsTransport::Role::Server : DtlsTransport::Role::Client;
      if (auto st = applyTransport(sd, transport, transportIndex, role); !st) return st;
      for (std::size_t i = 0; i < sd.media.size(); ++i) {
        // Sections beyond our list become new transceivers, which want to receive until AddTrack
        // gives them a sender.
        if (i >= transceivers_.size()) {
          Transceiver t;
          t.mid = sd.media[i].mid;
          t.fromRemote = true;
          t.direction = Direction::RecvOnly;
          transceivers_.push_back(std::move(t));
        }
        auto& t = transceivers_[i];
        // Updated on each offer, since AddTrack consults it when looking for an m-line the peer
        // will receive on.
        t.offered = sd.media[i].EffectiveDirection();
        if (sd.media[i].Rejected()) t.stopped = true;
      }
      applyRemoteMedia(sd);
      remote_ = std::move(sd);
      signaling_ = Signaling::HaveRemoteOffer;
    }
    startConnectTimer();
    updateState();
    return Ok();
  });
}

Status PeerConnection::AddRemoteCandidate(const IceCandidateInit& c) {
  return loop_->Call([&]() -> Status {
    if (closed_) return Fail("peer connection is closed");
    if (!remote_) return Fail("no remote description");
    if (!c.sdpMid && !c.sdpMLineIndex) return Fail("candidate needs sdpMid or sdpMLineIndex");
    // sdpMid takes precedence over the index. Either one is used for validation only: the bundle
    // has a single transport, so the candidate goes to the same agent whichever section it names.
    if (c.sdpMid) {
      if (std::none_of(remote_->media.begin(), remote_->media.end(),
                       [&](const MediaSection& m) { return m.mid == *c.sdpMid; })) {
        return Fail("candidate names an unknown mid");
      }
    } else if (*c.sdpMLineIndex >= remote_->media.size()) {
      return Fail("candidate names an unknown m-line");
    }
    if (c.usernameFragment && !c.usernameFragment->empty() && *c.usernameFragment != remoteUfrag_) {
      return Fail("candidate belongs to another ICE session");
    }
    // An empty candidate is the WebRTC signal that the peer has no more to send.
    if (c.candidate.empty()) {
      ice_->RemoteGatheringDone();
      return Ok();
    }
    return ice_->AddRemoteCandidate(c.candidate);
  });
}

std::string PeerConnection::LocalDescription() {
  return loop_->Call([&]() -> std::string {
    if (!local_) return {};
    // Works on a copy and refreshes the candidates, so the text includes those gathered since the
    // description was set. It can therefore differ from what CreateOffer or CreateAnswer returned.
    SessionDescription sd = *local_;
    addCandidates(sd);
    return BuildSdp(sd);
  });
}

bool PeerConnection::HasRemoteDescription() {
  return loop_->Call([&] { return remote_.has_value(); });
}

void PeerConnection::startConnectTimer() {
  // A renegotiation on a connected transport must not start a new deadline, and one that comes
  // during the handshake must not extend the running one.
  if (connectTimer_.Active() || transport_->Ready() || failed_) return;
  connectTimer_ = loop_->StartTimer(config_.connectTimeout, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && !self->closed_ && !self->transport_->Ready()) self->fail("connection timed out");
    // Returning false makes the timer fire once; the report timer returns true to go on.
    return false;
  });
}

void PeerConnection::startDtls() {
  // A server can start at once, as it only waits for the ClientHello. A client speaks first, so it
  // waits for a selected pair and is otherwise started by onSelectedPair.
  if (dtls_->GetRole() == DtlsTransport::Role::Server) {
    dtls_->Start();
    // A ClientHello may have arrived before we knew our role.
    while (!dtlsIn_.empty() && dtls_) {
      auto d = std::move(dtlsIn_.front());
      dtlsIn_.pop_front();
      dtls_->HandleDatagram(d);
    }
  } else if (ice_->HasSelectedPair()) {
    dtls_->Start();
  }
  dtlsIn_.clear();
  afterDtls();
}

void PeerConnection::sendDtls(std::span<const uint8_t> d) {
  // Until ICE has selected a pair, a send would fail and cost a retransmission timeout.
  if (ice_->HasSelectedPair()) {
    ice_->Send(d);
  } else if (dtlsOut_.size() < kMaxQueuedDtls) {
    dtlsOut_.emplace_back(d.begin(), d.end());
  }
}

// Acts on whatever state the handshake has reached. It has to be called after each step that may
// move DTLS on: starting it, feeding it a datagram or handling a timeout.
void PeerConnection::afterDtls() {
  if (!dtls_ || closed_) return;
  switch (dtls_->GetState()) {
    case DtlsTransport::State::Connected: {
      dtlsTimer_.Stop();
      // DTLS records can still arrive once connected, which leads here again. The keys are
      // installed once and the report timer is started once.
      if (transport_->Ready() || failed_) return;
      auto keys = dtls_->ExportSrtpKeys();
      if (!keys) return fail(keys.error().message);
      auto srtp = SrtpSession::Create(keys->profile, keys->local, keys->remote);
      if (!srtp) return fail(srtp.error().message);
      // From here on Ready() is true and other threads may send, so the session has to be complete
      // before it is handed over.
      transport_->SetSrtp(std::move(*srtp));
      connectTimer_.Stop();
      rtcpTimer_ = loop_->StartTimer(kRtcpInterval, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->closed_) return false;
        self->sendReports();
        return true;
      });
      updateState();
      return;
    }
    case DtlsTransport::State::Failed:
      return fail(dtls_->FailureReason());
    case DtlsTransport::State::Closed:
      // The peer said goodbye (close_notify): media cannot flow any more.
      return fail("closed by the peer");
    case DtlsTransport::State::Handshaking:
      if (!dtlsTimer_.Active()) {
        dtlsTimer_ = loop_->StartTimer(kDtlsTick, [weak = weak_from_this()] {
          auto self = weak.lock();
          if (!self || self->closed_ || !self->dtls_) return false;
          // Polls the retransmission deadline instead of arming an exact timer. With 50 ms ticks,
          // a timeout due 120 ms after the start is handled on the third tick, at 150 ms.
          auto wait = self->dtls_->NextTimeout();
          if (wait && wait->count() == 0) self->dtls_->HandleTimeout();
          const bool more = self->dtls_->GetState() == DtlsTransport::State::Handshaking;
          if (!more) self->dtlsTimer_ = IceLoop::Timer();
          self->afterDtls();
          return more;
        });
      }
      return;
    case DtlsTransport::State::New:
      return;
  }
}

void PeerConnection::onIceData(std::span<const uint8_t> d) {
  if (closed_) return;
  switch (ClassifyPacket(d)) {
    case PacketKind::Dtls:
      // Before DTLS is started, datagrams are held for startDtls(), up to 16. Anything beyond that
      // is dropped and left to the peer's retransmission.
      if (!dtls_ || dtls_->GetState() == DtlsTransport::State::New) {
        if (dtlsIn_.size() < 16) dtlsIn_.emplace_back(d.begin(), d.end());
        return;
      }
      dtls_->HandleDatagram(d);
      afterDtls();
      return;
    case PacketKind::Rtp:
    case PacketKind::Rtcp: {
      // The size test protects the fixed buffer below, which has room for the largest packet plus
      // the SRTP overhead.
      if (!transport_->Ready() || d.size() > kMaxRtpPacketSize + kSrtpMaxOverhead) return;
      alignas(8) uint8_t buf[kMaxRtpPacketSize + kSrtpMaxOverhead];
      // SRTP is removed in place while the incoming span is read-only, hence the copy.
      std::memcpy(buf, d.data(), d.size());
      if (ClassifyPacket(d) == PacketKind::Rtp) {
        handleRtp(buf, d.size());
      } else {
        handleRtcp(buf, d.size());
      }
      return;
    }
    case PacketKind::Other:
      return;
  }
}

// Unprotects, parses and delivers one packet. Those that fail authentication, do not parse or
// carry another payload type are dropped without an error, and before they can create a track or
// claim an m-line.
void PeerConnection::handleRtp(uint8_t* buf, std::size_t len) {
  auto n = transport_->Srtp()->UnprotectRtp(buf, len);
  if (!n) return;
  const std::span<const uint8_t> packet(buf, *n);
  auto h = ParseRtp(packet);
  if (!h || h->payloadType != config_.codec.payloadType) return;
  std::size_t index;
  if (auto it = remoteSsrcs_.find(h->ssrc); it != remoteSsrcs_.end()) {
    index = it->second;
  } else {
    // A source the peer did not signal goes to the first receiving m-line still waiting
    // for one.
    auto t = std::find_if(transceivers_.begin(), transceivers_.end(), [](const Transceiver& t) {
      // current must be set and receiving, so an unsignalled source is accepted only after the
      // negotiation is complete. Once assigned, the SSRC is looked up directly, and the m-line is
      // no longer free for another.
      return !t.stopped && !t.remoteSsrc && t.current && Receives(*t.current);
    });
    if (t == transceivers_.end()) return;
    index = static_cast<std::size_t>(t - transceivers_.begin());
    t->remoteSsrc = h->ssrc;
    remoteSsrcs_[h->ssrc] = index;
  }
  Transceiver& t = transceivers_[index];
  if (!t.remoteTrack) {
    t.remoteTrack = std::make_shared<RemoteTrack>(t.remoteTrackId, t.remoteStream, t.mid, index,
                                                  h->ssrc, h->payloadType);
    // The packet handler takes precedence over OnTrack, so with both set no thread is started.
    // With neither, packets are queued on the track by Push below.
    if (onTrackPackets_) {
      t.packets = onTrackPackets_(t.remoteTrack);
      // Read by callback or not at all: packets never queue up on a track nobody reads.
      if (!t.packets) t.packets = [](std::span<const uint8_t>) {};
    } else if (onTrack_) {
      // Collects threads whose handler has returned, so that the list does not grow with each new
      // track. done is set as the thread's last step, so join waits only briefly here.
      std::erase_if(trackThreads_, [](TrackThread& th) {
        if (!th.done->load()) return false;
        th.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      // The thread works on copies of the handler and the track, so it needs nothing from the
      // connection and is unaffected when the handler is replaced or cleared.
      trackThreads_.push_back({std::thread([fn = onTrack_, track = t.remoteTrack, done] {
                                 fn(track);
                                 done->store(true);
                               }),
                               done});
    }
  }
  const auto now = ReceiveStatistics::Clock::now();
  t.remoteTrack->Statistics().Packet(h->sequence, h->timestamp, config_.codec.clockRate, now);
  if (t.packets) {
    // The span points into the buffer on onIceData's stack, so a handler that wants to keep the
    // data must copy it. Push is given its own copy for the same reason.
    t.packets(packet);
  } else {
    t.remoteTrack->Push(std::vector<uint8_t>(packet.begin(), packet.end()));
  }
}

// Sender reports are recorded in the statistics of the matching track, for use in our next report
// blocks. The whole decrypted packet is then passed to each of our senders that it reports on.
void PeerConnection::handleRtcp(uint8_t* buf, std::size_t len) {
  auto n = transport_->Srtp()->UnprotectRtcp(buf, len);
  if (!n) return;
  const std::span<const uint8_t> packet(buf, *n);
  auto parsed = ParseRtcp(packet);
  if (!parsed) return;
  const auto now = ReceiveStatistics::Clock::now();
  for (const auto& p : *parsed) {
    if (p.type != kRtcpSenderReport) continue;
    if (auto it = remoteSsrcs_.find(p.senderSsrc); it != remoteSsrcs_.end()) {
      auto& t = transceivers_[it->second];
      if (t.remoteTrack) t.remoteTrack->Statistics().SenderReport(p.sender.ntpTimestamp, now);
    }
  }
  for (uint32_t ssrc : ReportedSources(*parsed)) {
    if (auto it = senders_.find(ssrc); it != senders_.end()) {
      it->second->deliverRtcp(std::vector<uint8_t>(packet.begin(), packet.end()));
    }
  }
}

// Sends one compound packet per active sender, and puts the reception blocks into the first. If no
// sender has started, the blocks go out in a receiver report instead. With nothing sent or
// received, it sends nothing.
void PeerConnection::sendReports() {
  if (!transport_->Ready()) return;
  const auto now = ReceiveStatistics::Clock::now();
  std::vector<ReportBlock> blocks;
  for (auto& t : transceivers_) {
    // The RTCP header counts report blocks in five bits, so 31 is the most one packet can hold.
    if (blocks.size() >= 31) break;
    if (t.remoteTrack && t.remoteTrack->Statistics().Started()) {
      blocks.push_back(t.remoteTrack->Statistics().Report(t.remoteTrack->Ssrc(), now));
    }
  }
  std::vector<uint8_t> buf;
  auto send = [&] {
    const std::size_t len = buf.size();
    // Protection appends its trailer in place, so the buffer is grown first while len keeps the
    // plain length. Clearing it afterwards readies it for the next sender's packet.
    buf.resize(len + kSrtpMaxOverhead);
    (void)transport_->SendRtcp(buf.data(), len, buf.size());
    buf.clear();
  };
  bool sentBlocks = false;
  const uint64_t ntp = NtpNow();
  for (const auto& [ssrc, sender] : senders_) {
    const auto c = sender->Stats();
    if (!c.started) continue;
    SenderInfo info;
    info.ntpTimestamp = ntp;
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - c.lastSent);
    // Moves the last RTP timestamp on to the moment given by the NTP time. At 48000 Hz, 20 ms
    // after the last packet is 20000 * 48000 / 1000000 = 960 ticks. The unsigned addition wraps at
    // 2^32, as RTP timestamps do.
    info.rtpTimestamp = c.lastTimestamp + static_cast<uint32_t>(since.count() * c.clockRate / 1'000'000);
    info.packetCount = c.packets;
    info.octetCount = c.octets;
    AppendSenderReport(buf, ssrc, info, sentBlocks ? std::span<const ReportBlock>() : blocks);
    sentBlocks = true;
    const SdesChunk chunk{ssrc, cname_};
    AppendSourceDescription(buf, {&chunk, 1});
    send();
  }
  if (!sentBlocks && !blocks.empty()) {
    AppendReceiverReport(buf, localSsrc_, blocks);
    const SdesChunk chunk{localSsrc_, cname_};
    AppendSourceDescription(buf, {&chunk, 1});
    send();
  }
}

// Runs on the loop and takes effect once. closed_ is set first, so timers, ICE callbacks and
// posted handlers that come later find it and return.
void PeerConnection::closeOnLoop(std::vector<TrackThread>& threads) {
  if (closed_) return;
  closed_ = true;
  dtlsTimer_.Stop();
  rtcpTimer_.Stop();
  connectTimer_.Stop();
  if (dtls_) dtls_->Close();  // close_notify, while ICE can still carry it
  if (transport_) transport_->Shutdown();
  for (auto& t : transceivers_) {
    if (t.sender) t.sender->end();
    if (t.remoteTrack) t.remoteTrack->End();
    t.packets = nullptr;
  }
  senders_.clear();
  if (ice_) ice_->Close();
  const bool changed = state_.exchange(PeerState::Closed) != PeerState::Closed;
  // The handler is moved out and called last, when the rest is already shut down. emit() would not
  // do here, because it drops events once closed_ is set.
  auto onState = std::move(onState_);
  onCandidate_ = nullptr;
  onGatheringComplete_ = nullptr;
  onTrack_ = nullptr;
  onTrackPackets_ = nullptr;
  // Hands the threads to Close, which joins them off the loop. A track handler may be waiting in a
  // Call of its own, and joining here would then block for ever.
  threads = std::move(trackThreads_);
  if (changed && onState) onState(PeerState::Closed);
}

void PeerConnection::markNegotiatedSenders() {
  for (const auto& t : transceivers_) {
    // current is empty on a new m-line, so a track added after the last negotiation counts as not
    // negotiated until an answer agrees to send it.
    if (t.sender) t.sender->setNegotiated(t.current && Sends(*t.current));
  }
}

void PeerConnection::Close() {
  std::vector<TrackThread> threads;
  if (loop_) loop_->Call([&] { closeOnLoop(threads); });
  for (auto& th : threads) {
    // A thread cannot join itself, which would happen if a track handler closed the connection. On
    // the loop thread, joining could wait for a handler that itself needs the loop. In both cases
    // the thread is left to finish alone.
    if (th.thread.get_id() == std::this_thread::get_id() || (loop_ && loop_->InLoopThread())) {
      th.thread.detach();
    } else {
      th.thread.join();
    }
  }
}

}  // namespace velmora::rtc
