#include "room_ws/transport.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/escaped.h"
#include "base/scope_exit.h"
#include "hub/wire.h"

namespace velmora::room_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

Transport::Transport(Stream ws) : ws_(std::move(ws)), signal_(ws_.get_executor(), 1) {}

bool Transport::TryPush(std::string message, bool binary) {
  {
    std::lock_guard lock(qmu_);
    if (sendClosed_ || queue_.size() >= hub::kSendQueueCapacity) return false;
    queue_.push_back(Message{std::move(message), binary});
  }
  Wake();
  return true;
}

std::size_t Transport::Size() const {
  std::lock_guard lock(qmu_);
  return queue_.size();
}

void Transport::Clear() {
  std::lock_guard lock(qmu_);
  queue_.clear();
}

void Transport::CloseSend() {
  {
    std::lock_guard lock(qmu_);
    if (sendClosed_) return;
    sendClosed_ = true;
  }
  Wake();
}

void Transport::CloseConnection() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
}

void Transport::Wake() { signal_.try_send(boost::system::error_code{}); }

asio::awaitable<void> Transport::WaitWake(Steady::time_point deadline) {
  if (deadline == Steady::time_point::max()) {
    co_await signal_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  // The timer wakes us like anybody else would, so there is one thing to wait for.
  asio::steady_timer timer(ws_.get_executor());
  timer.expires_at(deadline);
  std::weak_ptr<Transport> weak = weak_from_this();
  timer.async_wait([weak](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->Wake();
  });
  co_await signal_.async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
}

void Transport::CloseSocket() {
  boost::system::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).socket().close(ec);
}

void Transport::PrepareAccept(std::vector<std::string> setCookies) {
  beast::get_lowest_layer(ws_).expires_never();
  ws_.read_message_max(kReadLimit);
  ws_.set_option(websocket::stream_base::decorator([cookies = std::move(setCookies)](websocket::response_type& res) {
    for (const auto& c : cookies) res.insert(beast::http::field::set_cookie, c);
  }));
  ws_.set_option(websocket::stream_base::timeout{20s, websocket::stream_base::none(), false});
}

asio::awaitable<bool> Transport::Accept(const beast::http::request<beast::http::string_body>& request) {
  auto [ec] = co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  co_return !ec;
}

void Transport::StartWatchdog() {
  auto self = shared_from_this();
  asio::co_spawn(ws_.get_executor(), watchdog(), EndOnFault("room connection watchdog", [self] { self->CloseSocket(); }));
}

// Closes the socket when a deadline passes; asks the writer for pings.
asio::awaitable<void> Transport::watchdog() {
  auto self = shared_from_this();
  asio::steady_timer timer(ws_.get_executor());
  auto closingSince = Steady::time_point::max();
  while (!ended_) {
    timer.expires_after(1s);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ended_) break;
    auto now = Steady::now();
    if (now >= readDeadline_ || now >= writeDeadline_) {
      CloseSocket();
      break;
    }
    // Once our close frame is out (or, on an oversized or malformed frame, the stream's
    // own, sent from inside the pending read), the peer has a second to close: one that
    // never does is cut off, so that the read ends and the client leaves the room.
    if (ws_.is_open() && !sendingFinished_) {
      closingSince = Steady::time_point::max();
    } else if (closingSince == Steady::time_point::max()) {
      closingSince = now;
    } else if (now - closingSince >= kCloseWait) {
      CloseSocket();
      break;
    }
    if (now >= nextPing_) {
      nextPing_ = now + kPingPeriod;
      pingDue_ = true;
      Wake();
    }
  }
}

void Transport::StartWriter() {
  nextPing_ = Steady::now() + kPingPeriod;
  auto self = shared_from_this();
  asio::co_spawn(ws_.get_executor(), writePump(), EndOnFault("room connection writer", [self] { self->CloseSocket(); }));
}

asio::awaitable<bool> Transport::Write(std::string_view message, bool binary) {
  ws_.binary(binary);
  writeDeadline_ = Steady::now() + kWriteDeadline;
  auto [ec, n] = co_await ws_.async_write(asio::buffer(message.data(), message.size()), asio::as_tuple(asio::use_awaitable));
  writeDeadline_ = Steady::time_point::max();
  co_return !ec;
}

asio::awaitable<void> Transport::WriteErrorAndClose(std::string_view code, std::string_view message) {
  std::string text = hub::wire::Error(code, message);
  bool written = co_await Write(text, false);
  if (written) written = co_await finishSending(std::pair{std::uint16_t(websocket::close_code::policy_error), std::string(code)});
  if (written) {
    // The peer answers with its close frame and its end of stream: read and drop what
    // comes until then, so that closing does not reset a connection with unread bytes.
    const auto deadline = Steady::now() + kCloseWait;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    char scratch[512];
    while (!ec) {
      bool readable = co_await WaitReadable(deadline);
      if (!readable) break;
      socket.read_some(asio::buffer(scratch), ec);
      if (ec == asio::error::would_block) ec.clear();
    }
  }
  CloseSocket();
}

asio::awaitable<bool> Transport::finishSending(std::optional<std::pair<std::uint16_t, std::string>> status) {
  // A server frame: final, opcode close, unmasked, at most 125 bytes of payload.
  std::string frame = "\x88";
  std::string payload;
  if (status) {
    payload += static_cast<char>(status->first >> 8);
    payload += static_cast<char>(status->first & 0xff);
    payload += status->second.substr(0, 123);
  }
  frame += static_cast<char>(payload.size());
  frame += payload;
  // Straight onto the socket, past the stream. The stream may itself be writing an answer
  // to the peer's ping or close at this moment; both are a few bytes, which a socket takes
  // in one piece unless its buffer is full, and then the peer is not reading anyway.
  auto& socket = beast::get_lowest_layer(ws_).socket();
  writeDeadline_ = Steady::now() + kWriteDeadline;
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  writeDeadline_ = Steady::time_point::max();
  if (ec) co_return false;
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  sendingFinished_ = true;
  co_return true;
}

asio::awaitable<std::optional<Transport::Message>> Transport::Read(Steady::time_point deadline) {
  // A read with a deadline of its own (the join message); otherwise the pongs keep the
  // connection's read deadline.
  if (deadline != Steady::time_point::max()) readDeadline_ = deadline;
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  if (deadline != Steady::time_point::max()) readDeadline_ = Steady::time_point::max();
  if (ec) co_return std::nullopt;
  co_return Message{beast::buffers_to_string(buffer.data()), ws_.got_binary()};
}

asio::awaitable<bool> Transport::WaitReadable(Steady::time_point deadline) {
  asio::steady_timer timer(ws_.get_executor());
  timer.expires_at(deadline);
  auto& socket = beast::get_lowest_layer(ws_).socket();
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return result.index() == 0 || socket.available() > 0;
}

void Transport::KeepReadAlive() {
  readDeadline_ = Steady::now() + kPongWait;
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) readDeadline_ = Steady::now() + kPongWait;
  });
}

void Transport::StartTicker(std::chrono::nanoseconds period, std::function<void(std::stop_token)> tick) {
  if (tickTimer_ || tickerStopped_ || writerEnded_.stop_requested()) return;
  tickTimer_.emplace(ws_.get_executor());
  auto self = shared_from_this();
  asio::co_spawn(ws_.get_executor(), ticker(period, std::move(tick)),
                 EndOnFault("room connection ticker", [self] { self->CloseSocket(); }));
}

void Transport::StopTicker() {
  tickerStopped_ = true;
  if (tickTimer_) tickTimer_->cancel();
}

asio::awaitable<void> Transport::ticker(std::chrono::nanoseconds period, std::function<void(std::stop_token)> tick) {
  auto self = shared_from_this();
  const auto step = std::chrono::duration_cast<Steady::duration>(period);
  tickTimer_->expires_after(step);
  for (;;) {
    co_await tickTimer_->async_wait(asio::as_tuple(asio::use_awaitable));
    if (tickerStopped_ || writerEnded_.stop_requested()) co_return;
    tick(writerEnded_.get_token());
    // On the period's grid, so that ticks do not drift; after a stall the missed ones are
    // skipped rather than run in a burst.
    auto next = tickTimer_->expiry() + step;
    if (next <= Steady::now()) next = Steady::now() + step;
    tickTimer_->expires_at(next);
  }
}

// The writer: the only writer of the socket once the client has joined.
asio::awaitable<void> Transport::writePump() {
  auto self = shared_from_this();
  ScopeExit ended([this] {
    writerEnded_.request_stop();
    StopTicker();
  });
  for (;;) {
    // One message at a time: the others stay in the queue, where they count against its
    // 64 places until they are written.
    std::optional<Message> message;
    bool closing = false;
    {
      std::lock_guard lock(qmu_);
      if (!queue_.empty()) {
        message = std::move(queue_.front());
        queue_.pop_front();
      }
      closing = sendClosed_ && queue_.empty();
    }
    if (message) {
      bool written = co_await Write(message->data, message->binary);
      if (!written) {
        CloseSocket();
        co_return;
      }
    }
    if (pingDue_) {
      pingDue_ = false;
      writeDeadline_ = Steady::now() + kWriteDeadline;
      auto [ec] = co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
      writeDeadline_ = Steady::time_point::max();
      if (ec) {
        CloseSocket();
        co_return;
      }
    }
    if (message && !closing) continue;
    // A closed queue takes no new messages, so the one above was the last one.
    // The reader goes on until the peer closes too, or the watchdog cuts it off.
    if (closing) {
      bool finished = co_await finishSending(std::nullopt);
      if (!finished) CloseSocket();
      co_return;
    }
    auto [ec] = co_await signal_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || ended_) {
      CloseSocket();
      co_return;
    }
  }
}

}  // namespace velmora::room_ws
