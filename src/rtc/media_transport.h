#pragma once
// The sending half of a connection's bundled transport, shared by its senders: SRTP
// protection and the hand-off to the ICE agent. Usable from any thread; never blocks
// beyond the SRTP mutex and a non-blocking socket send.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "rtc/ice_agent.h"
#include "rtc/srtp_session.h"

namespace velmora::rtc {

class MediaTransport {
 public:
  explicit MediaTransport(std::shared_ptr<IceAgent> ice) : ice_(std::move(ice)) {}

  // Installs the keys once DTLS is done (once, on the loop thread).
  void SetSrtp(std::unique_ptr<SrtpSession> srtp);
  bool Ready() const { return ready_.load(std::memory_order_acquire); }
  // Stops sending for good.
  void Shutdown() { ready_.store(false, std::memory_order_release); }

  // Protects the plain packet in buf (capacity bytes, room for the SRTP trailer) and sends it.
  Status SendRtp(uint8_t* buf, std::size_t len, std::size_t capacity);
  Status SendRtcp(uint8_t* buf, std::size_t len, std::size_t capacity);

  // The two halves of SendRtp, for sending many packets in one go: protect in place, then
  // either hand the result to a UDP batch through DirectPath or send it with SendProtected.
  Result<std::size_t> ProtectRtp(uint8_t* buf, std::size_t len, std::size_t capacity);
  std::shared_ptr<const UdpPath> DirectPath() const { return ice_->DirectPath(); }
  bool SendProtected(std::span<const uint8_t> packet) { return ice_->Send(packet); }

  // Receiving side; valid once Ready. Loop thread only.
  SrtpSession* Srtp() const { return srtp_.get(); }

 private:
  std::shared_ptr<IceAgent> ice_;
  std::unique_ptr<SrtpSession> srtp_;  // written once before ready_ is set
  std::atomic<bool> ready_{false};
};

}  // namespace velmora::rtc
