#pragma once
// One TCP connection to a server on 127.0.0.1 that the test drives byte by byte: from a
// chosen local address (any of 127/8), with a chosen receive buffer, sending raw requests
// and reading answers or the end of the connection as they come.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::testing {

struct RawOptions {
  std::string localAddress;  // source address, e.g. "127.0.0.2"; empty: the system's choice
  int receiveBuffer = 0;     // SO_RCVBUF in bytes, set before connecting; 0 keeps the default
};

class RawConnection {
 public:
  // Connects; throws when the connection cannot be made.
  explicit RawConnection(int port, const RawOptions& options = {});
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all bytes; false when the connection refused them (closed or reset).
  bool Send(std::string_view bytes);
  // One whole answer (header, and a body of its Content-Length); empty when the connection
  // ended or nothing whole came within the timeout.
  std::string ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Up to `max` bytes that are there or arrive within the timeout (empty at the end).
  std::string ReadSome(std::size_t max, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the peer ends the connection (end of stream or reset), dropping what
  // arrives meanwhile; false when it is still open after the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The status of an answer read by ReadResponse ("HTTP/1.1 413 ..." gives 413; 0 when none).
  static int StatusOf(std::string_view response);
  // The body of an answer read by ReadResponse.
  static std::string BodyOf(std::string_view response);
  void Close();

 private:
  // Waits until data or the end can be read; false on timeout.
  bool waitReadable(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;  // read but not yet handed out
  bool ended_ = false;
};

}  // namespace velmora::testing
