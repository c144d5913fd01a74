#pragma once
// A map description as stored in map.json and sent to browsers: background, size, initial
// position, voice range and zones. Geometry on these records lives in geometry.cpp.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora {
class JsonWriter;
}

namespace velmora::config {

// Pixels of the map, x to the right, y downwards.
struct Point {
  double X = 0;
  double Y = 0;

  bool operator==(const Point&) const = default;
  void WriteJSON(JsonWriter& w) const;
};

inline constexpr std::string_view kZoneSpawn = "spawn";
inline constexpr std::string_view kZoneWall = "wall";
inline constexpr std::string_view kZoneAnnouncement = "announcement";
inline constexpr std::string_view kZoneDiscussion = "discussion";
inline constexpr std::string_view kZoneIframe = "iframe";

// A rectangle (Points empty) or a simple polygon (Points in order; X/Y/W/H then hold its
// bounding box).
struct ZoneSpec {
  std::string Material;      // iframe: exhibit file in the map directory
  std::string MaterialName;  // iframe: the exhibit's display name
  std::string Guide;         // iframe: guide text
  std::string Shape;         // editor hint ("ellipse"), stored as is
  bool HideOverlay = false;
  std::vector<Point> Points;
  std::string ID;
  std::string Type;
  double X = 0;
  double Y = 0;
  double W = 0;
  double H = 0;
  std::string Label;
  std::string URL;  // iframe: page shown in the exhibit panel

  bool operator==(const ZoneSpec&) const = default;
  void WriteJSON(JsonWriter& w) const;

  // Converts a zone written in the older vocabulary ("podium" stages).
  void upgradeLegacyType();

  // Geometry (geometry.cpp).
  // The closed outline: Points, or the rectangle's corners clockwise from (X, Y).
  std::vector<Point> Corners() const;
  // Inside the outline or on its boundary.
  bool Contains(Point p) const;
  // A point well inside the outline ((0, 0) for a degenerate one).
  Point Interior() const;
};

struct MapSpec {
  std::string Revision;
  std::string Name;
  std::int64_t Page = 0;
  std::int64_t TileWidth = 0;
  std::int64_t TileHeight = 0;
  std::string Background;
  double Width = 0;
  double Height = 0;
  Point Spawn;
  double VoiceRadius = 0;
  std::vector<ZoneSpec> Zones;

  bool operator==(const MapSpec&) const = default;
  void WriteJSON(JsonWriter& w) const;

  // A deep copy: changes to it never reach this record.
  MapSpec Clone() const;
  // Some iframe zone shows exactly this exhibit file.
  bool UsesExhibit(std::string_view name) const;
  // The straight move from a to b touches a wall (geometry.cpp).
  bool Blocked(Point a, Point b) const;
};

// The JSON text of a map (no trailing line feed); indent 0 is compact.
std::string MapSpecJSON(const MapSpec& spec, int indent = 0);

// Reads a map description from JSON text. Keys outside the record are ignored (matched
// without regard to ASCII letter case, the last of repeated keys wins); null leaves a field
// at its zero value. Wrong types, invalid UTF-8, non-finite numbers and fractional or
// out-of-range integers are errors.
Result<MapSpec> ParseMapSpec(std::string_view json);

// Reads dir/map.json; checks only that width and height are positive, then converts
// legacy zones.
Result<MapSpec> LoadMapSpec(const std::string& dir);

// Validates (normalising spec), then writes dir/map.json (dir 0755, file 0644).
Status SaveMapSpec(const std::string& dir, MapSpec* spec);

// Checks every rule, trimming and normalising zones in place; the first violation wins.
Status ValidateMapSpec(MapSpec* spec);

}  // namespace velmora::config
