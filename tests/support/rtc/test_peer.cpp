/*
 * Acts as the remote end of a connection. Create wires incoming tracks to readTrack, Answer
 * applies an offer and adds the microphone, and StartSending runs a thread that writes synthetic
 * packets to it. The receive statistics are guarded by mu_, starting and stopping the sender by
 * sendMu_.
 */
#include "support/rtc/test_peer.h"

#include "base/random.h"
#include "rtc/rtp.h"

namespace velmora::rtc {

Result<std::unique_ptr<TestPeer>> TestPeer::Create(Options options) {
  std::unique_ptr<TestPeer> p(new TestPeer(std::move(options)));
  auto pc = PeerConnection::Create(p->options_.config);
  if (!pc) return std::unexpected(pc.error());
  p->pc_ = std::move(*pc);
  TestPeer* self = p.get();
  // The raw pointer stays valid when p is moved to the caller, since only the unique_ptr moves and
  // not the object.
  p->pc_->OnTrack([self](std::shared_ptr<RemoteTrack> t) { self->readTrack(std::move(t)); });
  if (p->options_.sendMicrophone) {
    p->mic_ = LocalTrack::Create("mic", p->options_.streamId);
  }
  return p;
}

TestPeer::~TestPeer() {
  StopSending();
  // Close joins the track readers, which use this object.
  if (pc_) pc_->Close();
}

Result<std::string> TestPeer::Answer(const std::string& offer) {
  if (auto st = pc_->SetRemoteDescription(SdpType::Offer, offer); !st) return std::unexpected(st.error());
  // micSender_ is set by the first successful add, so later offers do not add the track again.
  if (mic_ && !micSender_) {
    // Like a browser that adds its microphone after seeing the offer: it lands on the
    // offer's receive-only m-line.
    auto s = pc_->AddTrack(mic_);
    if (s) micSender_ = *s;
  }
  auto answer = pc_->CreateAnswer();
  if (!answer) return answer;
  if (auto st = pc_->SetLocalDescription(SdpType::Answer, *answer); !st) return std::unexpected(st.error());
  return answer;
}

void TestPeer::StartSending() {
  std::lock_guard lock(sendMu_);
  if (!mic_) return;
  // A running sender is stopped and joined first: assigning to a joinable std::thread terminates
  // the program.
  if (sending_.exchange(false) && sender_.joinable()) sender_.join();
  sending_ = true;
  uint32_t ssrc = 0;
  random::Fill(&ssrc, sizeof ssrc);
  sender_ = std::thread([this, ssrc] {
    SyntheticOpus source(ssrc, options_.packetMs, options_.payloadBytes);
    auto next = std::chrono::steady_clock::now();
    while (sending_.load()) {
      if (mic_->WriteRTP(source.Next())) sent_.fetch_add(1);
      // Stepping from the planned time and not from now keeps late wake-ups from adding up.
      next += std::chrono::milliseconds(options_.packetMs);
      std::this_thread::sleep_until(next);
    }
  });
}

void TestPeer::StopSending() {
  std::lock_guard lock(sendMu_);
  sending_ = false;
  if (sender_.joinable()) sender_.join();
}

void TestPeer::readTrack(std::shared_ptr<RemoteTrack> track) {
  for (;;) {
    auto packet = track->ReadRTP();
    if (!packet) return;
    auto h = ParseRtp(*packet);
    if (!h) continue;
    {
      std::lock_guard lock(mu_);
      StreamStats& s = received_[track->StreamId()];
      s.trackId = track->Id();
      if (s.packets > 0 && s.lastSsrc == h->ssrc) {
        if (SequenceNewer(h->sequence, s.lastSequence)) {
          // The 16-bit cast handles wraparound: after 65534, sequence 1 gives 2 missing (65535 and
          // 0).
          s.missing += static_cast<uint16_t>(h->sequence - s.lastSequence - 1);
          if (static_cast<int32_t>(h->timestamp - s.lastTimestamp) < 0) ++s.timestampRegressions;
        } else {
          ++s.outOfOrder;
        }
      }
      // A late packet must not move the reference back, or the next one in order would count as a
      // gap.
      if (s.packets == 0 || s.lastSsrc != h->ssrc || SequenceNewer(h->sequence, s.lastSequence)) {
        s.lastSequence = h->sequence;
        s.lastTimestamp = h->timestamp;
      }
      s.lastSsrc = h->ssrc;
      s.ssrcs.insert(h->ssrc);
      ++s.packets;
      s.bytes += h->payloadSize;
    }
    cv_.notify_all();
  }
}

std::map<std::string, TestPeer::StreamStats> TestPeer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool TestPeer::WaitFor(const std::function<bool(const std::map<std::string, StreamStats>&)>& pred,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, so it must not call Received(), which takes the same non-recursive
  // mutex.
  return cv_.wait_for(lock, timeout, [&] { return pred(received_); });
}

}  // namespace velmora::rtc
