// Loading the maps at start, seen through the running server: deletion markers, maps of the
// map directory that replace or join the stock maps, old stock backgrounds moved to their
// SVG versions, and a broken map file that stops the start.
#include <gtest/gtest.h>

#include "config/map_spec.h"
#include "room_fixture.h"

namespace velmora::testing {
namespace {

// Both strings pass through jsonString, which supplies their quotes; width is inserted as a bare
// number, so a caller can pass 0 and still get well-formed JSON that fails only on its value.
std::string mapJSON(const std::string& name, const std::string& background, int width = 900) {
  return R"({"name":)" + jsonString(name) + R"(,"background":)" + jsonString(background) + R"(,"width":)" +
         std::to_string(width) + R"(,"height":700,"spawn":{"x":100,"y":100},"voice_radius":150,"zones":[]})";
}

void layRooms(const TempDir& dir) {
  // A marker counts by its existence: here it is an empty file, for 06-posters a directory, and
  // both stock maps must vanish from the list.
  dir.Write("maps/rooms/05-camp/deleted", "");
  std::filesystem::create_directories(dir.path() / "maps/rooms/06-posters/deleted");
  dir.Write("maps/rooms/04-seminar/map.json", mapJSON("改装したゼミ室", "stock-04-seminar.svg"));
  // The marker in the same directory wins over a complete map.json, so "extra" must never be
  // listed.
  dir.Write("maps/rooms/extra/map.json", mapJSON("消えた部屋", "extra.png"));
  dir.Write("maps/rooms/extra/deleted", "");
  // Empty name and a width of 150 probe the lenient side of loading: the id fills in for the name,
  // and the narrow map is still accepted.
  dir.Write("maps/rooms/custom/map.json", mapJSON("", "custom.png", 150));
  dir.Write("maps/rooms/old-guild/map.json", mapJSON("古いギルド", "stock-07-guild.webp"));
  dir.Write("maps/rooms/old-campus/map.json", mapJSON("古いキャンパス", "stock-09-campus.webp"));
  // This name and the next must stay as written: stock-99 matches no stock map, and the uploads/
  // prefix makes the other a different path despite its familiar file name.
  dir.Write("maps/rooms/odd/map.json", mapJSON("名前だけ", "stock-99.webp"));
  dir.Write("maps/rooms/sub/map.json", mapJSON("下の階層", "uploads/stock-07-guild.webp"));
  dir.Write("maps/rooms/stray.json", "{not a map");  // not a room directory
  // A directory without map.json adds no room and does not stop the start.
  dir.Write("maps/rooms/empty/readme.txt", "no map here");
}

TEST(RoomMapsTest, MapDirectoryChangesTheStockMaps) {
  RoomServer s({}, layRooms);
  ListAnswer list = listMaps(s, "あおい");
  std::vector<std::string> ids;
  std::map<std::string, boost::json::object> byID;
  for (const auto& m : list.answer.at("maps").as_array()) {
    ids.push_back(str(m.at("id")));
    byID[ids.back()] = m.as_object();
  }
  // Ten stock maps less two deleted, plus five new ids, gives 13 in id order; the replaced
  // 04-seminar keeps its place.
  EXPECT_EQ(ids, (std::vector<std::string>{"01-round", "02-atelier", "03-cafe", "04-seminar", "07-guild", "08-park",
                                           "09-plazas", "10-city", "custom", "odd", "old-campus", "old-guild", "sub"}));
  EXPECT_EQ(str(byID["04-seminar"].at("name")), "改装したゼミ室");
  EXPECT_EQ(num(byID["04-seminar"].at("width")), 900);
  EXPECT_EQ(str(byID["custom"].at("name")), "custom");  // no name: the id
  EXPECT_EQ(num(byID["custom"].at("width")), 150);       // loads although the editor would refuse it
  EXPECT_EQ(str(byID["custom"].at("preview")), "custom.png");
  // The list still shows the raster file as preview, while the joined map below reports the SVG as
  // background.
  EXPECT_EQ(str(byID["old-guild"].at("preview")), "stock-07-guild.webp");
  EXPECT_EQ(str(byID["odd"].at("preview")), "stock-99.webp");

  // Old raster stock backgrounds become their SVG versions, with the stock tile sizes.
  struct Case {
    const char* id;
    const char* background;
    // Zero means no tile size is expected: old-campus is converted yet has none, while old-guild
    // must match the untouched stock 07-guild at 4000 by 2800.
    std::int64_t tileWidth, tileHeight;
  } cases[] = {
      {"old-guild", "stock-07-guild.svg", 4000, 2800},
      {"old-campus", "stock-09-campus.svg", 0, 0},
      {"odd", "stock-99.webp", 0, 0},
      {"sub", "uploads/stock-07-guild.webp", 0, 0},
      {"07-guild", "stock-07-guild.svg", 4000, 2800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // One grant and cookie serve all these joins and the refused ones below, so a refusal there
    // comes from the map, not from the entry check.
    Joined j = welcomeOf(s, openJoin(s, c.id, list.cookie, list.grant), list.cookie, "あおい");
    auto spec = config::ParseMapSpec(boost::json::serialize(j.welcome.at("map")));
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->Background, c.background);
    EXPECT_EQ(spec->TileWidth, c.tileWidth);
    EXPECT_EQ(spec->TileHeight, c.tileHeight);
  }
  // Deleted maps cannot be joined either.
  for (const char* gone : {"05-camp", "06-posters", "extra"}) {
    SCOPED_TRACE(gone);
    auto ws = openJoin(s, gone, list.cookie, list.grant);
    auto m = ws->Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, R"({"type":"error","code":"unknown_map","message":"マップが見つかりません"})");
  }
}

TEST(RoomMapsTest, BrokenMapFileStopsTheStart) {
  struct Case {
    const char* name;
    std::string content;
    // Ends in a space because the quoted file path follows directly in the log line.
    std::string message;  // the cause after the file's name
  } cases[] = {
      {"not JSON", "{not json", "parse map spec "},
      {"zero width", mapJSON("幅なし", "x.png", 0), "map width and height must be positive in "},
      {"width as text", R"({"width":"wide","height":100})", "parse map spec "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string file = dir.Write("maps/rooms/broken/map.json", c.content);
    int port = FreePort();
    // dir names the parent of rooms/, and the file must exist before the process starts with it.
    dir.Write("config.yaml", "server:\n  addr: 127.0.0.1:" + std::to_string(port) + "\nmap:\n  dir: " + dir.str() + "/maps\n");
    ServerProcess server({"-config", dir / "config.yaml"}, dir.str());
    // Waiting first means the process has ended before its error output and port are checked.
    EXPECT_EQ(server.Wait(), 1);
    std::string err = server.Stderr();
    EXPECT_NE(err.find("[FATAL] " + c.message + "\"" + file + "\""), std::string::npos) << err;
    EXPECT_FALSE(PortAccepts(port));
  }
}

}  // namespace
}  // namespace velmora::testing
