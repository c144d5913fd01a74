/*
 * Queues datagrams and sends them in bulk through a hand-mapped io_uring, or with one sendto each
 * when there is no ring or at most two are queued. Add fills three parallel vectors; Flush
 * completes the message headers and passes slices no larger than the ring to submit, which
 * publishes the entries and reaps their completions before returning. The kernel reads headers
 * through pointers into these vectors, so they must not change while a submission is outstanding.
 * After a flush only the count is reset, so grown vectors are reused.
 */
#include "rtc/udp_batch.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace velmora::rtc {

// A minimal io_uring (submission and completion rings mapped from the kernel), used only
// for batches of sendmsg.
struct UdpBatch::Ring {
  int fd = -1;
  void* sq = MAP_FAILED;
  std::size_t sqSize = 0;
  void* cq = MAP_FAILED;
  std::size_t cqSize = 0;
  void* sqesMap = MAP_FAILED;
  std::size_t sqesSize = 0;
  io_uring_params params{};

  // Also cleans up a half-built ring, since Open can return at any step: the MAP_FAILED and -1
  // defaults mark what was never acquired. With a shared mapping cq equals sq and must be unmapped
  // only once.
  ~Ring() {
    if (sqesMap != MAP_FAILED) munmap(sqesMap, sqesSize);
    if (cq != MAP_FAILED && cq != sq) munmap(cq, cqSize);
    if (sq != MAP_FAILED) munmap(sq, sqSize);
    if (fd >= 0) close(fd);
  }

  unsigned* sqWord(unsigned offset) const { return reinterpret_cast<unsigned*>(static_cast<char*>(sq) + offset); }
  unsigned* cqWord(unsigned offset) const { return reinterpret_cast<unsigned*>(static_cast<char*>(cq) + offset); }
  io_uring_sqe* sqes() const { return static_cast<io_uring_sqe*>(sqesMap); }
  io_uring_cqe* cqes() const {
    return reinterpret_cast<io_uring_cqe*>(static_cast<char*>(cq) + params.cq_off.cqes);
  }

  static std::unique_ptr<Ring> Open(unsigned entries) {
    auto r = std::make_unique<Ring>();
    r->fd = static_cast<int>(syscall(__NR_io_uring_setup, entries, &r->params));
    if (r->fd < 0) return nullptr;  // no io_uring here (old kernel, seccomp, disabled)
    const auto& p = r->params;
    // The index array ends the submission ring and the cqe array ends the completion ring, so
    // offset plus entries gives each mapping's full length.
    r->sqSize = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    r->cqSize = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    // Both rings then live in one mapping, which has to cover the longer of the two.
    if (single) r->sqSize = r->cqSize = std::max(r->sqSize, r->cqSize);
    r->sq = mmap(nullptr, r->sqSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r->fd, IORING_OFF_SQ_RING);
    if (r->sq == MAP_FAILED) return nullptr;
    r->cq = single ? r->sq
                   : mmap(nullptr, r->cqSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r->fd,
                          IORING_OFF_CQ_RING);
    if (r->cq == MAP_FAILED) return nullptr;
    r->sqesSize = p.sq_entries * sizeof(io_uring_sqe);
    r->sqesMap = mmap(nullptr, r->sqesSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r->fd,
                      IORING_OFF_SQES);
    if (r->sqesMap == MAP_FAILED) return nullptr;
    return r;
  }
};

// A null result is not an error: Flush then uses sendto for every datagram.
UdpBatch::UdpBatch() : ring_(Ring::Open(kMaxBatch)) {
  messages_.resize(kMaxBatch);
  iovecs_.resize(kMaxBatch);
  fds_.resize(kMaxBatch);
}

UdpBatch::~UdpBatch() = default;

UdpBatch& UdpBatch::ForThisThread() {
  thread_local UdpBatch batch;
  return batch;
}

void UdpBatch::Add(int fd, const sockaddr* address, socklen_t length, const uint8_t* data, std::size_t size) {
  // The vectors grow together so that one index stays valid in all three; the 257th datagram takes
  // them from 256 to 512.
  if (count_ == messages_.size()) {
    messages_.resize(count_ * 2);
    iovecs_.resize(count_ * 2);
    fds_.resize(count_ * 2);
  }
  iovecs_[count_] = {const_cast<uint8_t*>(data), size};
  msghdr& m = messages_[count_];
  m = msghdr{};
  m.msg_name = const_cast<sockaddr*>(address);
  m.msg_namelen = length;
  m.msg_iovlen = 1;  // msg_iov is set at Flush: iovecs_ may still move
  fds_[count_] = fd;
  ++count_;
}

std::size_t UdpBatch::submit(std::size_t from, std::size_t n) {
  Ring& r = *ring_;
  const auto& p = r.params;
  const unsigned mask = *r.sqWord(p.sq_off.ring_mask);
  unsigned* array = r.sqWord(p.sq_off.array);
  std::atomic_ref<unsigned> sqTail(*r.sqWord(p.sq_off.tail));
  const unsigned tail = sqTail.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i) {
    // The tail runs on past the ring size and is masked only for indexing: with 256 entries and a
    // tail of 510, the slots are 254, 255, 0 and so on.
    const unsigned idx = (tail + static_cast<unsigned>(i)) & mask;
    io_uring_sqe& e = r.sqes()[idx];
    std::memset(&e, 0, sizeof e);
    e.opcode = IORING_OP_SENDMSG;
    e.fd = fds_[from + i];
    e.addr = reinterpret_cast<uint64_t>(&messages_[from + i]);
    e.len = 1;
    // Never wait for buffer space: a full socket drops the datagram, as UDP does.
    e.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    // An index into the whole batch, not the slice, so a completion finds its iovec in whatever
    // order it arrives.
    e.user_data = from + i;
    array[idx] = idx;
  }
  // The release store makes the filled entries visible before the new tail that exposes them.
  sqTail.store(tail + static_cast<unsigned>(n), std::memory_order_release);

  std::size_t sent = 0, completed = 0;
  unsigned toSubmit = static_cast<unsigned>(n);
  std::atomic_ref<unsigned> cqHead(*r.cqWord(p.cq_off.head));
  std::atomic_ref<unsigned> cqTail(*r.cqWord(p.cq_off.tail));
  const unsigned cqMask = *r.cqWord(p.cq_off.ring_mask);
  while (completed < n) {
    const long rc = syscall(__NR_io_uring_enter, r.fd, toSubmit, static_cast<unsigned>(n - completed),
                            IORING_ENTER_GETEVENTS, nullptr, 0);
    if (rc < 0 && errno != EINTR) break;
    // The kernel may take fewer entries than offered, so the next round offers only the rest;
    // after EINTR the count is unchanged.
    if (rc > 0) toSubmit -= std::min<unsigned>(toSubmit, static_cast<unsigned>(rc));
    unsigned head = cqHead.load(std::memory_order_relaxed);
    const unsigned end = cqTail.load(std::memory_order_acquire);
    for (; head != end; ++head) {
      const io_uring_cqe& c = r.cqes()[head & cqMask];
      const std::size_t i = static_cast<std::size_t>(c.user_data);
      // A failed send has a negative result: it counts as completed, so the loop can end, but not
      // as sent.
      if (i < count_ && c.res == static_cast<int>(iovecs_[i].iov_len)) ++sent;
      ++completed;
    }
    // Hands the slots back to the kernel, so it must follow the last read of them.
    cqHead.store(head, std::memory_order_release);
  }
  // A ring that failed may still hold entries pointing at this batch: give it up.
  if (completed < n) ring_.reset();
  return sent;
}

std::size_t UdpBatch::Flush() {
  std::size_t sent = 0;
  for (std::size_t i = 0; i < count_; ++i) messages_[i].msg_iov = &iovecs_[i];
  // A couple of datagrams cost less as plain sends than as a ring round trip.
  if (!ring_ || count_ <= 2) {
    for (std::size_t i = 0; i < count_; ++i) {
      const msghdr& m = messages_[i];
      const ssize_t n = sendto(fds_[i], iovecs_[i].iov_base, iovecs_[i].iov_len, MSG_DONTWAIT | MSG_NOSIGNAL,
                               static_cast<const sockaddr*>(m.msg_name), m.msg_namelen);
      if (n == static_cast<ssize_t>(iovecs_[i].iov_len)) ++sent;
    }
  } else {
    const std::size_t entries = ring_->params.sq_entries;
    // With 256 entries, 600 queued datagrams go out as 256, 256 and 88.
    for (std::size_t from = 0; from < count_ && ring_; from += entries) {
      sent += submit(from, std::min(entries, count_ - from));
    }
  }
  count_ = 0;
  return sent;
}

}  // namespace velmora::rtc
