// Room connections in one process, on real sockets, where a test can reach inside: a fault in
// one connection ends that connection with a log line and nothing else, and a connection
// that arrives as the hub closes does not live on.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "config/config.h"
#include "http/server.h"
#include "hub/asio_task_runner.h"
#include "hub/hub.h"
#include "hub/hub_test_peer.h"
#include "support/log_capture.h"
#include "support/ws_client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;

constexpr const char* kRoomPassword = "correct-horse-1";

// A logger that fails on one chat line, as a broken component inside the hub would.
class FaultyLogger : public hub::ActivityLogger {
 public:
  void Record(const hub::LogEntry&) override {}
  void CheckChat(const hub::LogEntry&, std::string_view text) override {
    if (text == "boom") throw std::runtime_error("logger failed on purpose");
  }
};


// A hub behind the real HTTP server on 127.0.0.1, served by two I/O threads.
struct InProcessRoom {
  boost::asio::io_context io;
  config::Config cfg;
  FaultyLogger logger;
  std::unique_ptr<hub::Hub> room;
  boost::asio::thread_pool blocking{1};
  std::unique_ptr<http::Server> server;
  std::vector<std::thread> threads;
  std::function<void(http::Request&, http::Response&)> afterServeWS;
  int port = 0;

  InProcessRoom() {
    cfg.Server.RoomPassword = kRoomPassword;
    hub::HubOptions o;
    o.logger = &logger;
    o.tasks = hub::NewAsioTaskRunner(io.get_executor());
    room = std::make_unique<hub::Hub>(&cfg, nullptr, std::move(o));
    config::MapSpec map = hub::PlainMap(1000, 1000, 300);
    room->UpdateRoom("m", &map);
    http::ServerOptions options;
    options.addr = "127.0.0.1:0";
    server = std::make_unique<http::Server>(io, options, http::OneHandler([this](http::Request& req, http::Response& resp) {
      room->ServeWS(req, resp);
      if (afterServeWS) afterServeWS(req, resp);
    }), blocking);
    EXPECT_TRUE(server->Listen());
    std::string addr = server->LocalAddr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    server->Serve([](Status) {});
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~InProcessRoom() {
    room->Close();
    (void)server->Shutdown(std::chrono::steady_clock::now() + 5s);
    io.stop();
    for (auto& t : threads) t.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Joins map "m" and reads up to the welcome; returns the client and its user id.
  std::pair<std::unique_ptr<WsClient>, std::string> Join(const std::string& name) {
    auto ws = std::make_unique<WsClient>(port, "/ws?map=m", origin());
    ws->SendText(R"({"type":"join","name":")" + name + R"(","password":")" + kRoomPassword + R"("})");
    auto welcome = ws->ReadUntil("\"welcome\"");
    EXPECT_TRUE(welcome) << ws->ReadFailure();
    std::string id;
    if (welcome) id = std::string(boost::json::parse(*welcome).at("id").as_string());
    return {std::move(ws), id};
  }
};

TEST(RoomConnectionFaults, AnExceptionInOneConnectionEndsOnlyThatConnectionWithALogLine) {
  velmora::testing::LogCapture log;
  InProcessRoom room;
  auto [faulty, faultyID] = room.Join("faulty");
  auto [bystander, bystanderID] = room.Join("bystander");

  faulty->SendText(R"({"type":"chat","text":"boom"})");
  // The faulty connection ends...
  for (int i = 0; i < 50 && !faulty->Closed(); ++i) faulty->Read(100ms);
  EXPECT_TRUE(faulty->Closed()) << faulty->ReadFailure();
  // ...its client leaves the room, and everybody else carries on.
  auto leave = bystander->ReadUntil("\"leave\"");
  ASSERT_TRUE(leave) << bystander->ReadFailure();
  EXPECT_NE(leave->find(faultyID), std::string::npos);
  bystander->SendText(R"({"type":"chat","text":"still here"})");
  EXPECT_TRUE(bystander->ReadUntil("still here")) << bystander->ReadFailure();
  EXPECT_EQ(room.room->ClientCount(), 1u);
  EXPECT_TRUE(log.WaitFor("[ERROR] room connection reader: logger failed on purpose"));

  auto [late, lateID] = room.Join("late");
  EXPECT_FALSE(lateID.empty()) << "the room still admits";
}

TEST(RoomConnectionFaults, AConnectionHandedOverAfterTheHubClosedIsClosedNotKeptAlive) {
  InProcessRoom room;
  std::thread closer;
  // The hub closes after the upgrade was checked and before the handshake begins.
  room.afterServeWS = [&](http::Request&, http::Response& resp) {
    if (!resp.takeover || closer.joinable()) return;
    closer = std::thread([&] { room.room->Close(); });
    while (!room.room->Closed()) std::this_thread::yield();
  };
  WsClient ws(room.port, "/ws?map=m", room.origin());
  for (int i = 0; i < 30 && !ws.Closed(); ++i) ws.Read(100ms);
  EXPECT_TRUE(ws.Closed()) << "the server kept the connection: " << ws.ReadFailure();
  closer.join();
}

}  // namespace
}  // namespace velmora
