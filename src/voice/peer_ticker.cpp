#include "voice/peer_ticker.h"

#include "voice/media_peer.h"

namespace velmora::voice {

void PeerTicker::Add(std::weak_ptr<MediaPeer> peer) {
  peers_.push_back(std::move(peer));
  if (timer_.Active()) return;
  timer_ = loop_->StartTimer(interval_, [weak = weak_from_this()] {
    auto self = weak.lock();
    return self && self->tick();
  });
}

bool PeerTicker::tick() {
  // A peer's tick may end it, and an ended peer's teardown may start a new one elsewhere:
  // walk a copy.
  std::vector<std::shared_ptr<MediaPeer>> live;
  live.reserve(peers_.size());
  std::erase_if(peers_, [&live](const std::weak_ptr<MediaPeer>& w) {
    auto p = w.lock();
    if (!p || p->Ended()) return true;
    live.push_back(std::move(p));
    return false;
  });
  for (const auto& p : live) p->tick();
  if (!peers_.empty()) return true;
  timer_ = rtc::IceLoop::Timer();
  return false;
}

}  // namespace velmora::voice
