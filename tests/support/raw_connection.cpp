/*
 * Drives one blocking TCP connection by hand. The constructor connects, Send writes, and the read
 * methods share pending_, where bytes received beyond one answer wait for the next call. Once recv
 * reports the end or an error, ended_ stays set and no method reads the socket again. StatusOf and
 * BodyOf take apart the text that ReadResponse returned.
 */
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace velmora::testing {

namespace {

sockaddr_in loopback(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + address);
  return a;
}

bool equalFold(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The Content-Length of a header block (0 when absent).
std::size_t contentLength(std::string_view head) {
  // Starting at the first line end skips the status line. Each pass looks at the line after pos,
  // up to the next line end or the end of the block.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t end = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, end == std::string_view::npos ? std::string_view::npos : end - pos - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalFold(line.substr(0, colon), "Content-Length")) {
      std::string value(line.substr(colon + 1));
      return static_cast<std::size_t>(std::stoull(value));
    }
    pos = end;
  }
  return 0;
}

}  // namespace

RawConnection::RawConnection(int port, const RawOptions& options) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (options.receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  if (!options.localAddress.empty()) {
    sockaddr_in local = loopback(options.localAddress, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      // Saved at once, because close may overwrite errno before the message is built.
      const int e = errno;
      ::close(fd_);
      throw std::runtime_error("bind " + options.localAddress + ": " + std::strerror(e));
    }
  }
  sockaddr_in remote = loopback("127.0.0.1", port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    const int e = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("connect: ") + std::strerror(e));
  }
}

RawConnection::~RawConnection() { Close(); }

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::waitReadable(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew in each pass, so an interrupted poll does not lengthen the wait. With 0 ms
    // left, poll still checks once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // Also true at end of stream or on a socket error; the recv that follows tells them apart from
    // data.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string RawConnection::ReadSome(std::size_t max, std::chrono::milliseconds timeout) {
  // Held-back bytes are returned at once: with 4 pending and max 10 the caller gets 4, without a
  // wait for more.
  if (pending_.empty() && !ended_) {
    if (!waitReadable(std::chrono::steady_clock::now() + timeout)) return {};
    char buf[64 * 1024];
    const ssize_t n = ::recv(fd_, buf, std::min(max, sizeof buf), 0);
    if (n <= 0) {
      ended_ = true;
      return {};
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  std::string out = pending_.substr(0, max);
  pending_.erase(0, out.size());
  return out;
}

std::string RawConnection::ReadResponse(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t headEnd = pending_.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      // For "HTTP/1.1 200 OK" and "Content-Length: 5" headEnd is 34, so the answer is 34 + 4 + 5 =
      // 43 bytes long. The + 2 leaves the last header its line end.
      const std::size_t total = headEnd + 4 + contentLength(std::string_view(pending_).substr(0, headEnd + 2));
      if (pending_.size() >= total) {
        std::string out = pending_.substr(0, total);
        pending_.erase(0, total);
        return out;
      }
    }
    // A partial answer stays in pending_ on timeout, so a later call can complete it.
    if (ended_ || !waitReadable(deadline)) return {};
    char buf[64 * 1024];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return {};
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pending_.clear();
  while (!ended_) {
    if (!waitReadable(deadline)) return false;
    char buf[64 * 1024];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) ended_ = true;
  }
  return true;
}

int RawConnection::StatusOf(std::string_view response) {
  // The prefix is 9 characters long, so the three status digits are at 9 to 11 and need 12 in all.
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
  return std::stoi(std::string(response.substr(9, 3)));
}

std::string RawConnection::BodyOf(std::string_view response) {
  const std::size_t headEnd = response.find("\r\n\r\n");
  return headEnd == std::string_view::npos ? std::string() : std::string(response.substr(headEnd + 4));
}

}  // namespace velmora::testing
