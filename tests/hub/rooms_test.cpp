// Maps held by the hub: the list and its previews, map updates reaching participants,
// deletion, hiding, asset access and account permissions.
#include <gtest/gtest.h>

#include <map>

#include "hub_test_peer.h"

namespace velmora::hub {
namespace {

// Gives the exact text, so comparisons also pin the member order and which members are left out.
std::string RoomJSON(const RoomInfo& r) {
  JsonWriter w;
  r.WriteJSON(w);
  return w.Take();
}

// Keeps the order of the input, so comparing the result checks sorting as well as membership.
std::vector<std::string> Ids(const std::vector<RoomInfo>& rooms) {
  std::vector<std::string> ids;
  for (const auto& r : rooms) ids.push_back(r.id);
  return ids;
}

// The preview level is the smallest n for which the larger tile side fits in 512 * 2^n. For 4000,
// 512 * 4 = 2048 is too small and 512 * 8 = 4096 fits, giving level 3; 1025 just misses 1024 and
// needs level 2. Stock backgrounds skip both the tiles and the page, and an empty name falls back
// to the id.
TEST(RoomInfo, PreviewAndPage) {
  struct Case {
    const char* name;
    std::string background;
    // Zero means no page and no tiles. The tile sizes are separate from the map's own 1200 x 800,
    // which is what the JSON reports.
    std::int64_t page, tileW, tileH;
    std::string mapName;
    const char* want;
  } cases[] = {
      {"stock svg becomes webp, page dropped", "stock-07-guild.svg", 4, 0, 0, "Guild",
       R"({"id":"r","name":"Guild","width":1200,"height":800,"preview":"stock-07-guild.webp"})"},
      {"stock blank stays", "stock-blank.svg", 0, 0, 0, "Blank",
       R"({"id":"r","name":"Blank","width":1200,"height":800,"preview":"stock-blank.svg"})"},
      {"stock other ending stays, tiles ignored", "stock-photo.png", 2, 4000, 4000, "Photo",
       R"({"id":"r","name":"Photo","width":1200,"height":800,"preview":"stock-photo.png"})"},
      {"tiles of 4000: level 3", "deck.pdf.png", 3, 4000, 4000, "Deck",
       R"({"id":"r","name":"Deck","width":1200,"height":800,"preview":"deck.pdf.png.tiles/3-0-0.png","page":3})"},
      {"6400 x 4200: level 4", "B", 0, 6400, 4200, "B",
       R"({"id":"r","name":"B","width":1200,"height":800,"preview":"B.tiles/4-0-0.png"})"},
      {"height the larger side", "tall.png", 0, 300, 1025, "Tall",
       R"({"id":"r","name":"Tall","width":1200,"height":800,"preview":"tall.png.tiles/2-0-0.png"})"},
      {"512 fits: level 0", "s.png", 0, 512, 100, "S",
       R"({"id":"r","name":"S","width":1200,"height":800,"preview":"s.png.tiles/0-0-0.png"})"},
      {"513 rounds up: level 1", "s.png", 0, 513, 100, "S",
       R"({"id":"r","name":"S","width":1200,"height":800,"preview":"s.png.tiles/1-0-0.png"})"},
      {"no tiles: the background", "plain.webp", 0, 0, 0, "",
       R"({"id":"r","name":"r","width":1200,"height":800,"preview":"plain.webp"})"},
      {"no background", "", 0, 0, 0, "Empty", R"({"id":"r","name":"Empty","width":1200,"height":800})"},
  };
  for (const auto& c : cases) {
    // A new hub for each row, so that the list holds this row's map alone and rooms[0] is the
    // right one.
    HubFixture f;
    config::MapSpec map = PlainMap(1200, 800);
    map.Background = c.background;
    map.Page = c.page;
    map.TileWidth = c.tileW;
    map.TileHeight = c.tileH;
    map.Name = c.mapName;
    // The hub stores a copy, so every field has to be set before this call.
    f.hub->UpdateRoom("r", &map);
    auto rooms = f.hub->Rooms();
    ASSERT_EQ(rooms.size(), 1u) << c.name;
    EXPECT_EQ(RoomJSON(rooms[0]), c.want) << c.name;
  }
}

// Byte order puts digits before capitals and capitals before small letters, hence "10-y", "Z",
// "a". Hiding wins over permission: "02-x" stays out of the participant's list even when the
// account's own list names it.
TEST(Rooms, OrderHiddenAndAllowed) {
  config::Config cfg = config::Default();
  cfg.Map.HiddenRooms = {"02-x"};
  HubFixture f(&cfg);
  config::MapSpec map = PlainMap(1200, 800);
  // The ids go in unsorted, so the expected order can only come from the hub.
  for (const char* id : {"a", "Z", "02-x", "10-y", "01-round", "00-alpha"}) f.hub->UpdateRoom(id, &map);

  // Administrators see everything, "01-round" first, then byte order.
  EXPECT_EQ(Ids(f.hub->Rooms()), (std::vector<std::string>{"01-round", "00-alpha", "02-x", "10-y", "Z", "a"}));
  // Participants do not see hidden maps.
  EXPECT_EQ(Ids(f.peer->ParticipantRooms(std::nullopt)),
            (std::vector<std::string>{"01-round", "00-alpha", "10-y", "Z", "a"}));
  // An account's permitted maps narrow the list further.
  EXPECT_EQ(Ids(f.peer->ParticipantRooms(std::vector<std::string>{"a", "02-x", "01-round"})),
            (std::vector<std::string>{"01-round", "a"}));
  // An empty list permits no map at all, while nullopt sets no limit. Treating the two alike would
  // show every map to an account that may enter none.
  EXPECT_TRUE(f.peer->ParticipantRooms(std::vector<std::string>{}).empty());

  // The new set replaces the old one instead of adding to it: "02-x" becomes visible again.
  f.hub->SetHiddenRooms({"01-round", "a"});
  EXPECT_EQ(Ids(f.peer->ParticipantRooms(std::nullopt)), (std::vector<std::string>{"00-alpha", "02-x", "10-y", "Z"}));
  // Hiding only filters the participants' view; all six maps are still held.
  EXPECT_EQ(f.hub->Rooms().size(), 6u);
}

// Checks the copy in both directions, on the way in and on the way out. The polygon's points
// matter most here, being nested two vectors deep, where a shallow copy would still share them.
TEST(Rooms, RoomIsADeepCopy) {
  HubFixture f;
  config::MapSpec map = PlainMap(1200, 800);
  config::ZoneSpec poly = RectZone("p", config::kZoneDiscussion, 0, 0, 0, 0);
  poly.Points = {{0, 0}, {100, 0}, {0, 100}};
  map.Zones = {poly};
  f.hub->UpdateRoom("m", &map);
  map.Zones[0].Points[0].X = 50;  // the caller's record is not the hub's
  auto got = f.hub->Room("m");
  // ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Zones[0].Points[0].X, 0);
  got->Zones[0].Points[1].X = 999;
  got->Name = "changed";
  EXPECT_EQ(f.hub->Room("m")->Zones[0].Points[1].X, 100);
  EXPECT_EQ(f.hub->Room("m")->Name, "test");
  EXPECT_FALSE(f.hub->Room("nope"));
  // An empty id or no record is ignored.
  f.hub->UpdateRoom("", &map);
  f.hub->UpdateRoom("x", nullptr);
  // Still one map: neither the empty id nor "x" was stored.
  EXPECT_EQ(f.hub->Rooms().size(), 1u);
}

// Each test starts with "m" stored at 1200 x 800, and then replaces it to see what happens to
// those already inside.
struct UpdateTest : ::testing::Test {
  HubFixture f;
  config::MapSpec map = PlainMap(1200, 800);
  void SetUp() override { f.hub->UpdateRoom("m", &map); }
  // Builds the expected message from the participant's present state, so call it after the update
  // under test, not before.
  static std::string MovedRecord(const ClientPtr& c) {
    JsonWriter w;
    w.BeginObject().Key("type").String("move");
    c->user.WriteMembers(w);
    w.EndObject();
    return w.Take();
  }
};

// A position outside the new bounds is pulled to the nearest edge, one axis at a time: (800, 300)
// on a 500 x 500 map becomes (500, 300). Someone already within the bounds stays put and causes no
// move message.
TEST_F(UpdateTest, ShrinkingMovesParticipantsAndTellsTheMap) {
  auto far = f.Join({.id = "u-far", .at = config::Point{800, 300}});
  auto inside = f.Join({.id = "u-in", .at = config::Point{100, 100}, .batch = false});
  auto other = f.Join({.id = "u-other", .mapID = "n", .at = config::Point{800, 300}});
  // Both fields are set so that the move message has to carry them; with default values their
  // absence would go unnoticed.
  f.peer->Edit([&] {
    far->user.avatar = "/9j/";
    far->user.muteLocked = true;
  });
  // Clears what the joins queued. The exact comparisons below would otherwise see those messages
  // too.
  f.Drain({far, inside, other});
  const std::uint64_t version = far->version;

  config::MapSpec small = PlainMap(500, 500);
  f.hub->UpdateRoom("m", &small);
  EXPECT_EQ(far->user.x, 500);
  EXPECT_EQ(far->user.y, 300);
  EXPECT_EQ(far->version, version);  // binary receivers keep their base
  EXPECT_EQ(inside->user.x, 100);

  const std::string updated = R"({"type":"map_updated","map":)" + config::MapSpecJSON(small) + "}";
  const std::string moved =
      R"({"type":"move","slot":1,"mute_locked":true,"avatar":"/9j/","id":"u-far","name":"u-far","x":500,"y":300,"zone":"","muted":true})";
  // Ties the helper to a literal text once, so that the next test can rely on the helper alone.
  EXPECT_EQ(MovedRecord(far), moved);
  // The map comes before the move, so a receiver knows the new bounds when the new position
  // arrives. The moved participant is told as well, and joining with batch off makes no
  // difference.
  for (const auto& c : {far, inside}) EXPECT_EQ(HubTestPeer::Out(c).Take(), (std::vector<std::string>{updated, moved}));
  EXPECT_TRUE(HubTestPeer::Out(other).Take().empty());
  // This participant stands at the same point on map "n", so an update that ignored the map id
  // would move it too.
  EXPECT_EQ(other->user.x, 800);

  // The stored map is a copy of the caller's.
  small.Width = 10;
  EXPECT_EQ(f.hub->Room("m")->Width, 500);
}

TEST_F(UpdateTest, NewWallSendsTheParticipantToASpawnPoint) {
  auto c = f.Join({.id = "u-c", .at = config::Point{300, 300}});
  auto d = f.Join({.id = "u-d", .at = config::Point{700, 700}});
  f.Drain({c, d});
  config::MapSpec walled = PlainMap(1200, 800);
  // The wall covers 250 to 350 on both axes, so it catches the participant at (300, 300) and
  // misses the one at (700, 700). The spawn zone's middle, (50, 50), also lies inside "corner",
  // which shows that the zone is worked out again after the move.
  walled.Zones = {
      RectZone("entry", config::kZoneSpawn, 0, 0, 100, 100),
      RectZone("block", config::kZoneWall, 250, 250, 100, 100),
      RectZone("corner", config::kZoneIframe, 0, 0, 60, 60),
  };
  f.hub->UpdateRoom("m", &walled);
  // The one spawn zone's interior point (the spiral's first point) is free.
  EXPECT_EQ(c->user.x, 50);
  EXPECT_EQ(c->user.y, 50);
  EXPECT_EQ(c->user.zone, "corner");
  EXPECT_EQ(d->user.x, 700);
  // Only moves are kept, since the map update is queued as well. Exactly one is expected: the
  // participant who stayed put gets none of its own.
  auto toD = OfType(HubTestPeer::Out(d).Take(), "move");
  EXPECT_EQ(toD, std::vector<std::string>{MovedRecord(c)});
}

TEST_F(UpdateTest, ClosedHubStillStores) {
  f.hub->Close();
  config::MapSpec small = PlainMap(500, 500);
  f.hub->UpdateRoom("m", &small);
  EXPECT_EQ(f.hub->Room("m")->Width, 500);
}

// Occupancy is checked first, then the storage callback runs, and the hub forgets the map only if
// the callback succeeds. Any other order could lose a map that is in use or still on disk.
TEST(DeleteEmptyRoom, OccupiedFailingAndDone) {
  config::Config cfg = config::Default();
  cfg.Map.HiddenRooms = {"m"};
  HubFixture f(&cfg);
  config::MapSpec map = PlainMap(1200, 800);
  f.hub->UpdateRoom("m", &map);
  auto c = f.Join({.id = "u-c"});

  // Shared by all three callbacks, to show when storage is touched and when it is not.
  int storageCalls = 0;
  auto st = f.hub->DeleteEmptyRoom("m", [&]() -> Status {
    ++storageCalls;
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "room is occupied");
  EXPECT_EQ(storageCalls, 0);
  EXPECT_TRUE(f.hub->Room("m"));

  // Removing the last participant is what makes the map empty and lets the next attempt reach
  // storage.
  f.hub->removeClient(c);
  st = f.hub->DeleteEmptyRoom("m", [&]() -> Status {
    ++storageCalls;
    return Fail("disk says no");
  });
  ASSERT_FALSE(st);
  // The callback's own error is handed through, and both the map and its hidden mark survive, so
  // the deletion can be tried again.
  EXPECT_EQ(st.error().message, "disk says no");
  EXPECT_TRUE(f.hub->Room("m"));
  EXPECT_TRUE(f.peer->Hidden("m"));

  st = f.hub->DeleteEmptyRoom("m", [&]() -> Status {
    ++storageCalls;
    return Ok();
  });
  EXPECT_TRUE(st);
  // One failed and one successful call; the refused first attempt added none.
  EXPECT_EQ(storageCalls, 2);
  EXPECT_FALSE(f.hub->Room("m"));
  // The hidden mark goes with the map, so it does not linger for a later map with the same id.
  EXPECT_FALSE(f.peer->Hidden("m"));
}

// A token opens only the map on which its holder is present. The third participant has no token,
// so an empty one must not match that connection and open "a".
TEST(AssetAllowed, ByBrowserTokenAndMap) {
  HubFixture f;
  f.Join({.id = "u-1", .mapID = "a", .assetToken = "TOKENA"});
  f.Join({.id = "u-2", .mapID = "b", .assetToken = "TOKENB"});
  f.Join({.id = "u-3", .mapID = "a"});  // a connection without a browser identity
  struct Case {
    const char* map;
    const char* token;
    bool want;
  } cases[] = {
      {"a", "TOKENA", true}, {"b", "TOKENB", true}, {"b", "TOKENA", false},
      {"a", "TOKENB", false}, {"a", "", false}, {"c", "TOKENA", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.hub->AssetAllowed(c.map, c.token), c.want) << c.map << " " << c.token;
}

// The fake store gives three kinds of answer: a list of maps, nullopt for no limit, and a failure
// when the account has no entry. A failure counts as no access.
TEST(RecheckAccess, KicksOnlyTheAccountOutsideItsMaps) {
  FakeAccountStore store;
  store.allowed["alice"] = std::vector<std::string>{"a"};
  store.allowed["bob"] = std::nullopt;  // every map
  HubFixture f(nullptr, &store);
  auto alice = f.Join({.id = "u-alice", .mapID = "a", .login = "alice"});
  auto bob = f.Join({.id = "u-bob", .mapID = "a", .login = "bob"});
  auto guest = f.Join({.id = "u-guest", .mapID = "a"});

  // Both are where they may be, so these two calls must change nothing.
  f.hub->RecheckAccess("alice");
  f.hub->RecheckAccess("bob");
  EXPECT_TRUE(f.peer->Registered(alice));

  // The account's list no longer holds the map it is on; the recheck reads the store again and
  // removes the connection.
  store.allowed["alice"] = std::vector<std::string>{"b"};
  f.hub->RecheckAccess("alice");
  EXPECT_FALSE(f.peer->Registered(alice));
  EXPECT_TRUE(f.peer->Registered(bob));
  // Someone who joined without a login stays, although on the same map as the removed account.
  EXPECT_TRUE(f.peer->Registered(guest));

  store.allowed.erase("bob");  // the store fails for bob
  f.hub->RecheckAccess("bob");
  EXPECT_FALSE(f.peer->Registered(bob));
  EXPECT_TRUE(f.peer->Registered(guest));
}

}  // namespace
}  // namespace velmora::hub
