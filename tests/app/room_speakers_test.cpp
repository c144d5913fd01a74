// Speaker limits through the real server: a fifth open microphone within earshot is muted
// at its join, and a second speaker on a stage is muted when it steps onto it.
#include <gtest/gtest.h>

#include "room_fixture.h"

namespace velmora::testing {
namespace {

constexpr const char* kFloorFull = "この範囲の発話枠が満員です。空いてからマイクをオンにしてください";
constexpr const char* kPodiumFull = "演台の発話枠が満員です。空いてからマイクをオンにしてください";

std::string forceMute(const char* message) {
  return std::string(R"({"locked":false,"message":")") + message + R"(","type":"force_mute"})";
}

TEST(RoomSpeakersTest, FloorAndPodiumLimits) {
  RoomServer s({}, layOpenMap);
  std::vector<Joined> speakers;
  for (int i = 0; i < 4; ++i) speakers.push_back(joinMap(s, "話者" + std::to_string(i), kOpenMapID, {.muted = false}));
  for (const auto& j : speakers) EXPECT_FALSE(userIn(j.welcome, j.id).at("muted").as_bool());

  // The fifth open microphone in earshot of the others is refused: the reason comes first,
  // then the welcome shows it muted, and so does the others' "join".
  ListAnswer fifth = listMaps(s, "五人目");
  auto ws = openJoin(s, kOpenMapID, fifth.cookie, fifth.grant, {.muted = false});
  auto first = ws->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, forceMute(kFloorFull));
  Joined e = welcomeOf(s, std::move(ws), fifth.cookie, "五人目");
  EXPECT_TRUE(userIn(e.welcome, e.id).at("muted").as_bool());
  auto note = parseObject(readThrough(*speakers[0].ws, isType("join", e.id)).back().data);
  EXPECT_TRUE(note.at("muted").as_bool());

  // One speaker at a time on the stage: the first who unmuted keeps it.
  speakers[0].ws->SendText(R"({"type":"move","x":100,"y":950,"muted":false})");
  readThrough(*speakers[2].ws, isType("move", speakers[0].id));
  speakers[1].ws->SendText(R"({"type":"move","x":200,"y":950,"muted":false})");
  EXPECT_EQ(readThrough(*speakers[1].ws, isType("force_mute")).back().data, forceMute(kPodiumFull));
  auto moved = ofType(readThrough(*speakers[2].ws, [&](const WsMessage& m) {
                        return isType("move", speakers[1].id)(m) && parseObject(m.data).at("muted").as_bool();
                      }),
                      "move", speakers[1].id);
  EXPECT_EQ(str(moved.back().at("zone")), "stage");
  // The one on the stage is not touched.
  EXPECT_TRUE(ofType(mark(speakers[0], {&speakers[0]})[0], "force_mute").empty());
}

}  // namespace
}  // namespace velmora::testing
