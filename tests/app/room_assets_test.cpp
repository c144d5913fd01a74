// The HTTP front together with the room: the public configuration and its identity cookie,
// map files only for a browser with a participant in that map, stock backgrounds and tiles
// from the program itself, and no way out of the map directory.
#include <gtest/gtest.h>

#include <regex>

#include "room_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// This text goes into secret.txt, which lies beside the maps directory and not in it. Tests search
// response bodies for it, so it must not occur in any page or picture the server may rightly
// return.
constexpr const char* kSecret = "TOP-SECRET-7f3a91";
// Both policies are compared as whole header values, so a change in spacing or directive order
// fails the tests as well.
constexpr const char* kPictureCSP = "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'";
constexpr const char* kGuideCSP = "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'self'";

// `background` is quoted and escaped by jsonString, but `extra` is spliced in as raw JSON and has
// to bring its own leading comma, as in ,"tile_width":1024. With an empty `extra` the object stays
// valid, because the piece that follows starts with a comma too.
std::string mapJSON(const std::string& background, const std::string& extra = "") {
  return R"({"name":"試験","background":)" + jsonString(background) + extra +
         R"(,"width":800,"height":600,"spawn":{"x":400,"y":300},"voice_radius":150,"zones":[]})";
}

// Map files laid out before the start: real pictures, tiles, a tile in a sub-folder, and
// backgrounds that try to point out of the map directory.
void layAssets(const TempDir& dir) {
  // Installs test-open, whose background is the floor.png written below.
  layOpenMap(dir);
  dir.Write("secret.txt", kSecret);
  dir.Write("maps/floor.png", "floor picture");
  dir.Write("maps/tiled.png", "tiled picture");
  dir.Write("maps/tiled.png.tiles/0-0-0.png", "tile 0-0-0");
  dir.Write("maps/tiled.png.tiles/sub/0-0-0.png", "tile in a sub-folder");
  // One link has an absolute target and the other a relative one. The relative target is resolved
  // from maps/, so ../secret.txt reaches the same file. The maps directory has to exist by now,
  // which the writes above see to.
  std::filesystem::create_symlink(dir.path() / "secret.txt", dir.path() / "maps/link.png");
  std::filesystem::create_symlink("../secret.txt", dir.path() / "maps/rel-link.png");
  dir.Write("maps/rooms/test-tiled/map.json", mapJSON("tiled.png", R"(,"tile_width":1024,"tile_height":1024)"));
  dir.Write("maps/rooms/test-link/map.json", mapJSON("link.png"));
  dir.Write("maps/rooms/test-rel/map.json", mapJSON("rel-link.png"));
  dir.Write("maps/rooms/test-up/map.json", mapJSON("../secret.txt"));
  // Here the background is the full path of the secret as a string, while test-up above names the
  // same file relative to maps/.
  dir.Write("maps/rooms/test-abs/map.json", mapJSON(dir / "secret.txt"));
  // A stock background is served from the program even when the directory has a file of
  // that name.
  dir.Write("maps/stock-07-guild.svg", "decoy");
  dir.Write("maps/exhibit-1.pdf", "%PDF-1.4 exhibit one");
  dir.Write("maps/exhibit-2.pdf", "%PDF-1.4 exhibit two");
  // The zones cover three outcomes: "panel" is an iframe whose file exists, "gone" is an iframe
  // whose file was never written, and "wall" names an existing file from a zone that is not an
  // iframe.
  dir.Write("maps/rooms/test-exhibit/map.json",
            R"({"name":"展示","background":"floor.png","width":800,"height":600,"spawn":{"x":400,"y":300},)"
            R"("voice_radius":150,"zones":[)"
            R"({"id":"panel","type":"iframe","x":10,"y":10,"w":50,"h":50,"material":"exhibit-1.pdf"},)"
            R"({"id":"gone","type":"iframe","x":100,"y":10,"w":50,"h":50,"material":"exhibit-3.pdf"},)"
            R"({"id":"wall","type":"wall","x":200,"y":10,"w":50,"h":50,"material":"exhibit-2.pdf"}]})");
}

// All tests share one server and one browser identity. That browser stays joined to eight maps for
// the whole suite, because access to map files depends on a live participant. A test that ends a
// connection must therefore bring its own browser.
class RoomAssetsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RoomServer runs layAssets before it launches the process, so the server finds every map and
    // picture at startup.
    server_ = new RoomServer({}, layAssets);
    ListAnswer browser = listMaps(*server_, "あおい");
    cookie_ = browser.cookie;
    joined_ = new std::vector<Joined>();
    // A single grant and cookie serve all the joins. The order matters: kOpenMapID comes first, so
    // (*joined_)[0] is the test-open participant whose welcome a later test compares. 07-guild is
    // the one entry with no map.json laid out by layAssets.
    for (const char* map : {kOpenMapID, "test-tiled", "test-link", "test-rel", "test-up", "test-abs", "07-guild", "test-exhibit"})
      joined_->push_back(welcomeOf(*server_, openJoin(*server_, map, cookie_, browser.grant), cookie_, "あおい"));
  }
  static void TearDownTestSuite() {
    // The client connections go first, while the server still runs; deleting the server then sends
    // SIGTERM and waits for the process to exit.
    delete joined_;
    delete server_;
  }
  // An empty cookie sends no Cookie header at all, rather than one with an empty value.
  static HttpReply get(const std::string& target, const std::string& cookie) {
    return Http(server_->port, HttpCall{"GET", target, cookieHeader(cookie), {}});
  }
  // Expected bytes come from the source tree, so a reply taken from the "decoy" file in the map
  // directory would not match.
  static std::string stockFile(const std::string& name) {
    return ReadAll(std::string(VELMORA_SOURCE_DIR) + "/maps/stock/" + name);
  }

  // These are static because GoogleTest builds a new fixture object for each test, while the suite
  // set-up runs once without an object.
  static inline RoomServer* server_ = nullptr;
  static inline std::vector<Joined>* joined_ = nullptr;
  static inline std::string cookie_;
};

TEST_F(RoomAssetsTest, PublicConfigurationSetsTheIdentityCookie) {
  HttpReply r = get("/api/config", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"auth_mode\":\"shared\",\"password_required\":true}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  std::string setCookie = r.Header("Set-Cookie");
  // regex_match has to cover the whole value, so an extra, missing or reordered attribute fails,
  // not only a malformed token.
  EXPECT_TRUE(std::regex_match(setCookie, std::regex("velmora_browser=[A-Z2-7]{26}\\.[A-Za-z0-9_-]{43}; Path=/; "
                                                     "HttpOnly; SameSite=Strict")))
      << setCookie;
  // A valid cookie is kept; a forged one is replaced.
  std::string pair = cookiePair(setCookie);
  EXPECT_FALSE(get("/api/config", pair).HasHeader("Set-Cookie"));
  // Only the last character changes: A becomes B and anything else becomes A. The result always
  // differs from the original but keeps its length and alphabet, so it cannot be turned down for
  // its shape alone.
  std::string forged = pair.substr(0, pair.size() - 1) + (pair.back() == 'A' ? 'B' : 'A');
  EXPECT_NE(cookiePair(get("/api/config", forged).Header("Set-Cookie")), forged);
  // The inequality above would also hold if no cookie were sent, since an empty string differs
  // from the forged pair. This line requires that a replacement really arrives.
  EXPECT_TRUE(get("/api/config", forged).HasHeader("Set-Cookie"));
}

TEST_F(RoomAssetsTest, MapDescriptionOnlyForAJoinedBrowser) {
  // This cookie is genuinely issued by the server, but no join was ever made with it, so a valid
  // identity alone must not open a map.
  std::string stranger = cookiePair(get("/api/config", "").Header("Set-Cookie"));
  struct Case {
    const char* name;
    std::string target;
    std::string cookie;
    int status;
  } cases[] = {
      {"no cookie", "/maps/map.json?map=test-open", "", 403},
      {"no map", "/maps/map.json", cookie_, 403},
      {"a browser without a participant", "/maps/map.json?map=test-open", stranger, 403},
      {"a map the browser is not in", "/maps/map.json?map=01-round", cookie_, 403},
      {"an unknown map", "/maps/map.json?map=99-nowhere", cookie_, 403},
      {"the joined map", "/maps/map.json?map=test-open", cookie_, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = get(c.target, c.cookie);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
      EXPECT_EQ(r.Header("Cache-Control"), "private, no-store");
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      continue;
    }
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    ASSERT_TRUE(r.body.ends_with("\n"));
    // Parsed values are compared, so member order and the trailing newline play no part. Index 0
    // is the test-open participant.
    EXPECT_EQ(boost::json::parse(r.body), (*joined_)[0].welcome.at("map"));
  }
}

TEST_F(RoomAssetsTest, AccessEndsWhenTheParticipantLeaves) {
  // Called without a cookie, listMaps obtains a fresh identity, so closing this connection leaves
  // the shared browser's joins alone. The shared browser is not in 02-atelier either.
  ListAnswer b = listMaps(*server_, "ひかる");
  Joined j = welcomeOf(*server_, openJoin(*server_, "02-atelier", b.cookie, b.grant), b.cookie, "ひかる");
  EXPECT_EQ(get("/maps/map.json?map=02-atelier", b.cookie).status, 200);
  EXPECT_EQ(get("/map-guides/fieldbook.html?map=02-atelier", b.cookie).status, 200);
  j.ws->Close();
  int status = 200;
  // The server notices the closed socket in its own time, so the test polls until the status
  // changes. With 200 tries and 10 ms pauses it waits at least about two seconds before giving up.
  for (int i = 0; i < 200 && status == 200; ++i) {
    status = get("/maps/map.json?map=02-atelier", b.cookie).status;
    if (status == 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 403);
  EXPECT_EQ(get("/map-guides/fieldbook.html?map=02-atelier", b.cookie).status, 403);
}

// The map parameter decides which background counts, not mere presence on disk: floor.png is
// served for test-open but is a 404 for test-tiled. Likewise the tile under sub/ was written for
// real, yet only names directly inside the .tiles folder are answered.
TEST_F(RoomAssetsTest, BackgroundsAndTiles) {
  struct Case {
    std::string target;
    int status;
    std::string body;  // expected body of a 200
    const char* type;
  } cases[] = {
      {"/maps/stock-07-guild.svg?map=07-guild", 200, stockFile("stock-07-guild.svg"), "image/svg+xml"},
      {"/maps/stock-07-guild.svg.tiles/2-0-0.webp?map=07-guild", 200, stockFile("stock-07-guild.svg.tiles/2-0-0.webp"),
       "image/webp"},
      {"/maps/stock-07-guild.svg.tiles/0-3-2.webp?map=07-guild", 200, stockFile("stock-07-guild.svg.tiles/0-3-2.webp"),
       "image/webp"},
      {"/maps/stock-07-guild.svg.tiles/sub/2-0-0.webp?map=07-guild", 404, "", ""},
      {"/maps/stock-07-guild.svg.tiles/9-9-9.webp?map=07-guild", 404, "", ""},
      {"/maps/stock-07-guild.svg.tiles/?map=07-guild", 404, "", ""},
      {"/maps/stock-08-park.svg?map=07-guild", 404, "", ""},
      {"/maps/07-guild.json?map=07-guild", 404, "", ""},
      {"/maps/floor.png?map=test-open", 200, "floor picture", "image/png"},
      {"/maps/floor.png?map=test-tiled", 404, "", ""},
      {"/maps/tiled.png?map=test-tiled", 200, "tiled picture", "image/png"},
      {"/maps/tiled.png.tiles/0-0-0.png?map=test-tiled", 200, "tile 0-0-0", "image/png"},
      {"/maps/tiled.png.tiles/sub/0-0-0.png?map=test-tiled", 404, "", ""},
      {"/maps/tiled.png.tiles/?map=test-tiled", 404, "", ""},
      {"/maps/tiled.png.tiles?map=test-tiled", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply r = get(c.target, cookie_);
    EXPECT_EQ(r.status, c.status);
    // These two headers are required on refusals as well as on pictures, so they are checked
    // before the 404 branch leaves the loop.
    EXPECT_EQ(r.Header("Cache-Control"), "private, no-store");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
    if (c.status != 200) {
      EXPECT_EQ(r.body, "404 page not found\n");
      continue;
    }
    // EXPECT_TRUE on the comparison keeps a failure from printing whole binary pictures; the
    // message gives the size instead.
    EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes differs";
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Content-Security-Policy"), kPictureCSP);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

// A file is served as an exhibit when an iframe zone of the named map lists it as material. That
// is why exhibit-1.pdf is found through test-exhibit but not through test-open, which has no such
// zone.
TEST_F(RoomAssetsTest, ExhibitsOfIframeZones) {
  HttpReply r = get("/maps/exhibit-1.pdf?map=test-exhibit", cookie_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "%PDF-1.4 exhibit one");
  EXPECT_EQ(r.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(r.Header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'self'");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Cache-Control"), "private, no-store");
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  for (const char* target : {"/maps/exhibit-2.pdf?map=test-exhibit",  // only a wall names it
                             "/maps/exhibit-3.pdf?map=test-exhibit",  // used, but not there
                             "/maps/exhibit-1.pdf?map=test-open"}) {
    SCOPED_TRACE(target);
    HttpReply refused = get(target, cookie_);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, "404 page not found\n");
  }
}

TEST_F(RoomAssetsTest, NothingOutsideTheMapDirectory) {
  // Paths with dot segments (also encoded) are redirected to their clean form, which the
  // client page or a refusal then answers; everything else is refused.
  struct Case {
    // Cleaning works on the decoded path: /maps/tiled.png.tiles/..%2f..%2fsecret.txt climbs two
    // levels and becomes /secret.txt, with the query kept. A backslash is not a separator, so
    // those rows get a plain 404 without a redirect.
    const char* target;
    int status;
    // An empty string means the reply must carry no Location.
    const char* location;
  } cases[] = {
      {"/maps/%2e%2e/secret.txt?map=test-open", 301, "/secret.txt?map=test-open"},
      {"/maps/..%2fsecret.txt?map=test-open", 301, "/secret.txt?map=test-open"},
      {"/maps/%2e%2e%2fsecret.txt?map=test-open", 301, "/secret.txt?map=test-open"},
      {"/maps/../secret.txt?map=test-open", 301, "/secret.txt?map=test-open"},
      {"/maps/..%5csecret.txt?map=test-open", 404, ""},
      {"/maps/..\\secret.txt?map=test-open", 404, ""},
      {"/maps/%2e%2e%5c%2e%2e%5csecret.txt?map=test-open", 404, ""},
      {"/maps//etc/passwd?map=test-open", 301, "/maps/etc/passwd?map=test-open"},
      {"/maps/%2fetc%2fpasswd?map=test-open", 301, "/maps/etc/passwd?map=test-open"},
      {"/maps/etc/passwd?map=test-open", 404, ""},
      {"/maps/floor.png%00.txt?map=test-open", 400, ""},
      {"/maps/tiled.png.tiles/..%2f..%2fsecret.txt?map=test-tiled", 301, "/secret.txt?map=test-tiled"},
      {"/maps/tiled.png.tiles/%2e%2e/%2e%2e/secret.txt?map=test-tiled", 301, "/secret.txt?map=test-tiled"},
      {"/maps/tiled.png.tiles/..%5c..%5csecret.txt?map=test-tiled", 404, ""},
      // Backgrounds that point out of the directory themselves.
      {"/maps/link.png?map=test-link", 404, ""},
      {"/maps/rel-link.png?map=test-rel", 404, ""},
      {"/maps/..%2fsecret.txt?map=test-up", 301, "/secret.txt?map=test-up"},
      {"/map-guides/..%2f..%2fsecret.txt?map=test-open", 301, "/secret.txt?map=test-open"},
      {"/map-guides/%2e%2e/%2e%2e/secret.txt?map=test-open", 301, "/secret.txt?map=test-open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply r = get(c.target, cookie_);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Location"), c.location);
    EXPECT_EQ(r.body.find(kSecret), std::string::npos);
    // The redirect is followed once by hand with the same cookie, because the clean address must
    // not reveal the file either. "root:" is how a passwd file usually begins, which covers the
    // /etc/passwd rows.
    if (r.status == 301) {
      HttpReply next = get(r.Header("Location"), cookie_);
      EXPECT_EQ(next.body.find(kSecret), std::string::npos);
      EXPECT_EQ(next.body.find("root:"), std::string::npos);
    }
  }
  // The absolute background cannot even be named: its path is cleaned first.
  std::string absolute = "/maps" + (server_->dir / "secret.txt") + "?map=test-abs";
  HttpReply r = get(absolute, cookie_);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body.find(kSecret), std::string::npos);
}

TEST_F(RoomAssetsTest, GuidePagesAndAdministratorPaths) {
  HttpReply guide = get("/map-guides/fieldbook.html?map=test-open", cookie_);
  EXPECT_EQ(guide.status, 200);
  EXPECT_EQ(guide.Header("Content-Security-Policy"), kGuideCSP);
  EXPECT_EQ(guide.Header("Cache-Control"), "private, no-store");
  EXPECT_EQ(guide.Header("Referrer-Policy"), "no-referrer");
  // The page must match the built copy under web/dist byte for byte, so that build output has to
  // be present when the test runs.
  EXPECT_EQ(guide.body, ReadAll(std::string(VELMORA_SOURCE_DIR) + "/web/dist/map-guides/fieldbook.html"));
  struct Case {
    const char* target;
    std::string cookie;
  } refused[] = {
      {"/map-guides/fieldbook.html?map=test-open", ""},
      {"/map-guides/fieldbook.html", cookie_},
      {"/map-guides/fieldbook.html?map=01-round", cookie_},
      {"/map-guides/fieldbook.en.html?map=99-nowhere", cookie_},
      {"/api/admin/maps/stock-07-guild.svg?map=07-guild", cookie_},
      {"/api/admin/maps/map.json?map=test-open", cookie_},
  };
  // Each row lacks something different: the cookie, the map parameter, or a participant in the
  // named map. The last two rows name maps this browser has joined, which shows that joining does
  // not open the administrator paths.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target);
    HttpReply r = get(c.target, c.cookie);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden\n");
    EXPECT_EQ(r.Header("Cache-Control"), "private, no-store");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  }
}

}  // namespace
}  // namespace velmora::testing
