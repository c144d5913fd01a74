#pragma once
// What the room uses to make media peers: a few ICE loop threads shared by every peer (one
// per core, since each runs the forwarding of the speakers whose peers it holds) and one
// DTLS certificate made at start, so that a peer costs no key generation.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hub/media_port.h"
#include "rtc/dtls_certificate.h"
#include "rtc/ice_loop.h"
#include "voice/peer_ticker.h"

namespace velmora::voice {

struct MediaEngineOptions {
  // ICE loop threads; 0 means one per core.
  unsigned loops = 0;
  // Loops to use instead of new ones (tests that must hold a loop still).
  std::vector<std::shared_ptr<rtc::IceLoop>> givenLoops;
  // Host addresses the peers gather on (empty: every interface).
  std::vector<std::string> hostAddresses;
  std::chrono::milliseconds tick{300};
  std::chrono::milliseconds answerDeadline{20000};
};

class MediaEngine final : public hub::MediaFactory {
 public:
  static Result<std::unique_ptr<MediaEngine>> Create(MediaEngineOptions options = {});

  std::optional<hub::MediaRoute> Route(std::string_view message) override;
  std::shared_ptr<hub::MediaPeer> Start(std::shared_ptr<hub::Client> client, std::vector<turn::ICEServer> ice,
                                        hub::WorkRegistry::Lease work) override;

 private:
  struct Loop {
    std::shared_ptr<rtc::IceLoop> loop;
    std::shared_ptr<PeerTicker> ticker;
  };
  MediaEngine(MediaEngineOptions options, std::shared_ptr<const rtc::DtlsCertificate> certificate,
              std::vector<Loop> loops)
      : options_(std::move(options)), certificate_(std::move(certificate)), loops_(std::move(loops)) {}

  const MediaEngineOptions options_;
  const std::shared_ptr<const rtc::DtlsCertificate> certificate_;
  const std::vector<Loop> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace velmora::voice
