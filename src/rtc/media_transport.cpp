/*
 * Protects RTP and RTCP in place with the installed SRTP session and hands the result to ICE,
 * refusing packets before SetSrtp has run and after Shutdown.
 */
#include "rtc/media_transport.h"

namespace velmora::rtc {

void MediaTransport::SetSrtp(std::unique_ptr<SrtpSession> srtp) {
  if (srtp_) return;
  srtp_ = std::move(srtp);
  // Set last: the release store pairs with the acquire load in Ready(), so a sender thread that
  // sees true also sees srtp_.
  ready_.store(true, std::memory_order_release);
}

Status MediaTransport::SendRtp(uint8_t* buf, std::size_t len, std::size_t capacity) {
  if (!Ready()) return Fail("transport is not connected");
  auto n = srtp_->ProtectRtp(buf, len, capacity);
  if (!n) return std::unexpected(n.error());
  if (!ice_->Send({buf, *n})) return Fail("sending failed");
  return Ok();
}

Result<std::size_t> MediaTransport::ProtectRtp(uint8_t* buf, std::size_t len, std::size_t capacity) {
  if (!Ready()) return Fail("transport is not connected");
  return srtp_->ProtectRtp(buf, len, capacity);
}

Status MediaTransport::SendRtcp(uint8_t* buf, std::size_t len, std::size_t capacity) {
  if (!Ready()) return Fail("transport is not connected");
  auto n = srtp_->ProtectRtcp(buf, len, capacity);
  if (!n) return std::unexpected(n.error());
  if (!ice_->Send({buf, *n})) return Fail("sending failed");
  return Ok();
}

}  // namespace velmora::rtc
