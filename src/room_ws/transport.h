#pragma once
// The transport of one room WebSocket: the bounded send queue (the hub's Outbox), the
// writer task that is the only writer of the socket once the client has joined, the
// watchdog of read and write deadlines and pings, reads, and the close policy.
// Everything here runs on the connection's strand, except the Outbox calls, which any
// thread may make.
//
// The close policy, in one place: a close never runs alongside a read. The WebSocket
// stream's own close handshake holds its write side and then waits for its read side,
// while a read that meets the peer's close (or a bad frame) holds the read side and waits
// for the write side; closing the socket ends neither wait. So we never use it: the last
// frame we send is a close frame of our own, after which the sending side of the socket is
// shut down. A read then ends by itself on the peer's close or end of stream (any answer
// it tries to write fails), and the watchdog closes the socket kCloseWait later if the
// peer keeps it open.
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "hub/outbox.h"

namespace velmora::room_ws {

class Transport : public hub::Outbox, public std::enable_shared_from_this<Transport> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using Steady = std::chrono::steady_clock;
  struct Message {
    std::string data;
    bool binary = false;
  };

  static constexpr std::size_t kReadLimit = 16384;
  static constexpr auto kWriteDeadline = std::chrono::seconds(10);
  static constexpr auto kPongWait = std::chrono::seconds(60);
  static constexpr auto kPingPeriod = std::chrono::seconds(25);
  static constexpr auto kCloseWait = std::chrono::seconds(1);

  explicit Transport(Stream ws);

  // --- Outbox (any thread)
  bool TryPush(std::string message, bool binary) override;
  std::size_t Size() const override;
  void Clear() override;
  void CloseSend() override;
  void CloseConnection() override;

  // --- On the strand
  boost::asio::any_io_executor Executor() { return ws_.get_executor(); }
  // Sets the stream up for the upgrade: limits, timeouts and the Set-Cookie headers of the answer.
  void PrepareAccept(std::vector<std::string> setCookies);
  // Completes the upgrade; false when it failed.
  boost::asio::awaitable<bool> Accept(const boost::beast::http::request<boost::beast::http::string_body>& request);
  // The watchdog runs from here until StopWatchdog (or the socket closes on a deadline).
  void StartWatchdog();
  void StopWatchdog() { ended_ = true; }
  // Starts the writer and the pings; from now on only the writer writes.
  void StartWriter();
  // Runs `tick` on the strand every `period` while the writer runs. The token handed to a
  // tick is stopped when the writer ends, so work that a tick started elsewhere can end
  // with it. StopTicker (or the writer's end) ends the ticks.
  void StartTicker(std::chrono::nanoseconds period, std::function<void(std::stop_token)> tick);
  void StopTicker();
  // Wakes whoever waits in WaitWake (the writer, or the handshake in the admission queue).
  void Wake();
  // Waits for a Wake or until `deadline`, whichever comes first.
  boost::asio::awaitable<void> WaitWake(Steady::time_point deadline = Steady::time_point::max());

  // A write with the 10-second deadline; false when it failed.
  boost::asio::awaitable<bool> Write(std::string_view message, bool binary);
  // Before the writer runs (the handshake): {"type":"error",...}, a close frame with status
  // 1008 and the code as reason, then the end of the connection once the peer has
  // answered or kCloseWait has passed.
  boost::asio::awaitable<void> WriteErrorAndClose(std::string_view code, std::string_view message);
  // One message; nullopt when the connection ended or `deadline` passed.
  boost::asio::awaitable<std::optional<Message>> Read(Steady::time_point deadline = Steady::time_point::max());
  // Waits until bytes arrive or `deadline` passes, without touching the WebSocket stream;
  // true when bytes are there.
  boost::asio::awaitable<bool> WaitReadable(Steady::time_point deadline);
  // From now on a read must come (a pong counts) within kPongWait.
  void KeepReadAlive();
  void CloseSocket();

 private:
  boost::asio::awaitable<void> watchdog();
  boost::asio::awaitable<void> writePump();
  boost::asio::awaitable<void> ticker(std::chrono::nanoseconds period, std::function<void(std::stop_token)> tick);
  // The end of sending: our close frame (an empty one, or a status with a reason), then
  // the sending side of the socket shut down. Only the writer (or the handshake before it)
  // calls this; false when the frame could not be written.
  boost::asio::awaitable<bool> finishSending(std::optional<std::pair<std::uint16_t, std::string>> status);

  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  Stream ws_;
  Signal signal_;

  mutable std::mutex qmu_;
  std::deque<Message> queue_;  // guarded by qmu_
  bool sendClosed_ = false;    // guarded by qmu_

  // Deadlines, checked once a second by the watchdog (strand only).
  Steady::time_point readDeadline_ = Steady::time_point::max();
  Steady::time_point writeDeadline_ = Steady::time_point::max();
  Steady::time_point nextPing_ = Steady::time_point::max();
  bool pingDue_ = false;
  bool ended_ = false;
  bool sendingFinished_ = false;  // our close frame went out and the sending side is shut

  std::stop_source writerEnded_;  // stopped once, when the writer ends
  // The ticker's timer and whether it was stopped (strand only).
  std::optional<boost::asio::steady_timer> tickTimer_;
  bool tickerStopped_ = false;
};

}  // namespace velmora::room_ws
