#pragma once
// The seam between the room and voice. Voice (the media peers, their WebRTC connections
// and the forwarding of audio) lives outside the hub and implements these; the hub keeps
// who has a media peer and who listens to whom, under its lock, and decides who may hear
// whom.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hub/work_registry.h"
#include "turn/ice_server.h"

namespace velmora::hub {

struct Client;

// One outgoing track in a listener's media connection, carrying one speaker.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Sends one RTP packet as this track's own; never blocks, errors are ignored.
  virtual void WriteRTP(std::span<const std::uint8_t> packet) = 0;
};

// A browser's media connection as the room sees it.
class MediaPeer {
 public:
  virtual ~MediaPeer() = default;
  virtual const std::string& Session() const = 0;
  // True while the connection is up (set by the WebRTC stack's own threads).
  virtual bool Connected() const = 0;
  // A browser message for the peer's task, handed over without waiting; false when the
  // peer's queue is full.
  virtual bool Deliver(std::string message) = 0;
  // Ends the peer; any thread, any number of times.
  virtual void Stop() = 0;
};

// What voice makes of a browser's "sfu" message before the hub routes it.
struct MediaRoute {
  std::string action;
  std::string session;
};

class MediaFactory {
 public:
  virtual ~MediaFactory() = default;
  // nullopt when the message does not decode (it is then ignored).
  virtual std::optional<MediaRoute> Route(std::string_view message) = 0;
  // Creates a media peer for the client and starts its task; called with the hub lock held,
  // so it must neither block nor take that lock. The peer holds `work` until it has
  // finished its teardown (the room's Close waits for it). nullptr when no peer can be made.
  virtual std::shared_ptr<MediaPeer> Start(std::shared_ptr<Client> client, std::vector<turn::ICEServer> ice,
                                           WorkRegistry::Lease work) = 0;
};

}  // namespace velmora::hub
