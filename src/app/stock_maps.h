#pragma once
// Registers the maps at start: the stock maps carried in the binary, then the
// administrator's maps from the map directory (which may replace or delete stock maps).
#include <string>

#include "base/error.h"
#include "config/map_spec.h"

namespace velmora::hub {
class Hub;
}

namespace velmora::app {

Status loadRoomMaps(hub::Hub& hub, const std::string& mapDir);
// Moves maps that name an old raster stock background to its SVG version and gives the
// large stock backgrounds their tile sizes.
void upgradeStockBackground(config::MapSpec& spec);

}  // namespace velmora::app
