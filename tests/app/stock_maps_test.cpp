// The stock maps as the program carries them: every description in the embedded tree must
// load and validate, match its row of the product's map table, name a background the tree
// holds, give its entrances room for a crowd, and the three large backgrounds must come
// with complete, decodable tile pyramids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded_tree.h"
#include "config/map_spec.h"

namespace velmora {
namespace {

using config::MapSpec;
using config::Point;
using config::ZoneSpec;

// Expected facts for one stock map. Width and height are checked twice, against the description
// and against the root element of its background picture, and the doubles are compared exactly,
// without a tolerance.
struct StockRow {
  std::string_view id;
  std::string_view name;
  std::string_view background;
  double width;
  double height;
  double voiceRadius;
  std::size_t zones;
  bool guides;  // has iframe zones pointing at the guide page
};

// The rows stand in path order, because the listing test compares them one by one with what the
// tree returns. The two-digit prefixes keep 10-city after 09-plazas. A change to a map's size,
// radius or number of zones needs the same change here.
constexpr StockRow kStock[] = {
    {"01-round", "丸テーブル", "stock-01-round-trio.svg", 800, 600, 185, 13, false},
    {"02-atelier", "白いアトリエ", "stock-02-atelier-forum.svg", 800, 600, 155, 11, false},
    {"03-cafe", "雨宿りの喫茶室", "stock-03-cafe.svg", 880, 640, 145, 11, false},
    {"04-seminar", "ひだまりゼミ室", "stock-04-seminar.svg", 1200, 800, 190, 8, false},
    {"05-camp", "木もれびキャンプ場", "stock-05-camp.svg", 2000, 1400, 215, 9, false},
    {"06-posters", "ポスター回廊", "stock-06-posters.svg", 3600, 2400, 260, 19, false},
    {"07-guild", "空島の冒険者ギルド", "stock-07-guild.svg", 4000, 2800, 300, 10, false},
    {"08-park", "星灯りパーク", "stock-08-park.svg", 6400, 4200, 340, 48, true},
    {"09-plazas", "大学キャンパス", "stock-09-campus-radio.svg", 1600, 1000, 145, 44, true},
    {"10-city", "海辺の学園都市", "stock-10-city.svg", 12000, 9000, 420, 95, true},
};

// A missing or unparsable file is recorded as a failure that does not stop the test, and the
// caller then goes on with a default MapSpec. Further failures after one of these messages are
// therefore usually its consequence.
MapSpec loadStock(std::string_view id) {
  const EmbeddedFile* file = StockMapTree().Find(std::string(id) + ".json");
  if (file == nullptr) {
    ADD_FAILURE() << id << ".json is not in the stock tree";
    return {};
  }
  auto spec = config::ParseMapSpec(file->data);
  if (!spec) {
    ADD_FAILURE() << id << ": " << spec.error().message;
    return {};
  }
  return *spec;
}

// Width and height declared on the root element of an SVG file.
std::optional<std::pair<double, double>> svgSize(std::string_view svg) {
  // Only the opening tag is searched, so the width of a shape further down is not taken for that
  // of the picture. Both attributes must be present, or the result is empty.
  auto root = svg.find("<svg");
  if (root == std::string_view::npos) return std::nullopt;
  auto end = svg.find('>', root);
  std::string_view tag = svg.substr(root, end - root);
  auto attr = [&](std::string_view name) -> std::optional<double> {
    // The leading blank keeps a longer attribute name from matching: stroke-width="2" contains
    // width=" but has no blank in front of it.
    std::string key = " " + std::string(name) + "=\"";
    auto at = tag.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    // stod stops at the first character that is not part of the number, here the closing quote, so
    // a unit is dropped too: "800px" gives 800. A value that does not start with a number throws
    // and fails the test.
    return std::stod(std::string(tag.substr(at + key.size())));
  };
  auto w = attr("width"), h = attr("height");
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

// Comparing whole lists catches a missing map, an additional one and a wrong order in one check.
TEST(StockMaps, TreeListsTheTenMapsInOrder) {
  std::vector<std::string> names;
  for (const EmbeddedFile* f : StockMapTree().List("", ".json")) names.emplace_back(f->path);
  std::vector<std::string> want;
  for (const StockRow& row : kStock) want.push_back(std::string(row.id) + ".json");
  EXPECT_EQ(names, want);
}

TEST(StockMaps, EachMapValidatesAndMatchesItsRow) {
  for (const StockRow& row : kStock) {
    SCOPED_TRACE(row.id);
    MapSpec spec = loadStock(row.id);
    // Taken before validation, because ValidateMapSpec gets a pointer and may change the spec. The
    // text after it has to equal this one.
    const std::string original = MapSpecJSON(spec, 2);
    Status valid = config::ValidateMapSpec(&spec);
    ASSERT_TRUE(valid.has_value()) << valid.error().message;
    // Validation normalises nothing in a stock map: it is stored exactly as the server would
    // save it (field order, two-space indentation, final line feed).
    EXPECT_EQ(MapSpecJSON(spec, 2), original);
    EXPECT_EQ(StockMapTree().Find(std::string(row.id) + ".json")->data, original + "\n");

    EXPECT_EQ(spec.Name, row.name);
    EXPECT_EQ(spec.Background, row.background);
    EXPECT_EQ(spec.Width, row.width);
    EXPECT_EQ(spec.Height, row.height);
    EXPECT_EQ(spec.VoiceRadius, row.voiceRadius);
    EXPECT_EQ(spec.Zones.size(), row.zones);

    // Reading a kind that never occurred yields 0 through operator[], so the checks after the loop
    // also work for absent kinds.
    std::map<std::string, int> kinds;
    std::set<std::string> ids;
    for (const ZoneSpec& z : spec.Zones) {
      ++kinds[z.Type];
      EXPECT_TRUE(ids.insert(z.ID).second) << "duplicate id " << z.ID;
      EXPECT_FALSE(z.Label.empty()) << z.ID;
      if (z.Type == config::kZoneIframe) {
        EXPECT_TRUE(z.URL.starts_with("/map-guides/fieldbook.html#")) << z.ID << " " << z.URL;
      }
      // A zone with points also carries their bounding box, which must fit exactly: the points
      // (10,20), (50,20) and (30,60) need X 10, Y 20, W 40 and H 40.
      if (!z.Points.empty()) {
        EXPECT_LE(z.Points.size(), 25u) << z.ID;
        auto [minX, maxX] = std::minmax_element(z.Points.begin(), z.Points.end(), [](Point a, Point b) { return a.X < b.X; });
        auto [minY, maxY] = std::minmax_element(z.Points.begin(), z.Points.end(), [](Point a, Point b) { return a.Y < b.Y; });
        EXPECT_EQ(z.X, minX->X) << z.ID;
        EXPECT_EQ(z.Y, minY->Y) << z.ID;
        EXPECT_EQ(z.W, maxX->X - minX->X) << z.ID;
        EXPECT_EQ(z.H, maxY->Y - minY->Y) << z.ID;
      }
    }
    EXPECT_GE(kinds["spawn"], 1);
    EXPECT_GE(kinds["wall"], 1);
    EXPECT_GE(kinds["discussion"], 1);
    EXPECT_GE(kinds["announcement"], 1);
    // This works in both directions: a map marked as having guides needs an iframe zone, and one
    // that is not marked must have none.
    EXPECT_EQ(kinds["iframe"] > 0, row.guides);

    // The background is looked up by the name in the description itself. The assertion has to stop
    // the test here, since the entry is dereferenced next.
    const EmbeddedFile* bg = StockMapTree().Find(spec.Background);
    ASSERT_NE(bg, nullptr) << spec.Background;
    auto size = svgSize(bg->data);
    ASSERT_TRUE(size.has_value()) << spec.Background;
    EXPECT_EQ(size->first, spec.Width);
    EXPECT_EQ(size->second, spec.Height);
  }
}

TEST(StockMaps, SeminarRoomIsTheDocumentedExample) {
  MapSpec spec = loadStock("04-seminar");
  EXPECT_EQ(spec.Spawn, (Point{600, 685}));
  std::map<std::string, int> kinds;
  for (const ZoneSpec& z : spec.Zones) {
    EXPECT_TRUE(z.Points.empty()) << z.ID << " should be a rectangle";
    ++kinds[z.Type];
    if (z.Type == config::kZoneWall) {
      EXPECT_TRUE(z.HideOverlay) << z.ID;
    }
    if (z.Type == config::kZoneSpawn) {
      EXPECT_TRUE(z.Contains(spec.Spawn));
    }
  }
  // The maps are compared whole, so a zone of another kind fails as well. The counts add up to the
  // 8 zones in the table row.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"announcement", 1}, {"discussion", 2}, {"spawn", 1}, {"wall", 4}}));
}

// An entrance must hold a crowd: at least 40 standing places on a 24 px grid that are
// inside the spawn zone and not on a wall.
TEST(StockMaps, EveryEntranceHasRoomForACrowd) {
  for (const StockRow& row : kStock) {
    MapSpec spec = loadStock(row.id);
    bool initialInEntrance = false;
    for (const ZoneSpec& z : spec.Zones) {
      if (z.Type != config::kZoneSpawn) continue;
      // One entrance holding the initial position is enough, so the result is gathered over the
      // zones and checked after the loop.
      initialInEntrance = initialInEntrance || z.Contains(spec.Spawn);
      int free = 0;
      // The grid starts at the first multiple of 24 on or past the zone's edge: an edge at 50
      // gives ceil(50 / 24) * 24 = 72. An aligned zone of 168 by 96 offers 8 x 5 = 40 points, so
      // there every one would have to be free.
      for (double y = std::ceil(z.Y / 24) * 24; y <= z.Y + z.H; y += 24) {
        for (double x = std::ceil(z.X / 24) * 24; x <= z.X + z.W; x += 24) {
          Point p{x, y};
          // The scan covers the bounding box, so Contains is needed to drop points outside a
          // polygon. Passing the same point twice asks about standing there, not about a move.
          if (z.Contains(p) && !spec.Blocked(p, p)) ++free;
        }
      }
      EXPECT_GE(free, 40) << row.id << " " << z.ID;
      // The centre of the entrance is free and a short step from it stays free.
      Point c = z.Interior();
      EXPECT_FALSE(spec.Blocked(c, Point{c.X + 20, c.Y})) << row.id << " " << z.ID;
    }
    EXPECT_TRUE(initialInEntrance) << row.id << ": the initial position lies in no entrance";
  }
}

TEST(StockMaps, AlternativeAndBlankBackgroundsArePresent) {
  // No row of the stock table names these pictures, so the test of the rows does not cover them.
  const std::map<std::string, std::pair<double, double>> alternatives = {
      {"stock-01-round.svg", {800, 600}},   {"stock-02-atelier.svg", {800, 600}},
      {"stock-09-campus.svg", {1600, 1000}}, {"stock-09-plazas.svg", {1600, 1000}},
      {"stock-blank.svg", {1200, 800}},
  };
  for (const auto& [name, size] : alternatives) {
    const EmbeddedFile* f = StockMapTree().Find(name);
    ASSERT_NE(f, nullptr) << name;
    // An unreadable size is an empty optional, which never equals a pair, so it fails here without
    // a check of its own.
    EXPECT_EQ(svgSize(f->data), size) << name;
  }
  // Pictures only: the client draws every label, so no text that depends on fonts.
  for (const EmbeddedFile& f : StockMapTree().Files()) {
    if (!f.path.ends_with(".svg")) continue;
    EXPECT_EQ(f.data.find("<text"), std::string_view::npos) << f.path;
    EXPECT_EQ(f.data.find("<image"), std::string_view::npos) << f.path;
  }
}

// ---------------------------------------------------------------------------------------
// WebP tiles

struct WebpSize {
  int width = 0;
  int height = 0;
};

// Reads a little-endian number of up to four bytes: 0x40 0x1f gives 0x1f40 = 8000. The caller
// makes sure that the bytes exist. The cast to unsigned char prevents a byte such as 0xff from
// being sign-extended over the higher bits.
std::uint32_t le(std::string_view d, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint32_t(static_cast<unsigned char>(d[at + i])) << (8 * i);
  return v;
}

// Reads the picture size from a WebP file's first chunk: lossy (VP8), lossless (VP8L) or
// extended (VP8X). Refuses anything that is not a well-formed RIFF/WEBP container.
std::optional<WebpSize> webpSize(std::string_view d) {
  // 30 bytes are the 12 of the RIFF header, 8 of the chunk header and 10 of chunk data. The length
  // is tested first because substr throws when its start lies past the end.
  if (d.size() < 30 || d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WEBP") return std::nullopt;
  // The RIFF size leaves out the first 8 bytes, so a file of 1000 bytes must declare 992. This is
  // what detects a file cut short by a single byte.
  if (le(d, 4, 4) + 8 != d.size()) return std::nullopt;
  std::string_view chunk = d.substr(12, 4);
  std::uint32_t size = le(d, 16, 4);
  if (20 + std::size_t(size) > d.size()) return std::nullopt;
  std::string_view body = d.substr(20, size);
  if (chunk == "VP8 ") {
    // A lossy key frame has a three-byte frame tag, then the start code 9d 01 2a, then the two
    // sizes.
    if (body.size() < 10 || static_cast<unsigned char>(body[3]) != 0x9d || static_cast<unsigned char>(body[4]) != 0x01 ||
        static_cast<unsigned char>(body[5]) != 0x2a) {
      return std::nullopt;
    }
    // The low 14 bits of each field are the size and the upper two a scaling hint, which the mask
    // removes: 0x4400 gives 0x0400 = 1024.
    return WebpSize{int(le(body, 6, 2) & 0x3fff), int(le(body, 8, 2) & 0x3fff)};
  }
  if (chunk == "VP8L") {
    if (body.size() < 5 || static_cast<unsigned char>(body[0]) != 0x2f) return std::nullopt;
    // Width and height are packed as 14 bits each, both stored less one, so a 1024 px side appears
    // as 1023.
    std::uint32_t bits = le(body, 1, 4);
    return WebpSize{int((bits & 0x3fff) + 1), int(((bits >> 14) & 0x3fff) + 1)};
  }
  if (chunk == "VP8X") {
    if (body.size() < 10) return std::nullopt;
    // After four bytes of flags and reserved space come two 24-bit sizes, also stored less one.
    return WebpSize{int(le(body, 4, 3) + 1), int(le(body, 7, 3) + 1)};
  }
  return std::nullopt;
}

TEST(StockMaps, WebpHeaderReaderRefusesDamagedFiles) {
  const EmbeddedFile* tile = StockMapTree().Find("stock-07-guild.svg.tiles/2-0-0.webp");
  ASSERT_NE(tile, nullptr);
  ASSERT_TRUE(webpSize(tile->data).has_value());
  std::string data(tile->data);
  EXPECT_FALSE(webpSize(std::string_view(data).substr(0, data.size() - 1)).has_value()) << "truncated";
  std::string wrongMagic = data;
  wrongMagic.replace(8, 4, "WEBQ");
  EXPECT_FALSE(webpSize(wrongMagic).has_value());
  std::string wrongStart = data;
  wrongStart[20 + 3] = 0;  // VP8 start code or VP8L signature
  if (data.substr(12, 4) != "VP8X") {
    EXPECT_FALSE(webpSize(wrongStart).has_value());
  }
  EXPECT_FALSE(webpSize("RIFF").has_value());
}

TEST(StockMaps, TilePyramidsAreCompleteAndDecode) {
  struct Pyramid {
    std::string_view background;
    int width;
    int height;
    int topLevel;
  };
  // The top level is the first at which the whole picture fits into one 1024 px tile: 4000 x 2800
  // is 2000 x 1400 at level 1 and 1000 x 700 at level 2.
  const Pyramid pyramids[] = {
      {"stock-07-guild.svg", 4000, 2800, 2},
      {"stock-08-park.svg", 6400, 4200, 3},
      {"stock-10-city.svg", 12000, 9000, 4},
  };
  for (const Pyramid& p : pyramids) {
    SCOPED_TRACE(p.background);
    const std::string prefix = std::string(p.background) + ".tiles/";
    std::map<std::string, WebpSize> want;
    for (int level = 0; level <= p.topLevel; ++level) {
      // Each level halves the one before, rounded up so that no edge pixel is lost: 9000 at level
      // 4 is 9015 >> 4 = 563, where plain division would give 562.
      const int lw = (p.width + (1 << level) - 1) >> level;
      const int lh = (p.height + (1 << level) - 1) >> level;
      for (int col = 0; col * 1024 < lw; ++col) {
        for (int row = 0; row * 1024 < lh; ++row) {
          // Tiles in the last column and row are cut to what remains. The guild at level 0 ends
          // with a column of 4000 - 3072 = 928 px and a row of 2800 - 2048 = 752 px.
          want[std::to_string(level) + "-" + std::to_string(col) + "-" + std::to_string(row) + ".webp"] =
              WebpSize{std::min(1024, lw - col * 1024), std::min(1024, lh - row * 1024)};
        }
      }
    }
    // The top level is a single overview tile, and the level below it is not.
    EXPECT_TRUE(want.contains(std::to_string(p.topLevel) + "-0-0.webp"));
    EXPECT_FALSE(want.contains(std::to_string(p.topLevel) + "-1-0.webp"));
    EXPECT_TRUE(want.contains(std::to_string(p.topLevel - 1) + "-1-0.webp") ||
                want.contains(std::to_string(p.topLevel - 1) + "-0-1.webp"));

    // The comparison runs both ways: this loop reports tiles that are unexpected or have the wrong
    // size, and the one after it those that were expected but not found.
    std::set<std::string> found;
    for (const EmbeddedFile& f : StockMapTree().Files()) {
      if (!f.path.starts_with(prefix)) continue;
      std::string name(f.path.substr(prefix.size()));
      found.insert(name);
      auto it = want.find(name);
      if (it == want.end()) {
        ADD_FAILURE() << "unexpected tile " << name;
        continue;
      }
      auto size = webpSize(f.data);
      ASSERT_TRUE(size.has_value()) << name << " is not a WebP picture";
      EXPECT_EQ(size->width, it->second.width) << name;
      EXPECT_EQ(size->height, it->second.height) << name;
    }
    for (const auto& [name, size] : want) {
      EXPECT_TRUE(found.contains(name)) << "missing tile " << name;
    }
  }
  // The guild's pyramid as the product describes it: 4 x 3, 2 x 2 and 1 tile.
  int perLevel[3] = {0, 0, 0};
  for (const EmbeddedFile& f : StockMapTree().Files()) {
    // The prefix is 25 characters long, so index 25 is the level digit at the start of the tile's
    // name.
    if (f.path.starts_with("stock-07-guild.svg.tiles/")) ++perLevel[f.path[25] - '0'];
  }
  EXPECT_EQ(perLevel[0], 12);
  EXPECT_EQ(perLevel[1], 4);
  EXPECT_EQ(perLevel[2], 1);
}

}  // namespace
}  // namespace velmora
