#pragma once
// The 300 ms tick of every media peer on one ICE loop, taken in one wake-up. The loop's
// cost of a wake-up grows with the number of sockets it watches, so a timer per peer
// (hundreds of peers, several wake-ups each second) cost the server more with nobody
// speaking than the forwarding of their voices; one shared timer costs one wake-up per
// tick for all of them. Loop thread only, except construction.
#include <chrono>
#include <memory>
#include <vector>

#include "rtc/ice_loop.h"

namespace velmora::voice {

class MediaPeer;

class PeerTicker : public std::enable_shared_from_this<PeerTicker> {
 public:
  PeerTicker(std::shared_ptr<rtc::IceLoop> loop, std::chrono::milliseconds interval)
      : loop_(std::move(loop)), interval_(interval) {}

  // Ticks the peer from the next tick on, until it has ended or gone.
  void Add(std::weak_ptr<MediaPeer> peer);

 private:
  bool tick();

  const std::shared_ptr<rtc::IceLoop> loop_;
  const std::chrono::milliseconds interval_;
  std::vector<std::weak_ptr<MediaPeer>> peers_;
  rtc::IceLoop::Timer timer_;  // runs only while there are peers
};

}  // namespace velmora::voice
