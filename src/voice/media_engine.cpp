/*
 * Holds what all media peers share and hands it to each new one. Create makes the certificate
 * before any loop, so a failure there leaves no loops behind, then pairs every loop with a ticker.
 * Start picks a pair and passes both on to MediaPeer::Start.
 */
#include "voice/media_engine.h"

#include <thread>

#include "hub/client.h"
#include "voice/media_message.h"
#include "voice/media_peer.h"

namespace velmora::voice {

Result<std::unique_ptr<MediaEngine>> MediaEngine::Create(MediaEngineOptions options) {
  auto certificate = rtc::DtlsCertificate::Generate();
  if (!certificate) return std::unexpected(certificate.error());
  std::vector<std::shared_ptr<rtc::IceLoop>> given = options.givenLoops;
  if (given.empty()) {
    // hardware_concurrency may return 0 when the count is unknown; at least one loop must exist
    // because Start divides by the number of loops.
    const unsigned count = options.loops ? options.loops : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) given.push_back(rtc::IceLoop::Create());
  }
  std::vector<Loop> loops;
  for (auto& loop : given) loops.push_back({loop, std::make_shared<PeerTicker>(loop, options.tick)});
  return std::unique_ptr<MediaEngine>(new MediaEngine(std::move(options), std::move(*certificate), std::move(loops)));
}

std::optional<hub::MediaRoute> MediaEngine::Route(std::string_view message) {
  // The whole message is decoded, so a malformed candidate also yields no route, although only two
  // members are used.
  auto parsed = ParseMediaMessage(message);
  if (!parsed) return std::nullopt;
  return hub::MediaRoute{std::move(parsed->action), std::move(parsed->session)};
}

std::shared_ptr<hub::MediaPeer> MediaEngine::Start(hub::ClientPtr client, std::vector<turn::ICEServer> ice,
                                                   hub::WorkRegistry::Lease work) {
  MediaPeerOptions options;
  // Round robin: with three loops, four successive peers get loops 0, 1, 2 and 0. Relaxed order is
  // enough because only the counter's own value matters.
  const Loop& loop = loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
  options.loop = loop.loop;
  options.ticker = loop.ticker;
  options.certificate = certificate_;
  options.hostAddresses = options_.hostAddresses;
  options.answerDeadline = options_.answerDeadline;
  // The hub calls this under its lock, so the client's fields may be read here.
  std::string userID = client->user.id;
  std::string ip = client->ip;
  return MediaPeer::Start(std::move(options), std::move(client), std::move(userID), std::move(ip), std::move(ice),
                          std::move(work));
}

}  // namespace velmora::voice
