/*
 * Takes RTP packets from the application, gives a copy of each the sender's own numbering and
 * protection, and sends it singly or batched over many tracks. A LocalTrack finds its current
 * RtpSender, whose seal does the work for both ways of sending. The sender keeps one lock for
 * numbering and transport and another for the queue of received RTCP, so a reader waiting for
 * reports does not hold up writers. Calling end shuts both halves and detaches the track.
 */
#include "rtc/local_track.h"

#include <algorithm>
#include <cstring>

#include "base/random.h"
#include "rtc/rtp.h"
#include "rtc/udp_batch.h"

namespace velmora::rtc {

std::shared_ptr<LocalTrack> LocalTrack::Create(std::string id, std::string streamId) {
  return std::shared_ptr<LocalTrack>(new LocalTrack(std::move(id), std::move(streamId)));
}

// A track has one sender at a time; a second bind is refused until the first is unbound.
bool LocalTrack::bind(std::shared_ptr<RtpSender> sender) {
  std::lock_guard lock(mu_);
  if (sender_) return false;
  sender_ = std::move(sender);
  return true;
}

// The comparison keeps a late call for an old sender from detaching its successor.
void LocalTrack::unbind(const RtpSender* sender) {
  std::lock_guard lock(mu_);
  if (sender_.get() == sender) sender_.reset();
}

std::shared_ptr<RtpSender> LocalTrack::sender() {
  std::lock_guard lock(mu_);
  return sender_;
}

Status LocalTrack::WriteRTP(std::span<const uint8_t> packet) {
  auto s = sender();
  if (!s) return Fail("track is not attached to a peer connection");
  return s->write(packet);
}

// Works in chunks of the batch limit: if that were 64, 150 tracks would go as 64, 64 and 22. A
// null or detached track, or one whose seal fails, is skipped and not counted.
std::size_t WriteRTPToTracks(std::span<const std::shared_ptr<LocalTrack>> tracks,
                             std::span<const uint8_t> packet) {
  constexpr std::size_t kSlot = kMaxRtpPacketSize + kSrtpMaxOverhead;
  // Sealed copies and the paths they leave by stay alive until the batch is flushed.
  thread_local std::vector<uint8_t> buffers;
  thread_local std::vector<std::shared_ptr<const UdpPath>> paths;
  UdpBatch& batch = UdpBatch::ForThisThread();
  const std::size_t chunk = UdpBatch::kMaxBatch;
  std::size_t sent = 0;
  for (std::size_t from = 0; from < tracks.size(); from += chunk) {
    const std::size_t n = std::min(chunk, tracks.size() - from);
    // Grown before any slot is handed out, because a resize later in the chunk would move bytes
    // the batch already points to.
    if (buffers.size() < n * kSlot) buffers.resize(n * kSlot);
    paths.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& track = tracks[from + i];
      auto s = track ? track->sender() : nullptr;
      if (!s) continue;
      uint8_t* buf = buffers.data() + i * kSlot;
      auto sealed = s->seal(packet, buf, kSlot);
      if (!sealed) continue;
      const auto& [len, transport] = *sealed;
      if (auto path = transport->DirectPath()) {
        batch.Add(path->fd, path->Address(), path->length, buf, len);
        // Holding the path keeps its descriptor open until the flush.
        paths.push_back(std::move(path));
      } else if (transport->SendProtected({buf, len})) {
        ++sent;  // relayed: TURN framing is the agent's job
      }
    }
    sent += batch.Flush();
    // These vectors outlive the call, so paths left here would keep sockets open until this thread
    // writes again.
    paths.clear();
  }
  return sent;
}

namespace {
template <class T>
T randomValue() {
  T v;
  random::Fill(&v, sizeof v);
  return v;
}
}  // namespace

// The mask limits the starting sequence number to 0..32767, so at least 32768 packets pass before
// the 16-bit number first wraps.
RtpSender::RtpSender(uint32_t ssrc, std::shared_ptr<LocalTrack> track, uint32_t clockRate,
                     uint8_t payloadType, std::shared_ptr<MediaTransport> transport)
    : ssrc_(ssrc),
      track_(std::move(track)),
      payloadType_(payloadType),
      rewriter_(clockRate, randomValue<uint16_t>() & 0x7fff, randomValue<uint32_t>()),
      transport_(std::move(transport)) {}

// Works on a copy, as the same packet may go to other tracks. Numbering and protection share one
// lock, so packets are protected in the order they are numbered.
Result<std::pair<std::size_t, std::shared_ptr<MediaTransport>>> RtpSender::seal(
    std::span<const uint8_t> packet, uint8_t* buf, std::size_t capacity) {
  auto h = ParseRtp(packet);
  if (!h) return std::unexpected(h.error());
  if (h->payloadType != payloadType_) return Fail("RTP payload type is not the negotiated codec");
  if (capacity < packet.size() + kSrtpMaxOverhead) return Fail("buffer too small");
  std::memcpy(buf, packet.data(), packet.size());
  std::lock_guard lock(writeMu_);
  if (!transport_) return Fail("sender has ended");
  if (!transport_->Ready()) return Fail("transport is not connected");
  if (!negotiated_.load(std::memory_order_acquire)) return Fail("track is not negotiated yet");
  // Comes after the readiness checks, so a packet refused by them uses up no sequence number.
  auto mapped = rewriter_.Map(h->ssrc, h->sequence, h->timestamp, RtpRewriter::Clock::now());
  if (!mapped) return Fail("packet of a replaced source");
  RewriteRtpHeader({buf, packet.size()}, ssrc_, mapped->sequence, mapped->timestamp);
  auto n = transport_->ProtectRtp(buf, packet.size(), capacity);
  if (!n) return std::unexpected(n.error());
  ++packets_;
  octets_ += static_cast<uint32_t>(h->payloadSize);
  // Handing out a reference to the transport lets the caller send without the lock, even if end
  // runs meanwhile. The packet is counted already, whether or not sending works.
  return std::make_pair(*n, transport_);
}

// A packet above kMaxRtpPacketSize fails in seal, whose capacity check covers this stack buffer.
Status RtpSender::write(std::span<const uint8_t> packet) {
  alignas(8) uint8_t buf[kMaxRtpPacketSize + kSrtpMaxOverhead];
  auto sealed = seal(packet, buf, sizeof buf);
  if (!sealed) return std::unexpected(sealed.error());
  if (!sealed->second->SendProtected({buf, sealed->first})) return Fail("sending failed");
  return Ok();
}

// One lock for all fields, so the counts and the last timestamp belong to the same moment.
RtpSender::Counters RtpSender::Stats() const {
  std::lock_guard lock(writeMu_);
  Counters c;
  c.packets = packets_;
  c.octets = octets_;
  c.started = rewriter_.Started();
  c.lastTimestamp = rewriter_.LastTimestamp();
  c.lastSent = rewriter_.LastSent();
  c.clockRate = rewriter_.ClockRate();
  return c;
}

void RtpSender::deliverRtcp(std::vector<uint8_t> packet) {
  {
    std::lock_guard lock(rtcpMu_);
    if (ended_) return;
    // With 64 reports waiting, the 65th pushes out the oldest, so a sender whose reports nobody
    // reads stays bounded.
    if (rtcp_.size() >= kRtcpQueue) rtcp_.pop_front();
    rtcp_.push_back(std::move(packet));
  }
  rtcpCv_.notify_one();
}

void RtpSender::end() {
  {
    std::lock_guard lock(writeMu_);
    transport_.reset();
  }
  {
    std::lock_guard lock(rtcpMu_);
    ended_ = true;
    rtcp_.clear();
  }
  // Every blocked reader has to wake and fail, whereas a delivered packet satisfies just one.
  rtcpCv_.notify_all();
  // Track and sender hold shared pointers to each other; this breaks the cycle, without which
  // neither would be freed.
  track_->unbind(this);
}

bool RtpSender::Ended() const {
  std::lock_guard lock(rtcpMu_);
  return ended_;
}

Result<std::vector<uint8_t>> RtpSender::ReadRTCP() {
  std::unique_lock lock(rtcpMu_);
  rtcpCv_.wait(lock, [&] { return ended_ || !rtcp_.empty(); });
  if (ended_) return Fail("sender has ended");
  auto p = std::move(rtcp_.front());
  rtcp_.pop_front();
  return p;
}

Result<std::vector<uint8_t>> RtpSender::ReadRTCP(std::chrono::milliseconds timeout) {
  std::unique_lock lock(rtcpMu_);
  // The result is that of the condition, so a packet arriving right at the deadline is still
  // returned; a zero timeout just polls.
  if (!rtcpCv_.wait_for(lock, timeout, [&] { return ended_ || !rtcp_.empty(); })) {
    return Fail("timed out");
  }
  if (ended_) return Fail("sender has ended");
  auto p = std::move(rtcp_.front());
  rtcp_.pop_front();
  return p;
}

}  // namespace velmora::rtc
