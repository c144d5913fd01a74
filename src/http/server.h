#pragma once
// The HTTP/1.1 server: accepts on one address, reads each request header within the time
// limits, asks the front (the router) what the request leads to, reads no more of the body
// than that route takes, runs the handler (or, for a blocking route, awaits it on the
// blocking pool that its owner lends it) and writes the answer. Graceful shutdown stops
// accepting, closes idle keep-alive connections and waits for requests in progress until a
// deadline. Connections taken over by a handler (WebSocket) no longer belong to the server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/message.h"

namespace boost::asio {
class io_context;
class thread_pool;
}

namespace velmora::http {

struct ServerOptions {
  std::string addr;                                   // "host:port"; empty host = all interfaces
  std::chrono::milliseconds readHeaderTimeout{10'000};  // from the first byte of a request
  std::chrono::milliseconds readTimeout{120'000};       // header and body together
  std::chrono::milliseconds idleTimeout{90'000};        // keep-alive wait for the next request
  // A response write that makes no progress (no byte taken by the socket) for this long ends
  // the connection. Not a limit on the length of a download.
  std::chrono::milliseconds writeStallTimeout{60'000};
  std::size_t maxHeaderBytes = 1 << 20;
  // Open connections per remote address; a connection over it is closed at once. 0: no cap.
  std::size_t maxConnectionsPerAddress = 256;
};

// The result that serving ends with after Shutdown.
inline constexpr std::string_view kServerClosed = "http: Server closed";
bool IsServerClosed(const Status& s);

class Server {
 public:
  // `blocking` runs the handlers of blocking routes (Response::blocking), so that a slow disk
  // or database never holds up the I/O threads. Its owner stops and joins it after Shutdown
  // and before anything those handlers use is destroyed; it must outlive the server.
  Server(boost::asio::io_context& io, ServerOptions options, Front front, boost::asio::thread_pool& blocking);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; the error reads "listen tcp ADDR: bind: address already in use".
  Status Listen();
  // The bound address ("127.0.0.1:8080"), after Listen.
  std::string LocalAddr() const;
  // Accepts connections until Shutdown or an accept failure; `done` receives the result
  // (kServerClosed after Shutdown) exactly once, on an I/O thread.
  void Serve(std::function<void(Status)> done);
  // Blocks the calling thread (never an I/O thread) until every request in progress has
  // been answered or the deadline passes ("context deadline exceeded").
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Number of connections the server still owns (for tests and diagnostics).
  std::size_t ActiveConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::http
