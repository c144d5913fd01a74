// The end of a joined client's connection when its reader and its writer wait on each other
// inside the WebSocket stream: the writer's closing handshake holds the write side and wants
// the read side, while the reader holds the read side and wants the write side to answer a
// frame it received. Closing the socket does not end such waits; the connection must end
// all the same, by itself and when the hub closes. Real server on 127.0.0.1, a raw browser.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "hub/connection.h"
#include "live_room.h"
#include "turn/none_provider.h"

namespace velmora::hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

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

TEST(ConnectionEnd, ReaderAndClosingWriterWaitingOnEachOtherStillEnd) {
  const struct {
    const char* name;
    bool hubCloses;  // otherwise the connection has to end by itself first
  } cases[] = {{"the hub closes", true}, {"the connection ends by itself", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    turn::noneProvider none;
    auto room = std::make_unique<LiveRoom>(&none, nullptr, config::Default(), 0ns);
    RawBrowser browser(room->port, room->Origin());
    ClientPtr client = room->peer->ClientByID(browser.id);
    ASSERT_TRUE(client);
    auto conn = std::dynamic_pointer_cast<Connection>(client->send);
    ASSERT_TRUE(conn);

    // With the connection's strand held, the writer (woken by the closed queue) and then
    // the reader (a message and, in the same read, a frame with a reserved opcode) line up
    // behind it and run in that order in one go: the writer's close takes the write side
    // and sends its frame; the reader, done with the message, reads again, finds the bad
    // frame and waits for the write side to close with an error, still holding the read
    // side, which the close then waits for.
    std::promise<void> held;
    std::promise<void> release;
    auto released = release.get_future().share();
    asio::post(conn->Executor(), [&held, released] {
      held.set_value();
      released.wait();
    });
    held.get_future().wait();
    conn->CloseSend();
    browser.SendRaw(maskedFrame(0x1, "{}") + maskedFrame(0x3, ""));
    std::this_thread::sleep_for(300ms);  // the other I/O thread reads both frames meanwhile
    release.set_value();
    std::this_thread::sleep_for(300ms);

    if (!tc.hubCloses) {
      // The connection's own watchdog closes it; the reader ends and the client leaves.
      for (int i = 0; i < 60 && room->hub->ClientCount() > 0; ++i) std::this_thread::sleep_for(100ms);
      EXPECT_EQ(room->hub->ClientCount(), 0u) << "the reader still waits inside the stream";
    }
    ASSERT_TRUE(closeWithin(room, 10s)) << "Close still waits for the connection's reader";
  }
}

}  // namespace
}  // namespace velmora::hub
