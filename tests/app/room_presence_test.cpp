// Joining and leaving as the others see it: the welcome, the join announcement, mute and
// slot numbering, spawn points, and exactly one leave however a connection ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "config/map_spec.h"
#include "room_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

TEST(RoomPresenceTest, WelcomeCarriesMapUsersTokenAndIceServers) {
  RoomServer s;
  Joined a = joinMap(s, "あおい", "04-seminar", {.muted = std::nullopt});
  const std::string raw = [&] {
    // The keys in their order, read from a second welcome.
    ListAnswer l = listMaps(s, "ひかる");
    auto ws = openJoin(s, "04-seminar", l.cookie, l.grant, {.muted = false});
    return ws->Read()->data;
  }();
  std::size_t last = 0;
  for (const char* key : {R"({"map":{)", R"(,"large":true,"image_token":")", R"(,"type":"welcome","id":"u-)",
                          R"(,"users":[)", R"(,"iceServers":[)"}) {
    std::size_t at = raw.find(key);
    ASSERT_NE(at, std::string::npos) << key << " in " << raw;
    EXPECT_GE(at, last) << key;
    last = at;
  }

  const auto& w = a.welcome;
  EXPECT_TRUE(std::regex_match(a.id, std::regex("u-[0-9a-f]{12}"))) << a.id;
  EXPECT_TRUE(std::regex_match(str(w.at("image_token")), std::regex("[A-Z2-7]{26}"))) << w.at("image_token");
  // The map as loaded: the stock description of 04-seminar.
  auto stock = config::ParseMapSpec(ReadAll(std::string(VELMORA_SOURCE_DIR) + "/maps/stock/04-seminar.json"));
  ASSERT_TRUE(stock);
  auto sent = config::ParseMapSpec(boost::json::serialize(w.at("map")));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Name, stock->Name);
  EXPECT_EQ(sent->Zones.size(), stock->Zones.size());
  EXPECT_EQ(sent->VoiceRadius, stock->VoiceRadius);
  // "users" holds the new client itself; muted is true when the join leaves it out.
  auto users = w.at("users").as_array();
  ASSERT_EQ(users.size(), 1u);
  auto self = users[0].as_object();
  EXPECT_EQ(str(self.at("id")), a.id);
  EXPECT_EQ(str(self.at("name")), "あおい");
  EXPECT_EQ(self.at("slot").to_number<int>(), 1);
  EXPECT_TRUE(self.at("muted").as_bool());
  EXPECT_FALSE(self.contains("avatar"));
  EXPECT_FALSE(self.contains("mute_locked"));
  // One STUN entry from the default provider.
  auto ice = w.at("iceServers").as_array();
  ASSERT_EQ(ice.size(), 1u);
  std::string urls = boost::json::serialize(ice[0].as_object().at("urls"));
  EXPECT_NE(urls.find("stun:"), std::string::npos) << urls;
  EXPECT_FALSE(ice[0].as_object().contains("credential"));
}

TEST(RoomPresenceTest, JoinReachesOthersOnlyWithSlotsAndMute) {
  RoomServer s;
  Joined a = joinMap(s, "あおい", "01-round");
  std::string avatar = jpegAvatar(48, 48);
  Joined b = joinMap(s, "ひかる", "01-round", {.muted = false, .avatar = avatar});
  EXPECT_EQ(a.slot, 1);
  EXPECT_EQ(b.slot, 2);

  auto raw = readThrough(*a.ws, isType("join", b.id)).back().data;
  EXPECT_EQ(keysOf(raw), (std::vector<std::string>{"slot", "avatar", "type", "id", "name", "x", "y", "zone", "muted"}));
  auto note = parseObject(raw);
  EXPECT_EQ(note.at("slot").to_number<int>(), 2);
  EXPECT_EQ(str(note.at("avatar")), avatar);
  EXPECT_EQ(str(note.at("name")), "ひかる");
  EXPECT_EQ(num(note.at("x")), b.x);
  EXPECT_EQ(num(note.at("y")), b.y);
  EXPECT_EQ(note.at("zone"), userIn(b.welcome, b.id).at("zone"));
  EXPECT_FALSE(note.at("muted").as_bool());
  // Without an avatar the member is left out.
  Joined c = joinMap(s, "つばさ", "01-round");
  EXPECT_EQ(keysOf(readThrough(*a.ws, isType("join", c.id)).back().data),
            (std::vector<std::string>{"slot", "type", "id", "name", "x", "y", "zone", "muted"}));
  // The welcome of the second lists both, each as the other sees it.
  EXPECT_EQ(b.welcome.at("users").as_array().size(), 2u);
  EXPECT_EQ(str(userIn(b.welcome, b.id).at("avatar")), avatar);
  EXPECT_FALSE(userIn(b.welcome, b.id).at("muted").as_bool());
  EXPECT_TRUE(userIn(b.welcome, a.id).at("muted").as_bool());

  // The newcomer is not told about itself; other maps hear nothing.
  Joined elsewhere = joinMap(s, "そら", "02-atelier");
  auto seenByB = mark(b, {&b})[0];
  EXPECT_TRUE(ofType(seenByB, "join", b.id).empty());
  EXPECT_EQ(ofType(seenByB, "join", c.id).size(), 1u);
  auto seenByA = mark(a, {&a})[0];
  EXPECT_TRUE(ofType(seenByA, "join", elsewhere.id).empty());

  // Slots are not reused at once: after slot 2 leaves, the next joiner gets 5.
  EXPECT_EQ(c.slot, 3);
  EXPECT_EQ(elsewhere.slot, 4);
  b.ws->Close();
  readThrough(*a.ws, isType("leave", b.id));
  Joined d = joinMap(s, "みなと", "01-round");
  EXPECT_EQ(d.slot, 5);
}

TEST(RoomPresenceTest, SpawnPointsLieInSpawnZonesApart) {
  RoomServer s;
  std::vector<Joined> joined;
  for (int i = 0; i < 6; ++i) joined.push_back(joinMap(s, "客" + std::to_string(i), "05-camp"));
  auto spec = config::ParseMapSpec(boost::json::serialize(joined[0].welcome.at("map")));
  ASSERT_TRUE(spec);
  std::vector<const config::ZoneSpec*> spawns;
  for (const auto& z : spec->Zones)
    if (z.Type == "spawn") spawns.push_back(&z);
  ASSERT_FALSE(spawns.empty());
  // The first joiner stands on the first spawn zone's interior point.
  config::Point first = spawns[0]->Interior();
  EXPECT_DOUBLE_EQ(joined[0].x, first.X);
  EXPECT_DOUBLE_EQ(joined[0].y, first.Y);
  for (std::size_t i = 0; i < joined.size(); ++i) {
    SCOPED_TRACE(i);
    config::Point p{joined[i].x, joined[i].y};
    EXPECT_TRUE(std::any_of(spawns.begin(), spawns.end(), [&](const config::ZoneSpec* z) { return z->Contains(p); }))
        << p.X << "," << p.Y;
    // Spawn zones are never reported as the zone a participant stands in.
    EXPECT_EQ(str(userIn(joined.back().welcome, joined[i].id).at("zone")), "");
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_GE(std::hypot(joined[i].x - joined[j].x, joined[i].y - joined[j].y), 32.0) << "apart from " << j;
  }
}

TEST(RoomPresenceTest, EveryEndOfAConnectionGivesExactlyOneLeave) {
  RoomServer s;
  Joined watcher = joinMap(s, "見守り", "01-round");
  struct Case {
    const char* name;
    std::function<void(Joined&)> end;
  } cases[] = {
      {"close frame", [](Joined& j) { j.ws->Close(); }},
      {"socket dropped", [](Joined& j) { j.ws.reset(); }},
      {"second join", [](Joined& j) { j.ws->SendText(R"({"type":"join","name":"again"})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Joined leaver = joinMap(s, "去る人", "01-round");
    readThrough(*watcher.ws, isType("join", leaver.id));
    c.end(leaver);
    auto seen = readThrough(*watcher.ws, isType("leave", leaver.id));
    EXPECT_EQ(seen.back().data, R"({"type":"leave","id":")" + leaver.id + R"("})");
    // Nothing more about it follows.
    auto after = mark(watcher, {&watcher})[0];
    EXPECT_TRUE(ofType(after, "leave").empty());
  }
}

// A stop signal ends every connection in every state, says "leave" to nobody, and the
// process ends in order.
TEST(RoomPresenceShutdownTest, ConnectionsInEveryStateEndWithTheServer) {
  RoomServer s({.server = "  max_participants: 2\n"});
  Joined a = joinMap(s, "あおい", "01-round", {.socket = {.localAddress = "127.0.0.2"}});
  Joined b = joinMap(s, "ひかる", "01-round", {.batch = false, .socket = {.localAddress = "127.0.0.3"}});
  readThrough(*a.ws, isType("join", b.id));
  ListAnswer c = listMaps(s, "つばさ");
  WsClient waiting(s.port, "/ws?map=01-round&wait=1", s.origin(), cookieHeader(c.cookie));
  ASSERT_TRUE(waiting.Read());  // {"type":"waiting",...,"full":true}
  WsClient silent(s.port, "/ws?list=1", s.origin());  // upgraded, never sends its join
  a.ws->SendText(R"({"type":"move","x":300,"y":300,"muted":true})");
  readThrough(*b.ws, isType("move", a.id));

  s.process->Signal(SIGTERM);
  EXPECT_EQ(s.process->Wait(), 0) << s.log();
  for (Joined* j : {&a, &b}) {
    while (auto m = j->ws->Read(5s)) EXPECT_FALSE(isType("leave")(*m)) << m->data;
    EXPECT_TRUE(j->ws->Closed());
  }
  while (auto m = waiting.Read(5s)) EXPECT_TRUE(isType("waiting")(*m)) << m->data;
  EXPECT_FALSE(silent.Read(5s));
  EXPECT_NE(s.log().find("Shutting down server..."), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
