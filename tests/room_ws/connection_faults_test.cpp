// Room connections in one process, on real sockets, where a test can reach inside: a fault
// in one connection ends that connection with a log line and nothing else; a connection
// that arrives as the hub closes does not live on; and a connection whose reader and
// closing writer meet inside the WebSocket stream still ends, by itself and when the hub
// closes.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "room_ws/live_room.h"
#include "room_ws/transport.h"
#include "support/log_capture.h"

namespace velmora::hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::WsClient;

// A logger that fails on one chat line, as a broken component inside the hub would.
class FaultyLogger : public ActivityLogger {
 public:
  void Record(const LogEntry&) override {}
  void CheckChat(const LogEntry&, std::string_view text) override {
    if (text == "boom") throw std::runtime_error("logger failed on purpose");
  }
};

std::string idOf(const std::string& welcome) {
  return std::string(boost::json::parse(welcome).at("id").as_string());
}

TEST(RoomConnectionFaults, AnExceptionInOneConnectionEndsOnlyThatConnectionWithALogLine) {
  velmora::testing::LogCapture log;
  FaultyLogger logger;
  LiveRoom room({.logger = &logger});
  boost::json::object welcome;
  auto faulty = room.Join("faulty", &welcome);
  const std::string faultyID(welcome.at("id").as_string());
  auto bystander = room.Join("bystander");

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
  EXPECT_EQ(room.hub->ClientCount(), 1u);
  EXPECT_TRUE(log.WaitFor("[ERROR] room connection reader: logger failed on purpose"));

  auto late = room.Join("late", &welcome);
  EXPECT_FALSE(idOf(boost::json::serialize(welcome)).empty()) << "the room still admits";
}

TEST(RoomConnectionFaults, AConnectionHandedOverAfterTheHubClosedIsClosedNotKeptAlive) {
  std::thread closer;
  Hub* hub = nullptr;
  // The hub closes after the upgrade was checked and before the handshake begins.
  LiveRoom room({.prepare = [&](Hub& h, HubTestPeer&) { hub = &h; },
                 .afterServeWS = [&](http::Request&, http::Response& resp) {
                   if (!resp.takeover || closer.joinable()) return;
                   closer = std::thread([&] { hub->Close(); });
                   while (!hub->Closed()) std::this_thread::yield();
                 }});
  WsClient ws(room.port, "/ws?map=m", room.Origin());
  for (int i = 0; i < 30 && !ws.Closed(); ++i) ws.Read(100ms);
  EXPECT_TRUE(ws.Closed()) << "the server kept the connection: " << ws.ReadFailure();
  closer.join();
}

// One final frame as a browser sends it: masked, with a payload under 126 bytes.
std::string maskedFrame(unsigned opcode, std::string_view payload) {
  constexpr unsigned char key[4] = {0x3a, 0x91, 0x5c, 0xe7};
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  f += static_cast<char>(0x80 | payload.size());
  f.append(reinterpret_cast<const char*>(key), sizeof key);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// A joined browser that can then put any bytes on the wire.
class RawBrowser {
 public:
  RawBrowser(int port, const std::string& origin) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& r) { r.set(beast::http::field::origin, origin); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws?map=m");
    ws_.text(true);
    ws_.write(asio::buffer(std::string(R"({"type":"join","name":"bob","password":")") + kLiveRoomPassword + "\"}"));
    for (;;) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      auto message = boost::json::parse(beast::buffers_to_string(buffer.data())).as_object();
      if (message.at("type") == "welcome") {
        id = std::string(message.at("id").as_string());
        break;
      }
    }
  }
  // One write, so that the frames reach the server in one piece.
  void SendRaw(const std::string& bytes) { asio::write(ws_.next_layer(), asio::buffer(bytes)); }

  std::string id;

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

// Closes the hub on a thread of its own; false when Close has not returned within `limit`.
// The room is then left alive for good: destroying it would wait in Close again.
bool closeWithin(std::unique_ptr<LiveRoom>& room, std::chrono::seconds limit) {
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  std::thread closer([hub = room->hub.get(), closed] {
    hub->Close();
    closed->set_value();
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    closer.detach();
    static_cast<void>(room.release());
    return false;
  }
  closer.join();
  return true;
}

TEST(ConnectionEnd, ReaderAndClosingWriterMeetingInsideTheStreamStillEnd) {
  const struct {
    const char* name;
    std::string frames;  // what the browser sends as its queue is closed
    bool hubCloses;      // otherwise the connection has to end by itself first
  } cases[] = {
      {"a reserved opcode, the hub closes", maskedFrame(0x1, "{}") + maskedFrame(0x3, ""), true},
      {"a reserved opcode, by itself", maskedFrame(0x1, "{}") + maskedFrame(0x3, ""), false},
      {"the browser's own close, the hub closes", maskedFrame(0x1, "{}") + maskedFrame(0x8, "\x03\xe8"), true},
      {"the browser's own close, by itself", maskedFrame(0x1, "{}") + maskedFrame(0x8, "\x03\xe8"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto room = std::make_unique<LiveRoom>(LiveRoom::Options{});
    RawBrowser browser(room->port, room->Origin());
    ClientPtr client = room->peer->ClientByID(browser.id);
    ASSERT_TRUE(client);
    auto conn = std::dynamic_pointer_cast<room_ws::Transport>(client->send);
    ASSERT_TRUE(conn);

    // With the connection's strand held, the writer (woken by the closed queue) and then
    // the reader (a message and, in the same read, the next frame) line up behind it and
    // run in that order in one go: the writer ends its sending while the reader, done with
    // the message, reads again and meets a frame that makes the stream want to write.
    std::promise<void> held;
    std::promise<void> release;
    auto released = release.get_future().share();
    asio::post(conn->Executor(), [&held, released] {
      held.set_value();
      released.wait();
    });
    held.get_future().wait();
    conn->CloseSend();
    browser.SendRaw(tc.frames);
    // Lets the other I/O thread take both frames off the socket while the strand is held:
    // this only makes the meeting likely; the checks below hold whatever the timing.
    std::this_thread::sleep_for(200ms);
    release.set_value();

    if (!tc.hubCloses) {
      // The reader ends by itself and the client leaves.
      for (int i = 0; i < 100 && room->hub->ClientCount() > 0; ++i) std::this_thread::sleep_for(50ms);
      EXPECT_EQ(room->hub->ClientCount(), 0u) << "the reader still waits inside the stream";
    }
    ASSERT_TRUE(closeWithin(room, 10s)) << "Close still waits for the connection's reader";
  }
}

TEST(ConnectionEnd, AKickedBrowserGetsItsErrorThenACloseFrameAndOneLeave) {
  LiveRoom room({});
  boost::json::object welcome;
  auto kicked = room.Join("kicked", &welcome);
  const std::string id(welcome.at("id").as_string());
  auto other = room.Join("other");
  ASSERT_TRUE(room.hub->KickUser(id));
  auto error = kicked->ReadUntil("\"error\"");
  ASSERT_TRUE(error) << kicked->ReadFailure();
  EXPECT_NE(error->find("\"kicked\""), std::string::npos);
  for (int i = 0; i < 30 && !kicked->Closed(); ++i) kicked->Read(100ms);
  EXPECT_TRUE(kicked->Closed());
  EXPECT_EQ(kicked->CloseCode(), websocket::close_code::none) << "a close frame with an empty payload";
  auto leave = other->ReadUntil("\"leave\"");
  ASSERT_TRUE(leave);
  EXPECT_NE(leave->find(id), std::string::npos);
}

}  // namespace
}  // namespace velmora::hub
