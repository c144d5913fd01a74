/*
 * Runs one participant's voice connection as a state machine on a single ICE loop. Deliver and
 * Stop touch only atomics and post to that loop, where run and handle do the work. Events lead to
 * pass, which keeps at most one offer outstanding and brings the subscriptions up to date before
 * making the next. Audio takes a separate path, from the handler built by forwarder straight to
 * ForwardPacket. Every failure leads to end, which closes the connection, tells the hub and drops
 * the peer's reference to itself.
 */
#include "voice/media_peer.h"

#include <algorithm>

#include "base/random.h"
#include "hub/hub.h"
#include "rtc/rtp.h"
#include "voice/audio_forwarding.h"

namespace velmora::voice {

std::shared_ptr<MediaPeer> MediaPeer::Start(MediaPeerOptions options, hub::ClientPtr client, std::string userID,
                                            std::string ip, std::vector<turn::ICEServer> ice,
                                            hub::WorkRegistry::Lease work) {
  std::shared_ptr<MediaPeer> peer(
      new MediaPeer(std::move(options), std::move(client), std::move(userID), std::move(ip), std::move(ice)));
  // The peer owns itself until end, so it lives on even if the caller drops the returned pointer.
  // Both members are set before the post because the loop may start run on another thread at once.
  peer->self_ = peer;
  peer->work_ = std::move(work);
  peer->options_.loop->Post([peer] { peer->run(); });
  return peer;
}

MediaPeer::MediaPeer(MediaPeerOptions options, hub::ClientPtr client, std::string userID, std::string ip,
                     std::vector<turn::ICEServer> ice)
    : options_(std::move(options)),
      hub_(*client->hub),
      client_(std::move(client)),
      userID_(std::move(userID)),
      ip_(std::move(ip)),
      ice_(std::move(ice)),
      id_(random::Base32Id()) {}

bool MediaPeer::Deliver(std::string message) {
  // The slot is reserved before posting, so racing callers cannot exceed the limit: the call that
  // finds kInputCapacity - 1 queued is accepted, and one that finds kInputCapacity gives its slot
  // back and returns false.
  if (queued_.fetch_add(1, std::memory_order_relaxed) >= kInputCapacity) {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  options_.loop->Post([self = shared_from_this(), message = std::move(message)] {
    self->queued_.fetch_sub(1, std::memory_order_relaxed);
    self->handle(message);
  });
  return true;
}

void MediaPeer::Stop() {
  // Only the first call posts. end sets the same flag, so a Stop that comes after it does nothing.
  if (stopping_.exchange(true)) return;
  options_.loop->Post([self = shared_from_this()] { self->end(); });
}

void MediaPeer::run() {
  if (ended_) return;
  if (!open()) {
    end();
    return;
  }
  // The ticker gets only a weak reference, so it does not keep an ended peer alive.
  options_.ticker->Add(weak_from_this());
  pass();
}

// On false the caller runs end, which copes with pc_ still being null.
bool MediaPeer::open() {
  rtc::PeerConfig config;
  config.loop = options_.loop;
  config.certificate = options_.certificate;
  config.hostAddresses = options_.hostAddresses;
  // Loopback candidates only help a browser on this machine, and would offer every other
  // browser addresses that lead nowhere.
  config.loopbackCandidates = ip_ == "127.0.0.1" || ip_ == "::1";
  for (const auto& server : ice_) {
    if (!server.URLs.empty()) config.iceServers.push_back(server);
  }
  auto pc = rtc::PeerConnection::Create(std::move(config));
  if (!pc) return false;
  pc_ = std::move(*pc);
  // The connection drops its handlers when it closes (in end, before this peer can go), so
  // they may hold it by plain pointer.
  pc_->OnLocalCandidate([this](const rtc::IceCandidateInit& candidate) {
    // An empty candidate string marks the end of gathering and is not passed on to the browser.
    if (candidate.candidate.empty()) return;
    notice({.action = "candidate", .candidate = candidate});
  });
  pc_->OnConnectionStateChange([this](rtc::PeerState state) {
    connected_.store(state == rtc::PeerState::Connected, std::memory_order_relaxed);
    // Closing from inside the connection's own handler is not allowed: stop posts.
    if (state == rtc::PeerState::Failed) Stop();
  });
  pc_->OnTrackPackets([this](const std::shared_ptr<rtc::RemoteTrack>& track) { return forwarder(track); });
  // Added before pass can add any outgoing track, so this transceiver takes index 0, the one
  // forwarder accepts.
  return pc_->AddReceiveOnlyTransceiver().has_value();
}

rtc::PeerConnection::PacketHandler MediaPeer::forwarder(const std::shared_ptr<rtc::RemoteTrack>& track) {
  // Only the microphone slot carries the speaker's voice; anything else stays unread.
  if (track->TransceiverIndex() != 0) return {};
  // The timing state lives inside the handler, so it lasts from packet to packet and belongs to
  // this track alone; changing it is why the lambda is mutable.
  return [this, timing = PacketTiming()](std::span<const std::uint8_t> packet) mutable {
    auto header = rtc::ParseRtp(packet);
    if (!header) return;
    timing.observe(RequestedMS(), header->sequence, header->timestamp, header->payloadSize, SteadyClock::now(),
                   userID_);
    ForwardPacket(hub_, *client_, this, packet);
  };
}

// The top of the negotiation loop, passed after every event.
void MediaPeer::pass() {
  if (ended_) return;
  const auto now = SteadyClock::now();
  // While an offer is unanswered, nothing is renegotiated; changes wait for the pass after the
  // answer. With a deadline of 20000 ms, a pass at exactly 20 seconds still waits and a later one
  // ends the peer.
  if (pending_) {
    if (now - *pending_ > options_.answerDeadline) end();
    return;
  }
  bool changed = false;
  if (!updateSubscriptions(changed)) {
    end();
    return;
  }
  if (!changed && !needsOffer_) return;
  if (!sendOffer()) {
    end();
    return;
  }
  needsOffer_ = false;
}

// Makes the subscriptions match the speakers the hub wants heard: first drops the surplus, then
// adds the missing. False means the connection refused a step; the work may then be half done, and
// pass ends the peer.
bool MediaPeer::updateSubscriptions(bool& changed) {
  const std::vector<hub::ClientPtr> wanted = hub_.WantedSpeakers(*client_);
  auto isWanted = [&wanted](const hub::Client* c) {
    return std::any_of(wanted.begin(), wanted.end(), [c](const hub::ClientPtr& w) { return w.get() == c; });
  };
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    if (isWanted(it->first)) {
      ++it;
      continue;
    }
    hub_.Unsubscribe(it->second.speaker, *client_);
    if (!pc_->RemoveTrack(it->second.sender)) return false;
    // erase returns the next element, so this branch must not advance the iterator again.
    it = subscriptions_.erase(it);
    changed = true;
  }
  for (const auto& speaker : wanted) {
    if (subscriptions_.contains(speaker.get())) continue;
    // The browser knows each voice by its stream id, the speaker's user id (fixed at join).
    const std::string& id = speaker->user.id;
    auto track = rtc::LocalTrack::Create(id, id);
    auto sender = pc_->AddTrack(track);
    if (!sender) return false;
    // The key is a bare address used for lookup; the speaker is stored beside it because
    // Unsubscribe needs it once the hub no longer lists that client.
    subscriptions_.emplace(speaker.get(), Subscription{speaker, track, *sender});
    // Subscribing comes last, so a failed AddTrack leaves no sink registered with the hub.
    hub_.Subscribe(speaker, client_, std::make_shared<TrackSink>(track));
    changed = true;
  }
  return true;
}

bool MediaPeer::sendOffer() {
  auto offer = pc_->CreateOffer();
  if (!offer) return false;
  if (!pc_->SetLocalDescription(rtc::SdpType::Offer, *offer)) return false;
  // Remembered so that the answer puts into force the profile the browser was shown, even if
  // quality_ has moved on by then.
  offered_ = quality_.profile();
  notice({.action = "offer", .sdp = std::move(*offer), .quality = offered_});
  // Marks the offer as outstanding and starts its deadline.
  pending_ = SteadyClock::now();
  return true;
}

void MediaPeer::handle(const std::string& raw) {
  if (ended_) return;
  auto message = ParseMediaMessage(raw);
  if (!message) return;
  if (message->action == "answer") {
    // A late or duplicate answer has no offer to match and must not reach the connection.
    if (!pending_) return pass();
    if (!pc_->SetRemoteDescription(rtc::SdpType::Answer, message->sdp)) return end();
    requestedMS_.store(offered_.packetMs, std::memory_order_relaxed);
    // Candidates that arrived before the first answer can be added now that a remote description
    // exists. A rejected one is ignored and does not end the peer.
    for (const auto& candidate : candidates_) (void)pc_->AddRemoteCandidate(candidate);
    candidates_.clear();
    // Must be cleared before the pass below, which can then offer at once whatever changed during
    // the wait.
    pending_.reset();
  } else if (message->action == "candidate" && message->candidate) {
    if (pc_->HasRemoteDescription()) {
      (void)pc_->AddRemoteCandidate(*message->candidate);
    } else if (candidates_.size() < kEarlyCandidates) {
      candidates_.push_back(std::move(*message->candidate));
    }
  }
  pass();
}

void MediaPeer::tick() {
  const auto [listeners, podium] = hub_.NearbyAudience(*client_);
  // The flag is only set here, never cleared, so a change that comes while an offer is pending
  // survives until the next offer goes out.
  if (quality_.update(listeners, podium, SteadyClock::now())) needsOffer_ = true;
  pass();
}

void MediaPeer::notice(MediaMessage message) {
  // Callers fill in only what their action needs; the session is stamped here for all of them.
  message.session = id_;
  hub_.MediaNotice(client_, this, EncodeMediaMessage(message));
}

void MediaPeer::end() {
  if (ended_) return;
  // Set before Close, so a nested or repeated call returns at once and work still queued on the
  // loop finds the peer ended.
  ended_ = true;
  stopping_.store(true);
  if (pc_) pc_->Close();
  notice({.action = "closed"});
  hub_.MediaEnded(client_, this);
  subscriptions_.clear();
  work_.reset();
  // The last reference may go with the event that called this.
  self_.reset();
}

}  // namespace velmora::voice
