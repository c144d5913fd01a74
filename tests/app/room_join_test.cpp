// The room from the outside: a browser lists the maps with the room password, joins a map
// with the grant, and others see it come, move, chat and go.
#include <gtest/gtest.h>

#include "room_fixture.h"

namespace velmora::testing {
namespace {

boost::json::object parse(const std::string& text) { return parseObject(text); }

TEST(RoomJoinTest, ListsMapsAndJoinsWithTheGrant) {
  RoomServer s;
  WsClient list(s.port, "/ws?list=1", s.origin());
  ASSERT_EQ(list.SetCookies().size(), 1u);
  list.SendText(R"({"type":"join","name":"あおい","password":"correct-horse-battery"})");
  auto maps = list.Read();
  ASSERT_TRUE(maps);
  auto answer = parse(maps->data);
  EXPECT_EQ(answer.at("type").as_string(), "maps");
  auto rooms = answer.at("maps").as_array();
  ASSERT_EQ(rooms.size(), 10u);
  EXPECT_EQ(rooms[0].as_object().at("id").as_string(), "01-round");
  EXPECT_EQ(rooms[0].as_object().at("preview").as_string(), "stock-01-round-trio.webp");
  // Keys in alphabetical order.
  EXPECT_EQ(maps->data.rfind("{\"grant\":", 0), 0u);

  Joined a = joinMap(s, "あおい", "04-seminar");
  EXPECT_EQ(a.welcome.at("map").as_object().at("name").as_string(), "ひだまりゼミ室");
  EXPECT_TRUE(a.welcome.at("large").as_bool());
  EXPECT_EQ(a.welcome.at("users").as_array().size(), 1u);
  EXPECT_EQ(a.welcome.at("iceServers").as_array().size(), 1u);
  EXPECT_EQ(a.id.size(), 14u);

  Joined b = joinMap(s, "ひかる", "04-seminar");
  EXPECT_EQ(b.welcome.at("users").as_array().size(), 2u);
  auto joinNote = a.ws->ReadUntil("\"join\"");
  ASSERT_TRUE(joinNote);
  EXPECT_NE(joinNote->find(b.id), std::string::npos);

  b.ws->SendText(R"({"type":"chat","text":"こんにちは"})");
  auto chat = a.ws->ReadUntil("\"chat\"");
  ASSERT_TRUE(chat);
  EXPECT_NE(chat->find("こんにちは"), std::string::npos);

  b.ws->Close();
  auto leave = a.ws->ReadUntil("\"leave\"");
  ASSERT_TRUE(leave);
  EXPECT_NE(leave->find(b.id), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
