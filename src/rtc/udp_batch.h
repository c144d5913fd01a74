#pragma once
// Sends many UDP datagrams, each on its own socket to its own address, with as few system
// calls as the kernel allows: one io_uring submission for the whole batch where io_uring
// is available, one sendto per datagram otherwise. This is the fan-out of one speaker's
// packet to its listeners, whose ICE sockets all differ (so sendmmsg cannot batch them).
// One batch per thread; nothing here blocks (sends are MSG_DONTWAIT).
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora::rtc {

class UdpBatch {
 public:
  // Datagrams per batch; more are sent in several submissions.
  static constexpr std::size_t kMaxBatch = 256;

  UdpBatch();
  ~UdpBatch();
  UdpBatch(const UdpBatch&) = delete;
  UdpBatch& operator=(const UdpBatch&) = delete;

  // The calling thread's batch.
  static UdpBatch& ForThisThread();

  // Queues a datagram; data and address must stay valid until Flush returns.
  void Add(int fd, const sockaddr* address, socklen_t length, const uint8_t* data, std::size_t size);
  // Sends everything queued; returns how many datagrams went out whole.
  std::size_t Flush();
  std::size_t Pending() const { return count_; }
  bool UsesIoUring() const { return ring_ != nullptr; }

 private:
  struct Ring;
  std::size_t submit(std::size_t from, std::size_t n);

  std::unique_ptr<Ring> ring_;
  std::vector<msghdr> messages_;
  std::vector<iovec> iovecs_;
  std::vector<int> fds_;
  std::size_t count_ = 0;
};

}  // namespace velmora::rtc
