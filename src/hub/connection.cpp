/*
 * Runs one WebSocket connection as a few coroutines on the stream's executor. Senders put messages
 * in a locked queue and raise a one-slot signal; the writer drains the queue, sends pings and
 * finally closes. Reads and writes set deadlines that the watchdog compares with the clock,
 * closing the socket when one has passed, which makes the pending operations fail. PrepareAccept
 * comes before Accept, and the deadlines have effect only while the watchdog runs.
 */
#include "hub/connection.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/escaped.h"
#include "base/scope_exit.h"
#include "hub/wire.h"

namespace velmora::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

Connection::Connection(Stream ws) : ws_(std::move(ws)), signal_(ws_.get_executor(), 1) {}

// False means the message was not taken, because sending is closed or the queue is full; nothing
// waits for room. The closed flag and the queue share one lock, so no message can slip in after
// CloseSend.
bool Connection::TryPush(std::string message, bool binary) {
  {
    std::lock_guard lock(qmu_);
    if (sendClosed_ || queue_.size() >= kSendQueueCapacity) return false;
    queue_.push_back(Message{std::move(message), binary});
  }
  Wake();
  return true;
}

std::size_t Connection::Size() const {
  std::lock_guard lock(qmu_);
  return queue_.size();
}

void Connection::Clear() {
  std::lock_guard lock(qmu_);
  queue_.clear();
}

// Messages already queued are still written; the writer sends the close frame once the queue is
// empty.
void Connection::CloseSend() {
  {
    std::lock_guard lock(qmu_);
    if (sendClosed_) return;
    sendClosed_ = true;
  }
  Wake();
}

void Connection::CloseConnection() {
  // The socket is touched on its own executor, and self keeps the connection alive until the
  // posted call has run.
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
}

// A signal that is already pending makes this send fail, which is harmless: whoever wakes looks at
// the current state, so one signal covers several events.
void Connection::Wake() { signal_.try_send(boost::system::error_code{}); }

// Returns on any wake, not just at the deadline, so the caller has to check again what it was
// waiting for. The maximum time point means no deadline.
asio::awaitable<void> Connection::WaitWake(Steady::time_point deadline) {
  if (deadline == Steady::time_point::max()) {
    co_await signal_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  // The timer wakes us like anybody else would, so there is one thing to wait for.
  asio::steady_timer timer(ws_.get_executor());
  timer.expires_at(deadline);
  std::weak_ptr<Connection> weak = weak_from_this();
  timer.async_wait([weak](boost::system::error_code ec) {
    // Cancelling the timer completes this handler with an error, which must not count as a wake.
    // The weak pointer keeps a pending timer from prolonging the connection's life.
    if (auto self = weak.lock(); self && !ec) self->Wake();
  });
  co_await signal_.async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
}

// Errors are dropped, so closing a socket that is already closed does no harm.
void Connection::CloseSocket() {
  boost::system::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).socket().close(ec);
}

void Connection::PrepareAccept(std::vector<std::string> setCookies) {
  // The TCP layer's own timeout is switched off, since the WebSocket stream brings its own; the 20
  // seconds below limit the handshake.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.read_message_max(kReadLimit);
  ws_.set_option(websocket::stream_base::decorator([cookies = std::move(setCookies)](websocket::response_type& res) {
    for (const auto& c : cookies) res.insert(beast::http::field::set_cookie, c);
  }));
  ws_.set_option(websocket::stream_base::timeout{20s, websocket::stream_base::none(), false});
}

asio::awaitable<bool> Connection::Accept(const beast::http::request<beast::http::string_body>& request) {
  auto [ec] = co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
  // From here on the stream has no time limits of its own, not even for closing; the deadlines
  // checked by the watchdog replace them.
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  co_return !ec;
}

void Connection::StartWatchdog() {
  auto self = shared_from_this();
  asio::co_spawn(ws_.get_executor(), watchdog(), EndOnFault("room connection watchdog", [self] { self->CloseSocket(); }));
}

// Closes the socket when a deadline passes; asks the writer for pings.
asio::awaitable<void> Connection::watchdog() {
  auto self = shared_from_this();
  asio::steady_timer timer(ws_.get_executor());
  auto closingSince = Steady::time_point::max();
  while (!ended_) {
    // Deadlines are looked at once a second, so one may be enforced up to about a second late.
    timer.expires_after(1s);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ended_) break;
    auto now = Steady::now();
    if (now >= readDeadline_ || now >= writeDeadline_) {
      CloseSocket();
      break;
    }
    // On an oversized or malformed frame the stream sends its close frame and then waits,
    // inside the pending read, for the peer to close: a peer that never does is cut off
    // after a second, so that the read ends and the client leaves the room.
    if (ws_.is_open()) {
      closingSince = Steady::time_point::max();
    } else if (closingSince == Steady::time_point::max()) {
      closingSince = now;
    } else if (now - closingSince >= kCloseWait) {
      CloseSocket();
      break;
    }
    if (now >= nextPing_) {
      nextPing_ = now + kPingPeriod;
      // The watchdog only raises the flag; the wake gets the writer out of its wait to send the
      // ping.
      pingDue_ = true;
      Wake();
    }
  }
}

void Connection::StartWriter() {
  nextPing_ = Steady::now() + kPingPeriod;
  auto self = shared_from_this();
  asio::co_spawn(ws_.get_executor(), writePump(), EndOnFault("room connection writer", [self] { self->CloseSocket(); }));
}

// The bytes behind the view must stay alive until the write completes. The deadline exists only
// while the write is pending, so an idle connection is not cut off for it.
asio::awaitable<bool> Connection::Write(std::string_view message, bool binary) {
  ws_.binary(binary);
  writeDeadline_ = Steady::now() + kWriteDeadline;
  auto [ec, n] = co_await ws_.async_write(asio::buffer(message.data(), message.size()), asio::as_tuple(asio::use_awaitable));
  writeDeadline_ = Steady::time_point::max();
  co_return !ec;
}

// Writes directly, past the queue, so it must not run alongside the writer: the stream allows one
// write at a time. The peer gets about a second to answer the close before the watchdog ends it.
asio::awaitable<void> Connection::WriteErrorAndClose(std::string_view code, std::string_view message) {
  std::string text = wire::Error(code, message);
  co_await Write(text, false);
  writeDeadline_ = Steady::now() + 1s;
  websocket::close_reason reason(websocket::close_code::policy_error, std::string(code));
  co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
  writeDeadline_ = Steady::time_point::max();
  CloseSocket();
}

asio::awaitable<std::optional<Connection::Message>> Connection::Read(Steady::time_point deadline) {
  // A read with a deadline of its own (the join message); otherwise the pongs keep the
  // connection's read deadline.
  if (deadline != Steady::time_point::max()) readDeadline_ = deadline;
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  // This clears the read deadline altogether, so KeepReadAlive has to come after a read with its
  // own limit, not before it.
  if (deadline != Steady::time_point::max()) readDeadline_ = Steady::time_point::max();
  // A close by the peer, a broken frame and a passed deadline all end up here as an empty result.
  if (ec) co_return std::nullopt;
  co_return Message{beast::buffers_to_string(buffer.data()), ws_.got_binary()};
}

// Waits for bytes on the socket without consuming any, so giving up at the deadline never abandons
// a half-read message.
asio::awaitable<bool> Connection::WaitReadable(Steady::time_point deadline) {
  asio::steady_timer timer(ws_.get_executor());
  timer.expires_at(deadline);
  auto& socket = beast::get_lowest_layer(ws_).socket();
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The second test catches bytes that arrived just as the timer won. A socket error also counts
  // as readable, and the next Read then reports it.
  co_return result.index() == 0 || socket.available() > 0;
}

void Connection::KeepReadAlive() {
  readDeadline_ = Steady::now() + kPongWait;
  // The stream calls this from within a read, so pongs extend the deadline only while a Read is
  // pending. The raw this is sound because the callback is stored in ws_, a member of this object.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) readDeadline_ = Steady::now() + kPongWait;
  });
}

void Connection::StartTicker(std::chrono::nanoseconds period, std::function<void(std::stop_token)> tick) {
  // One ticker per connection at most; after StopTicker or the writer's end a start does nothing.
  // The timer is created before the coroutine that uses it.
  if (tickTimer_ || tickerStopped_ || writerEnded_.stop_requested()) return;
  tickTimer_.emplace(ws_.get_executor());
  auto self = shared_from_this();
  asio::co_spawn(ws_.get_executor(), ticker(period, std::move(tick)),
                 EndOnFault("room connection ticker", [self] { self->CloseSocket(); }));
}

void Connection::StopTicker() {
  // The flag is needed as well as the cancel, which does nothing if the timer has already expired
  // or the ticker is not waiting.
  tickerStopped_ = true;
  if (tickTimer_) tickTimer_->cancel();
}

asio::awaitable<void> Connection::ticker(std::chrono::nanoseconds period, std::function<void(std::stop_token)> tick) {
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
    // With a 100 ms period, a tick due at 200 that returns at 450 would next be due at 300, which
    // has passed, so it is set to 550.
    if (next <= Steady::now()) next = Steady::now() + step;
    tickTimer_->expires_at(next);
  }
}

// The writer: the only writer of the socket once the client has joined.
asio::awaitable<void> Connection::writePump() {
  auto self = shared_from_this();
  // Runs however the coroutine ends, so the ticker stops and holders of the stop token learn that
  // nothing will be written any more.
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
      // Taken after the pop and under the same lock, so true means that the message in hand, if
      // there is one, is the last.
      closing = sendClosed_ && queue_.empty();
    }
    if (message) {
      bool written = co_await Write(message->data, message->binary);
      if (!written) {
        CloseSocket();
        co_return;
      }
    }
    // Checked after each message, so a queue that never empties cannot hold back the pings that
    // keep the read deadline moving.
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
    // Several pushes may have left a single signal, so the queue is emptied before waiting again.
    if (message && !closing) continue;
    // A closed queue takes no new messages, so the one above was the last one.
    if (closing) {
      writeDeadline_ = Steady::now() + kWriteDeadline;
      co_await ws_.async_close(websocket::close_code::none, asio::as_tuple(asio::use_awaitable));
      writeDeadline_ = Steady::time_point::max();
      CloseSocket();
      co_return;
    }
    // A push that comes after the queue was checked leaves its signal in the slot, so this wait
    // returns at once and no message is left lying.
    auto [ec] = co_await signal_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || ended_) {
      CloseSocket();
      co_return;
    }
  }
}

}  // namespace velmora::hub
