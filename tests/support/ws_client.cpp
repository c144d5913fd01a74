/*
 * Drives Beast's WebSocket stream from blocking test code. Construction connects the socket,
 * performs the upgrade and keeps its cookies; afterwards sends run synchronously, while reads
 * start an asynchronous operation and run the private io_context for a limited time. A failed or
 * timed-out read, like an explicit close, sets a flag that makes later reads return at once. A
 * separate function makes a throwaway upgrade attempt and reports a refusal's HTTP status.
 */
#include "support/ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <stdexcept>

namespace velmora::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// The socket is opened explicitly because its options and source address have to be set before
// connect, and that needs an open socket. Failures of the Asio calls throw.
void connectSocket(tcp::socket& socket, int port, const WsSocketOptions& options) {
  socket.open(tcp::v4());
  // Set before connecting, so that the window the server sees is already the small one.
  if (options.receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer));
  // A small segment size keeps the server's send buffer small too (it grows per segment).
  if (options.maxSegment > 0) {
    int mss = options.maxSegment;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  }
  if (!options.localAddress.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(options.localAddress), 0));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
}
}  // namespace

// ws refers to io, so io has to be declared first: it is then built before the stream and
// destroyed after it.
struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  std::vector<std::string> cookies;
  bool closed = false;
  std::string readFailure;
};

WsClient::WsClient(int port, const std::string& target, const std::string& origin,
                   const std::vector<std::pair<std::string, std::string>>& headers, const WsSocketOptions& socket)
    : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  connectSocket(beast::get_lowest_layer(ws).socket(), port, socket);
  // The stream stores the decorator and runs it when handshake builds the request, so it holds its
  // own copies of the origin and headers.
  ws.set_option(websocket::stream_base::decorator([origin, headers](websocket::request_type& req) {
    if (!origin.empty()) req.set(beast::http::field::origin, origin);
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  ws.handshake(res, "127.0.0.1:" + std::to_string(port), target);
  for (const auto& f : res)
    if (f.name() == beast::http::field::set_cookie) impl_->cookies.emplace_back(f.value());
  // 64 << 20 is 67108864 bytes (64 MiB); a larger incoming message ends the read with an error.
  ws.read_message_max(64 << 20);
}

// Closes TCP directly, without a WebSocket closing handshake, so destruction does not wait for the
// server.
WsClient::~WsClient() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

void WsClient::SendText(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsClient::SendBinary(const std::string& data) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(data));
}

std::optional<WsMessage> WsClient::Read(std::chrono::milliseconds timeout) {
  if (impl_->closed) return std::nullopt;
  beast::flat_buffer buffer;
  // would_block marks a read whose handler has not run yet; the handler overwrites it with the
  // real outcome.
  beast::error_code result = asio::error::would_block;
  impl_->ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
  // An io_context that ran out of work in an earlier Read stays stopped until restarted.
  impl_->io.restart();
  impl_->io.run_for(timeout);
  if (result == asio::error::would_block) {
    // Nothing in time: give up on this connection's read (the test failed or ends here).
    beast::get_lowest_layer(impl_->ws).cancel();
    // The cancelled handler writes to result by reference, so it gets up to 200 ms to run while
    // the locals still exist.
    impl_->io.restart();
    impl_->io.run_for(std::chrono::milliseconds(200));
    impl_->closed = true;
    impl_->readFailure = "timed out after " + std::to_string(timeout.count()) + " ms";
    return std::nullopt;
  }
  if (result) {
    impl_->closed = true;
    impl_->readFailure = result.message();
    return std::nullopt;
  }
  return WsMessage{beast::buffers_to_string(buffer.data()), impl_->ws.got_binary()};
}

// One deadline covers the skipped messages too: with 5000 ms, a non-matching message after 1200 ms
// leaves 3800 ms for the next Read.
std::optional<std::string> WsClient::ReadUntil(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto m = Read(left);
    if (!m) return std::nullopt;
    if (!m->binary && m->data.find(needle) != std::string::npos) return m->data;
  }
  return std::nullopt;
}

// Beast reports code 0 until a close frame has been received.
int WsClient::CloseCode() const { return impl_->ws.reason().code; }
std::string WsClient::CloseReason() const {
  const auto& r = impl_->ws.reason().reason;
  return std::string(r.data(), r.size());
}
bool WsClient::Closed() const { return impl_->closed; }
std::string WsClient::ReadFailure() const { return impl_->readFailure; }

// Beast sends a close frame and discards incoming messages until the peer's own arrives. The flag
// is set even if that fails.
void WsClient::Close() {
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
  impl_->closed = true;
}

std::vector<std::string> WsClient::SetCookies() const { return impl_->cookies; }

int UpgradeStatus(int port, const std::string& target, const std::string& origin, std::string* body,
                  const WsSocketOptions& socket) {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  connectSocket(beast::get_lowest_layer(ws).socket(), port, socket);
  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(beast::http::field::origin, origin);
  }));
  websocket::response_type res;
  beast::error_code ec;
  // This overload reports a refusal through ec instead of throwing, which leaves the answer
  // readable in res. On success body stays untouched.
  ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  if (!ec) return 0;
  if (body) *body = res.body();
  return static_cast<int>(res.result_int());
}

}  // namespace velmora::testing
