/*
 * Fills the hub with its rooms at start: first the embedded stock maps, then the maps saved under
 * the map directory. An entry called "deleted" in a room's directory keeps that id out of both
 * passes. Each spec has its background brought up to date before the hub receives it.
 */
#include "app/stock_maps.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/embedded_tree.h"
#include "hub/hub.h"

namespace velmora::app {
namespace {

struct TileSize {
  std::string_view background;
  std::int64_t width;
  std::int64_t height;
};
constexpr TileSize kStockTileSizes[] = {
    {"stock-07-guild.svg", 4000, 2800},
    {"stock-08-park.svg", 6400, 4200},
    {"stock-10-city.svg", 12000, 9000},
};

// Names of the directories under mapDir/rooms holding an entry called `name`, sorted.
std::vector<std::string> roomsWith(const std::string& mapDir, std::string_view name) {
  std::vector<std::string> ids;
  std::error_code ec;
  // If the directory cannot be opened, ec is set and the iterator equals end, so the result is an
  // empty list rather than an error.
  std::filesystem::directory_iterator it(std::filesystem::path(mapDir) / "rooms", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_directory(sec)) continue;
    if (std::filesystem::exists(it->path() / name, sec)) ids.push_back(it->path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

void upgradeStockBackground(config::MapSpec& spec) {
  std::string& bg = spec.Background;
  if (bg.starts_with("stock-") && bg.ends_with(".webp") && bg.find('/') == std::string::npos) {
    // Drops the five characters of ".webp": "stock-08-park.webp" becomes "stock-08-park.svg".
    // Without such an embedded file the spec keeps its old background and tile size.
    std::string svg = bg.substr(0, bg.size() - 5) + ".svg";
    if (StockMapTree().Find(svg)) {
      bg = svg;
      spec.TileWidth = 0;
      spec.TileHeight = 0;
    }
  }
  // Runs also for specs that already name the SVG, so the table's size replaces whatever tile size
  // they carried.
  for (const auto& t : kStockTileSizes) {
    if (bg == t.background) {
      spec.TileWidth = t.width;
      spec.TileHeight = t.height;
    }
  }
}

Status loadRoomMaps(hub::Hub& hub, const std::string& mapDir) {
  std::vector<std::string> deletedList = roomsWith(mapDir, "deleted");
  std::set<std::string> deleted(deletedList.begin(), deletedList.end());

  for (const EmbeddedFile* file : StockMapTree().List("", ".json")) {
    std::string id(file->path.substr(0, file->path.size() - 5));
    if (deleted.contains(id)) continue;
    std::string where = "maps/stock/" + std::string(file->path);
    auto spec = config::ParseMapSpec(file->data);
    if (!spec) return std::unexpected(Wrap(where, spec.error()));
    upgradeStockBackground(*spec);
    if (auto valid = config::ValidateMapSpec(&*spec); !valid) return std::unexpected(Wrap(where, valid.error()));
    hub.UpdateRoom(id, &*spec);
  }

  // Comes second so that a saved map with a stock id is applied after the stock version.
  for (const std::string& id : roomsWith(mapDir, "map.json")) {
    if (deleted.contains(id)) continue;
    auto spec = config::LoadMapSpec((std::filesystem::path(mapDir) / "rooms" / id).string());
    if (!spec) return std::unexpected(spec.error());
    upgradeStockBackground(*spec);
    hub.UpdateRoom(id, &*spec);
  }
  return {};
}

}  // namespace velmora::app
