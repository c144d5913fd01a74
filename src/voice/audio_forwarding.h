#pragma once
// The hot path of voice: one speaker's packet, as it arrives on the ICE loop, copied to
// every listener that may hear it at this moment. The room is asked per packet (so that
// muting or walking away silences at once); the copies are sealed and leave in one batch.
// Nothing here allocates once the thread's buffers have grown to the largest audience.
#include <cstdint>
#include <memory>
#include <span>

#include "hub/client.h"
#include "hub/media_port.h"
#include "rtc/local_track.h"

namespace velmora::voice {

// A listener's track for one speaker, as the room keeps it among the speaker's sinks.
class TrackSink final : public hub::AudioSink {
 public:
  explicit TrackSink(std::shared_ptr<rtc::LocalTrack> track) : track_(std::move(track)) {}
  void WriteRTP(std::span<const std::uint8_t> packet) override;
  const std::shared_ptr<rtc::LocalTrack>& Track() const { return track_; }

 private:
  std::shared_ptr<rtc::LocalTrack> track_;
};

// Sends one packet of speaker `c`, arriving on its media peer `m`, to the listeners that
// may hear it now; returns how many copies left.
std::size_t ForwardPacket(hub::Hub& hub, const hub::Client& c, const hub::MediaPeer* m,
                          std::span<const std::uint8_t> packet);

}  // namespace velmora::voice
