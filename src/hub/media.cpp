// Voice as the room keeps it: who has a media peer, who listens to whom, and the rule of
// who may hear whom applied to joined clients. The media peers themselves (WebRTC, the
// negotiation, the forwarding of packets) live outside the hub and reach it through these
// short locked operations; none of them calls a peer connection.
#include "hub/hub.h"
#include "hub/voice_range.h"

namespace velmora::hub {

bool Hub::relayAllowedLocked(const Client& src, const Client& dst) const {
  if (&src == &dst) return false;
  if (src.user.muted || src.user.muteLocked) return false;
  if (src.mapID != dst.mapID) return false;
  const config::MapSpec* map = mapLocked(src.mapID);
  return map && inVoiceRange(*map, src.user, dst.user);
}

void Hub::HandleMedia(const ClientPtr& c, std::string_view message) {
  if (!mediaFactory_) return;
  auto route = mediaFactory_->Route(message);
  if (!route) return;
  MutexLock lock(mu);
  if (closed_ || !registeredLocked(*c)) return;
  if (route->action == "start" && !c->media) {
    // Close waits for the peer's task, which gives its lease back after its teardown.
    WorkRegistry::Lease work = BeginWork(WorkKind::mediaPeer);
    if (!work) return;
    c->media = mediaFactory_->Start(c, c->ice, std::move(work));
    return;
  }
  // Anything else speaks to the current peer by its session (a second "start" included).
  if (!c->media || route->session != c->media->Session()) return;
  if (route->action == "stop") {
    c->media->Stop();
    return;
  }
  // A browser that floods its peer loses it (and may start again).
  if (!c->media->Deliver(std::string(message))) c->media->Stop();
}

void Hub::MediaNotice(const ClientPtr& c, const MediaPeer* m, std::string message) {
  MutexLock lock(mu);
  if (!registeredLocked(*c) || c->media.get() != m) return;
  sendLocked(*c, std::move(message));
}

void Hub::MediaEnded(const ClientPtr& c, const MediaPeer* m) {
  MutexLock lock(mu);
  if (c->media.get() == m) c->media.reset();
  // Its connection and tracks are gone: it listens to nobody. Who listens to it stays with
  // the listeners' own peers.
  for (auto& [id, speaker] : clients_) speaker->sinks.erase(c.get());
}

std::vector<ClientPtr> Hub::WantedSpeakers(const Client& listener) {
  std::vector<ClientPtr> wanted;
  MutexLock lock(mu);
  for (const Client* speaker : mapClientsLocked(listener.mapID)) {
    if (!relayAllowedLocked(*speaker, listener)) continue;
    if (auto it = clients_.find(speaker->user.id); it != clients_.end()) wanted.push_back(it->second);
  }
  return wanted;
}

void Hub::Subscribe(const ClientPtr& speaker, const ClientPtr& listener, std::shared_ptr<AudioSink> track) {
  MutexLock lock(mu);
  speaker->sinks[listener.get()] = Sink{listener, std::move(track)};
}

void Hub::Unsubscribe(const ClientPtr& speaker, const Client& listener) {
  MutexLock lock(mu);
  speaker->sinks.erase(&listener);
}

void Hub::CollectSinks(const Client& c, const MediaPeer* m, std::vector<std::shared_ptr<AudioSink>>& out) {
  out.clear();
  MutexLock lock(mu);
  if (!registeredLocked(c) || c.media.get() != m || c.user.muted) return;
  for (const auto& [key, sink] : c.sinks) {
    const ClientPtr listener = sink.listener.lock();
    if (listener && registeredLocked(*listener) && relayAllowedLocked(c, *listener)) out.push_back(sink.track);
  }
}

std::pair<int, bool> Hub::NearbyAudience(const Client& c) {
  MutexLock lock(mu);
  const config::MapSpec* map = mapLocked(c.mapID);
  if (!map) return {0, true};
  const config::ZoneSpec* zone = voiceZone(*map, c.user);
  if (zone && zone->Type == config::kZoneAnnouncement) return {0, true};
  if (c.user.muted) return {0, false};
  int listeners = 0;
  for (const auto& [key, sink] : c.sinks) {
    const ClientPtr listener = sink.listener.lock();
    if (listener && listener->media && listener->media->Connected() && registeredLocked(*listener) &&
        relayAllowedLocked(c, *listener))
      ++listeners;
  }
  return {listeners, false};
}

}  // namespace velmora::hub
