// Maps held by the hub: listing, installing and replacing, hiding, deleting, and which
// browser may fetch a map's files.
#include <algorithm>

#include "base/json_writer.h"
#include "config/geometry.h"
#include "hub/hub.h"
#include "hub/wire.h"

namespace velmora::hub {
namespace {

RoomInfo roomInfo(const std::string& id, const config::MapSpec* spec) {
  RoomInfo info;
  info.id = id;
  info.name = id;
  if (!spec) return info;
  if (!spec->Name.empty()) info.name = spec->Name;
  info.width = spec->Width;
  info.height = spec->Height;
  const std::string& bg = spec->Background;
  if (bg.starts_with("stock-")) {
    info.page = 0;
    info.preview = bg;
    // The preview of a stock SVG is the WebP of the same name; stock-blank.svg is the exception
    // and is used as it is.
    if (bg.ends_with(".svg") && bg != "stock-blank.svg") info.preview = bg.substr(0, bg.size() - 4) + ".webp";
  } else {
    info.page = spec->Page;
    info.preview = bg;
    if (spec->TileWidth > 0) {
      // The overview tile: halve until the picture fits in one 512-pixel tile.
      std::int64_t size = std::max(spec->TileWidth, spec->TileHeight);
      int level = 0;
      while (size > 512) {
        // Rounds up so that an odd edge pixel is not lost: 1025 becomes 513, then 257, which is
        // level 2.
        size = (size + 1) / 2;
        ++level;
      }
      info.preview = bg + ".tiles/" + std::to_string(level) + "-0-0.png";
    }
  }
  return info;
}

}  // namespace

std::optional<config::MapSpec> Hub::Room(std::string_view id) {
  MutexLock lock(mu);
  const config::MapSpec* spec = mapLocked(id);
  if (!spec) return std::nullopt;
  // A copy, so the caller can read it without mu while the stored map is replaced.
  return spec->Clone();
}

// An absent allowed list means no restriction, while an empty one lists nothing. Hidden rooms are
// left out only for participants.
std::vector<RoomInfo> Hub::roomsLocked(const std::optional<std::vector<std::string>>& allowed, bool participants) {
  std::vector<RoomInfo> out;
  auto listed = [&](const std::string& id) REQUIRES(mu) {
    if (participants && hiddenRooms_.contains(id)) return false;
    if (allowed && std::find(allowed->begin(), allowed->end(), id) == allowed->end()) return false;
    return true;
  };
  // "01-round" first, then the others by id (maps_ is ordered byte-wise).
  if (auto it = maps_.find("01-round"); it != maps_.end() && listed(it->first))
    out.push_back(roomInfo(it->first, &it->second));
  for (const auto& [id, spec] : maps_) {
    if (id == "01-round" || !listed(id)) continue;
    out.push_back(roomInfo(id, &spec));
  }
  return out;
}

std::vector<RoomInfo> Hub::Rooms() {
  MutexLock lock(mu);
  return roomsLocked(std::nullopt, false);
}

void Hub::UpdateRoom(std::string_view id, const config::MapSpec* spec) {
  if (id.empty() || !spec) return;
  // The copy and the message are made before taking mu, which keeps the time under the lock short.
  config::MapSpec copy = spec->Clone();
  std::string message = wire::MapUpdated(copy);

  MutexLock lock(mu);
  auto& stored = maps_[std::string(id)];
  stored = std::move(copy);
  if (closed_) return;
  // The new map goes out before any position, so browsers receive the corrected positions after
  // the map they belong to.
  broadcastMapLocked(id, message, "");
  const config::MapSpec* map = &stored;
  for (Client* c : mapClientsLocked(id)) {
    double x = std::clamp(c->user.x, 0.0, std::max(0.0, map->Width));
    double y = std::clamp(c->user.y, 0.0, std::max(0.0, map->Height));
    // Clamping may leave someone inside a new wall, in which case they get a fresh spawn point.
    if (config::Blocked(map, {x, y}, {x, y})) std::tie(x, y) = pickSpawnLocked(map, id);
    std::string zone = detectZone(map, x, y);
    if (x == c->user.x && y == c->user.y && zone == c->user.zone) continue;
    c->user.x = x;
    c->user.y = y;
    c->user.zone = zone;
    broadcastMapLocked(id, wire::MoveRecord(c->user), "");
  }
  // New zones can change who hears whom even if nobody was moved, so the limits are checked again.
  enforceSpeakersLocked(id);
}

// Holds mu from the occupancy check to the erase, so nobody can enter the room in between. The
// callback therefore runs under mu and must not call hub methods that take it. If it fails, the
// map stays in place.
Status Hub::DeleteEmptyRoom(std::string_view id, const std::function<Status()>& removeFromStorage) {
  MutexLock lock(mu);
  if (!mapClientsLocked(id).empty()) return Fail(std::string(kErrRoomOccupied));
  if (removeFromStorage) {
    if (auto s = removeFromStorage(); !s) return s;
  }
  maps_.erase(std::string(id));
  hiddenRooms_.erase(std::string(id));
  return {};
}

void Hub::SetHiddenRooms(const std::vector<std::string>& ids) {
  MutexLock lock(mu);
  hiddenRooms_.clear();
  for (const auto& id : ids) hiddenRooms_[id] = true;
}

// The token counts only while its client is on this very map; moving to another map ends access to
// the old map's files. An empty token is refused first, so that it cannot match a client without
// one.
bool Hub::AssetAllowed(std::string_view mapID, std::string_view token) {
  if (token.empty()) return false;
  MutexLock lock(mu);
  for (const auto& [id, c] : clients_)
    if (c->mapID == mapID && c->assetToken == token) return true;
  return false;
}

void Hub::RecheckAccess(std::string_view login) {
  if (!userStore_) return;
  for (const AdminUserInfo& u : AdminListUsers()) {
    if (u.loginID != login) continue;
    auto allowed = userStore_->AllowedMaps(login);
    // A failed lookup counts as no access and removes the user. A successful lookup without a list
    // means no restriction.
    if (!allowed || (*allowed && std::find((*allowed)->begin(), (*allowed)->end(), u.mapID) == (*allowed)->end())) {
      KickUser(u.id);
    }
  }
}

}  // namespace velmora::hub
