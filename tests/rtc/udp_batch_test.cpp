/*
 * Checks batched UDP sending over real loopback sockets. Each test queues datagrams with Add,
 * sends them with Flush and compares its count with what the receiving sockets then hold. One test
 * varies the batch size with a separate socket pair per datagram; the other mixes in descriptors
 * that cannot send.
 */
#include "rtc/udp_batch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace velmora::rtc {
namespace {

struct Socket {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  Socket() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    // The port in address is still 0, so the system picks a free one; getsockname then writes it
    // back, which makes address usable as a destination.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  }
  ~Socket() { close(fd); }
  std::string Receive() {
    pollfd p{fd, POLLIN, 0};
    // Two seconds bound the wait, so a lost datagram shows up as a mismatching string instead of a
    // hanging test.
    if (poll(&p, 1, 2000) != 1) return "<nothing>";
    char buf[2048];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
  }
  bool Empty() {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
};

// Each datagram leaves on its own socket for its own receiver, whatever the batch size,
// including more than one submission's worth.
TEST(UdpBatch, DeliversEveryDatagramToItsAddress) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{10}, UdpBatch::kMaxBatch + 44}) {
    std::vector<Socket> senders(n), receivers(n);
    std::vector<std::string> payloads;
    // The i % 7 stars vary the lengths, so a size taken from the wrong entry shows: entry 8 is
    // "datagram 8*", entry 9 has two stars.
    for (std::size_t i = 0; i < n; ++i) payloads.push_back("datagram " + std::to_string(i) + std::string(i % 7, '*'));
    UdpBatch& batch = UdpBatch::ForThisThread();
    for (std::size_t i = 0; i < n; ++i) {
      batch.Add(senders[i].fd, reinterpret_cast<const sockaddr*>(&receivers[i].address), sizeof(sockaddr_in),
                reinterpret_cast<const uint8_t*>(payloads[i].data()), payloads[i].size());
    }
    EXPECT_EQ(batch.Pending(), n);
    EXPECT_EQ(batch.Flush(), n) << n;
    EXPECT_EQ(batch.Pending(), 0u);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(receivers[i].Receive(), payloads[i]) << n << "/" << i;
      EXPECT_TRUE(receivers[i].Empty());
    }
  }
}

TEST(UdpBatch, CountsOnlyWhatWasSent) {
  Socket a, b, sink;
  int closed = socket(AF_INET, SOCK_DGRAM, 0);
  close(closed);
  const std::string m = "payload";
  const auto* data = reinterpret_cast<const uint8_t*>(m.data());
  UdpBatch batch;
  // The closed descriptor sits between two good ones, so b's datagram arrives only if a failed
  // entry does not stop the ones after it.
  for (int fd : {a.fd, closed, b.fd, -1}) {
    batch.Add(fd, reinterpret_cast<const sockaddr*>(&sink.address), sizeof(sockaddr_in), data, m.size());
  }
  EXPECT_EQ(batch.Flush(), 2u);
  EXPECT_EQ(sink.Receive(), m);
  EXPECT_EQ(sink.Receive(), m);
  EXPECT_TRUE(sink.Empty());
  // The batch keeps working after failed entries.
  batch.Add(a.fd, reinterpret_cast<const sockaddr*>(&sink.address), sizeof(sockaddr_in), data, m.size());
  batch.Add(b.fd, reinterpret_cast<const sockaddr*>(&sink.address), sizeof(sockaddr_in), data, m.size());
  batch.Add(a.fd, reinterpret_cast<const sockaddr*>(&sink.address), sizeof(sockaddr_in), data, m.size());
  EXPECT_EQ(batch.Flush(), 3u);
}

}  // namespace
}  // namespace velmora::rtc
