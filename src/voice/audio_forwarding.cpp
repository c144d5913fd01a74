#include "voice/audio_forwarding.h"

#include <vector>

#include "hub/hub.h"

namespace velmora::voice {

void TrackSink::WriteRTP(std::span<const std::uint8_t> packet) { (void)track_->WriteRTP(packet); }

std::size_t ForwardPacket(hub::Hub& hub, const hub::Client& c, const hub::MediaPeer* m,
                          std::span<const std::uint8_t> packet) {
  // Per thread and reused: the loop forwards every speaker's packets one after another.
  thread_local std::vector<std::shared_ptr<hub::AudioSink>> sinks;
  thread_local std::vector<std::shared_ptr<rtc::LocalTrack>> tracks;
  hub.CollectSinks(c, m, sinks);
  tracks.clear();
  std::size_t sent = 0;
  for (const auto& sink : sinks) {
    if (const auto* own = dynamic_cast<const TrackSink*>(sink.get())) {
      tracks.push_back(own->Track());
    } else {
      sink->WriteRTP(packet);
      ++sent;
    }
  }
  sent += rtc::WriteRTPToTracks(tracks, packet);
  // The references go now, not at the next packet: a listener that left must not be kept.
  sinks.clear();
  tracks.clear();
  return sent;
}

}  // namespace velmora::voice
