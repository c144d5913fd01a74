// Movement: moves checked against bounds and walls, zones, spawn points, the JSON move
// throttle for legacy browsers and the 10 Hz binary motion frames for batch browsers.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/json_writer.h"
#include "config/geometry.h"
#include "hub/hub.h"
#include "hub/voice_range.h"
#include "hub/wire.h"

namespace velmora::hub {
namespace {

// Ticks that flushes go on after the last move. At 100 ms a tick, 12 ticks span more than the
// ten-tick cycle of full passes in flushMotionLocked, so each batch receiver gets a full pass
// after movement stops.
constexpr int kMotionTailTicks = 12;
constexpr std::size_t kNearPeers = 32;

std::string voiceZoneID(const config::MapSpec* map, const User& u) {
  if (!map) return {};
  const config::ZoneSpec* z = voiceZone(*map, u);
  return z ? z->ID : std::string();
}

}  // namespace

// The first matching zone in map order wins where zones overlap. Spawn and wall zones are passed
// over, so standing in one of them alone gives an empty id.
std::string Hub::detectZone(const config::MapSpec* spec, double x, double y) {
  if (!spec) return {};
  for (const auto& z : spec->Zones) {
    if (z.Type == config::kZoneSpawn || z.Type == config::kZoneWall) continue;
    if (z.Contains({x, y})) return z.ID;
  }
  return {};
}

// Tries the spawn zones first, then the map's spawn point, then a ring around that point. The
// caller holds mu, and the result is not reserved: two calls with no client placed in between can
// return the same point.
std::pair<double, double> Hub::pickSpawnLocked(const config::MapSpec* spec, std::string_view mapID) {
  const std::vector<Client*>& here = mapClientsLocked(mapID);
  const auto n = static_cast<std::int64_t>(here.size());
  auto freeAt = [&](double x, double y, double distance) {
    return std::none_of(here.begin(), here.end(),
                        [&](const Client* c) { return std::hypot(c->user.x - x, c->user.y - y) < distance; });
  };
  double width = 1200, height = 800;
  config::Point spawn{600, 400};
  if (spec) {
    std::vector<const config::ZoneSpec*> spawns;
    for (const auto& z : spec->Zones)
      if (z.Type == config::kZoneSpawn) spawns.push_back(&z);
    if (!spawns.empty()) {
      const auto count = static_cast<std::int64_t>(spawns.size());
      for (std::int64_t offset = 0; offset < count; ++offset) {
        // Starting at the headcount spreads arrivals: with 3 zones and 4 clients here, zone 1 is
        // tried first, then 2, then 0.
        const config::ZoneSpec& zone = *spawns[static_cast<std::size_t>((n + offset) % count)];
        config::Point c = zone.Interior();
        for (int i = 0; i < 32; ++i) {
          double angle = static_cast<double>(n + i) * 2.399963;
          // Candidates spiral outward from the interior point: i = 0 is the point itself, i = 4 is
          // 36 away and i = 31 about 100.
          double radius = 18 * std::sqrt(static_cast<double>(i));
          config::Point p{c.X + radius * std::cos(angle), c.Y + radius * std::sin(angle)};
          if (zone.Contains(p) && freeAt(p.X, p.Y, 32)) return {p.X, p.Y};
        }
      }
      // Every candidate was taken or outside its zone, so the newcomer may overlap someone here
      // rather than land outside a spawn zone.
      config::Point c = spawns[static_cast<std::size_t>(n % count)]->Interior();
      return {c.X, c.Y};
    }
    width = spec->Width;
    height = spec->Height;
    spawn = spec->Spawn;
  }
  // Keeps 20 units from both edges: size 1200 and want 1190 give 1180. A map under 40 units gives
  // 20.
  auto baseCoord = [](double size, double want) { return (size - 20 < 20 || want < 20) ? 20.0 : std::min(want, size - 20); };
  double bx = baseCoord(width, spawn.X), by = baseCoord(height, spawn.Y);
  if (config::Blocked(spec, {bx, by}, {bx, by})) {
    bx = spawn.X;
    by = spawn.Y;
  }
  if (freeAt(bx, by, 18)) return {bx, by};
  const auto k = static_cast<std::int64_t>(clients_.size());
  double angle = static_cast<double>(k) * std::numbers::pi / 4;
  // Eight clients share a ring before it widens: k = 8 gives radius 36, k = 9 gives 72. Here k
  // counts the clients of all maps, not just this one.
  double radius = 36.0 * static_cast<double>((k - 1) / 8 + 1);
  auto ringCoord = [](double base, double offset, double size) {
    double hi = size - 20 < 20 ? 20 : size - 20;
    return std::clamp(base + offset, 20.0, std::max(20.0, hi));
  };
  double x = ringCoord(bx, radius * std::cos(angle), width);
  double y = ringCoord(by, radius * std::sin(angle), height);
  if (config::Blocked(spec, {x, y}, {x, y})) return {bx, by};
  return {std::round(x), std::round(y)};
}

// Sets the baseline that flushMotionLocked measures its deltas from, so it must match the position
// this receiver was really sent.
void Hub::rememberPosition(Client& receiver, const Client& peer) {
  if (&receiver == &peer || !receiver.batch) return;
  receiver.seen.set(peer.motionIndex, MotionBase{peer.version, wire::ToWireUnits(peer.user.x), wire::ToWireUnits(peer.user.y)});
}

void Hub::handleMove(const ClientPtr& c, std::string_view message) {
  if (auto m = wire::ParseMove(message)) applyMove(c, m->muted, m->x, m->y);
}

void Hub::handleBinaryMove(const ClientPtr& c, std::string_view frame) {
  auto m = wire::ParseBinaryMove(frame);
  if (!m) return;
  if (m->absolute) {
    // The base is what the browser sent, even if applyMove clamps or refuses it, because later
    // deltas are relative to that value.
    c->inputBase = MotionBase{0, m->x, m->y};
    applyMove(c, m->muted, m->x / 16.0, m->y / 16.0);
  } else if (c->inputBase) {
    // Deltas count from the last absolute frame and do not add up: after absolute 1600 (100.0), a
    // delta of 8 gives 100.5 and a following 16 gives 101.0. A delta before any absolute frame is
    // ignored.
    double x = (static_cast<std::int64_t>(c->inputBase->x) + m->x) / 16.0;
    double y = (static_cast<std::int64_t>(c->inputBase->y) + m->y) / 16.0;
    applyMove(c, m->muted, x, y);
  }
}

void Hub::applyMove(const ClientPtr& c, bool muted, double x, double y) {
  // std::clamp would let a NaN through, and it would then be stored as the position.
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  bool immediate = false;
  bool anyLegacy = false;
  {
    MutexLock lock(mu);
    if (!registeredLocked(*c)) return;
    User& u = c->user;
    if (u.muteLocked) muted = true;
    const config::MapSpec* map = mapLocked(c->mapID);
    double width = map ? map->Width : 1200, height = map ? map->Height : 800;
    x = std::clamp(x, 0.0, std::max(0.0, width));
    y = std::clamp(y, 0.0, std::max(0.0, height));
    if (map && map->Blocked({u.x, u.y}, {x, y})) {
      // A blocked move keeps the old position but does not return, so a mute change in the same
      // message still takes effect.
      sendLocked(*c, wire::MoveCorrection(u, muted));
      x = u.x;
      y = u.y;
    }
    std::string zone = detectZone(map, x, y);
    bool zoneChanged = zone != u.zone;
    // The voice zone can change while the detectZone id stays the same, so it is compared
    // separately, using a copy placed at the new position.
    if (!zoneChanged && map) {
      User after = u;
      after.x = x;
      after.y = y;
      zoneChanged = voiceZoneID(map, u) != voiceZoneID(map, after);
    }
    bool muteChanged = muted != u.muted;
    // Must be read before setMutedLocked changes the state it compares with.
    bool unmuted = u.muted && !muted;
    u.x = x;
    u.y = y;
    u.zone = zone;
    setMutedLocked(*c, muted);
    // The stamp comes before enforceSpeakersLocked, which sorts by it and refuses the newest
    // speakers first.
    if (unmuted) c->voiceOrder = ++voiceOrder_;
    // Passing the client allows a shortcut for a muted mover that relies on the limits having held
    // before. A mute change passes null to force the full check.
    enforceSpeakersLocked(c->mapID, muteChanged ? nullptr : c.get());
    ++c->version;
    motionDirty_ = true;
    immediate = zoneChanged || muteChanged;
    anyLegacy = legacy_ >= 1;
  }
  // Sent after mu is released, because broadcastMove takes it again. Zone and mute changes go to
  // everyone on the map at once; plain moves go to legacy browsers here, while batch browsers wait
  // for motionTick.
  if (immediate) {
    broadcastMove(c, true);
  } else if (anyLegacy) {
    scheduleOrBroadcastMove(c, false);
  }
}

void Hub::stopTimer(Client& c) {
  std::lock_guard lock(c.moveMu);
  c.movePending = false;
  if (c.flushMoveTask) c.flushMoveTask->Cancel();
  c.flushMoveTask.reset();
}

// Sends at most one unforced JSON move per interval. A move that comes too early only sets
// movePending and, if none is running, starts one timer for the rest: with an interval of 100 ms
// and a send 30 ms ago, it fires after 70 ms. Moves in between collapse into one, since
// broadcastMove reads the position when it sends.
void Hub::scheduleOrBroadcastMove(const ClientPtr& c, bool force) {
  {
    std::unique_lock lock(c->moveMu);
    const auto interval = moveInterval_.load();
    auto t = SteadyClock::now();
    auto elapsed = c->lastMoveSent ? t - *c->lastMoveSent : interval;
    if (!force && elapsed < interval) {
      c->movePending = true;
      if (!c->flushMoveTask && tasks_) {
        // A weak reference, so a waiting timer does not keep a departed client alive.
        std::weak_ptr<Client> weak = c;
        c->flushMoveTask = tasks_->After(interval - elapsed, [this, weak] { flushPendingMove(weak); });
      }
      return;
    }
    c->lastMoveSent = t;
    c->movePending = false;
    if (c->flushMoveTask) c->flushMoveTask->Cancel();
    c->flushMoveTask.reset();
  }
  broadcastMove(c, false);
}

void Hub::flushPendingMove(const std::weak_ptr<Client>& weak) {
  ClientPtr c = weak.lock();
  if (!c) return;
  {
    std::lock_guard lock(c->moveMu);
    c->flushMoveTask.reset();
    // stopTimer or a direct send may have cleared the flag while this task was already starting.
    if (!c->movePending) return;
    c->movePending = false;
    c->lastMoveSent = SteadyClock::now();
  }
  broadcastMove(c, false);
}

void Hub::broadcastMove(const ClientPtr& c, bool all) {
  MutexLock lock(mu);
  // The client may have left since its move was applied, because mu was released in between.
  if (!registeredLocked(*c)) return;
  std::string message = wire::Move(c->user);
  for (Client* other : mapClientsLocked(c->mapID)) {
    if (other == c.get() || (!all && other->batch)) continue;
    sendLocked(*other, message);
  }
}

void Hub::startMotionLocked() {
  if (motionTask_ || !tasks_ || closed_) return;
  motionTask_ = tasks_->Every(std::chrono::milliseconds(100), [this] { motionTick(); });
}

void Hub::motionTick() {
  MutexLock lock(mu);
  if (closed_) return;
  // Any move since the last tick refills the tail. Once it has run down, ticks cost nothing but
  // the counter.
  if (motionDirty_) {
    motionTail_ = kMotionTailTicks;
    motionDirty_ = false;
  }
  ++motionTick_;
  if (motionTail_ > 0) {
    --motionTail_;
    flushMotionLocked(motionTick_);
  }
}

void Hub::updateNear(Client& receiver, const std::vector<Client*>& peers) {
  std::vector<std::pair<double, const Client*>> ranked;
  ranked.reserve(peers.size());
  for (const Client* p : peers) {
    if (p == &receiver) continue;
    double dx = p->user.x - receiver.user.x, dy = p->user.y - receiver.user.y;
    // Squared distance is enough for ranking. Equal distances are settled by slot, so the choice
    // does not depend on the order of peers.
    ranked.emplace_back(dx * dx + dy * dy, p);
  }
  std::size_t keep = std::min(kNearPeers, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(),
                    [](const auto& a, const auto& b) {
                      if (a.first != b.first) return a.first < b.first;
                      return a.second->user.slot < b.second->user.slot;
                    });
  receiver.near.clear();
  for (std::size_t i = 0; i < keep; ++i) receiver.near.push_back(ranked[i].second);
}

void Hub::flushMotionLocked(std::uint64_t tick) {
  for (auto& [mapID, members] : members_) {
    const std::vector<Client*>& group = members.clients;
    for (Client* r : group) {
      if (!r->batch) continue;
      // A receiver with 32 or more of 64 messages waiting is skipped. Its seen entries stay
      // unchanged, so the missed moves are still due, and the refilled tail makes sure a later
      // tick sends them.
      if (r->send->Size() >= kSendQueueCapacity / 2) {
        motionTail_ = std::max(motionTail_, kMotionTailTicks);
        continue;
      }
      // One tick in ten covers the whole map, the others only the near list. The slot staggers
      // this load: slot 3 has its full pass at ticks 7, 17 and 27.
      bool full = (tick + r->user.slot) % 10 == 0;
      if (full || r->near.empty()) updateNear(*r, group);
      wire::MotionFrame frame;
      auto add = [&](const Client* p) {
        if (p == r || p->version == 0) return;
        MotionBase* base = r->seen.find(p->motionIndex);
        if (base && base->version == p->version) return;
        std::int32_t px = wire::ToWireUnits(p->user.x), py = wire::ToWireUnits(p->user.y);
        if (base) {
          std::int64_t dx = static_cast<std::int64_t>(px) - base->x;
          std::int64_t dy = static_cast<std::int64_t>(py) - base->y;
          // A delta must fit 16 signed bits: 32767 still goes as a delta, 32768 as an absolute
          // position.
          if (dx >= -32768 && dx <= 32767 && dy >= -32768 && dy <= 32767) {
            frame.AddDelta(p->user.slot, static_cast<std::int16_t>(dx), static_cast<std::int16_t>(dy));
            // Only the version advances. The base coordinates stay at the last absolute position,
            // which later deltas are still measured from.
            base->version = p->version;
            return;
          }
        }
        frame.AddAbsolute(p->user.slot, px, py);
        r->seen.set(p->motionIndex, MotionBase{p->version, px, py});
      };
      if (full) {
        frame.Reserve(group.size());
        for (const Client* p : group) add(p);
      } else {
        for (const Client* p : r->near) add(p);
      }
      if (!frame.Empty()) sendFrameLocked(*r, frame.Take());
    }
  }
}

}  // namespace velmora::hub
