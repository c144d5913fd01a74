// The room from the outside: a browser lists the maps with the room password, joins a map
// with the grant, and others see it come, move, chat and go.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace velmora::testing {
namespace {

constexpr const char* kPassword = "correct-horse-battery";

class RoomServer {
 public:
  explicit RoomServer(const std::string& extra = "") {
    if (const char* fixed = std::getenv("VELMORA_TEST_PORT")) { port = std::atoi(fixed); external = true; return; }
    port = FreePort();
    dir.Write("config.yaml", "server:\n  addr: 127.0.0.1:" + std::to_string(port) + "\n  room_password: " + kPassword +
                                 "\n" + extra + "map:\n  dir: " + dir.str() + "/maps\n");
    process = std::make_unique<ServerProcess>(std::vector<std::string>{"-config", dir / "config.yaml"}, dir.str());
    if (!process->WaitForPort(port)) throw std::runtime_error("server did not start: " + process->Stderr());
  }
  ~RoomServer() {
    if (external) return;
    process->Signal(SIGTERM);
    process->Wait();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  TempDir dir;
  int port = 0;
  bool external = false;
  std::unique_ptr<ServerProcess> process;
};

boost::json::object parse(const std::string& text) { return boost::json::parse(text).as_object(); }

// The cookie pair "name=value" from a Set-Cookie header value.
std::string cookiePair(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }

struct Joined {
  std::unique_ptr<WsClient> ws;
  boost::json::object welcome;
  std::string id;
};

// The two steps of a browser: list with the password, then join with the grant.
Joined joinMap(const RoomServer& s, const std::string& name, const std::string& map, bool batch = true) {
  WsClient list(s.port, "/ws?list=1", s.origin());
  std::string cookie = cookiePair(list.SetCookies().at(0));
  list.SendText(R"({"type":"join","name":")" + name + R"(","password":")" + kPassword + R"("})");
  auto maps = list.Read();
  if (!maps) throw std::runtime_error("no maps answer");
  std::string grant(parse(maps->data).at("grant").as_string());
  Joined j;
  j.ws = std::make_unique<WsClient>(s.port, "/ws?map=" + map + (batch ? "&batch=1" : ""), s.origin(),
                                    std::vector<std::pair<std::string, std::string>>{{"Cookie", cookie}});
  j.ws->SendText(R"({"type":"join","grant":")" + grant + R"(","muted":false})");
  auto welcome = j.ws->Read();
  if (!welcome || welcome->data.find("\"welcome\"") == std::string::npos)
    throw std::runtime_error("no welcome: " + (welcome ? welcome->data : std::string("(closed)")) + "\n" + (s.process ? s.process->Stderr() : std::string()));
  j.welcome = parse(welcome->data);
  j.id = std::string(j.welcome.at("id").as_string());
  return j;
}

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
