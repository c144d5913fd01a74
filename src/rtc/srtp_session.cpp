#include "rtc/srtp_session.h"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <cstring>

namespace velmora::rtc {
namespace {

// libsrtp2 keeps process-wide tables; initialise them once and never shut them down, so
// any number of sessions may come and go on any thread.
Status ensureInit() {
  static const srtp_err_status_t status = srtp_init();
  if (status != srtp_err_status_ok) return Fail(fmt::format("srtp_init failed ({})", int(status)));
  return Ok();
}

void setPolicy(SrtpProfile p, srtp_policy_t& policy) {
  if (p == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
}

Result<srtp_t> makeContext(SrtpProfile p, const SrtpKeys& keys, srtp_ssrc_type_t type) {
  if (keys.key.size() != SrtpKeyLength(p) || keys.salt.size() != SrtpSaltLength(p)) {
    return Fail("SRTP key material has the wrong length");
  }
  std::vector<uint8_t> master(keys.key);
  master.insert(master.end(), keys.salt.begin(), keys.salt.end());
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  setPolicy(p, policy);
  policy.ssrc.type = type;
  policy.key = master.data();
  // Audio arrives reordered only a little, but a forwarding server sees bursts after
  // network hiccups; a wider replay window avoids dropping them.
  policy.window_size = 1024;
  policy.allow_repeat_tx = 0;
  srtp_t ctx = nullptr;
  const srtp_err_status_t st = srtp_create(&ctx, &policy);
  if (st != srtp_err_status_ok) return Fail(fmt::format("srtp_create failed ({})", int(st)));
  return ctx;
}

}  // namespace

Result<SrtpProfile> SrtpProfileFromName(std::string_view name) {
  if (name == "SRTP_AEAD_AES_128_GCM") return SrtpProfile::AeadAes128Gcm;
  if (name == "SRTP_AES128_CM_SHA1_80") return SrtpProfile::Aes128CmSha1_80;
  return Fail(fmt::format("unsupported SRTP profile {}", name));
}

std::size_t SrtpKeyLength(SrtpProfile) { return 16; }
std::size_t SrtpSaltLength(SrtpProfile p) { return p == SrtpProfile::AeadAes128Gcm ? 12 : 14; }

Result<std::unique_ptr<SrtpSession>> SrtpSession::Create(SrtpProfile profile,
                                                         const SrtpKeys& local,
                                                         const SrtpKeys& remote) {
  if (auto st = ensureInit(); !st) return std::unexpected(st.error());
  auto out = makeContext(profile, local, ssrc_any_outbound);
  if (!out) return std::unexpected(out.error());
  Context outCtx(*out);
  auto in = makeContext(profile, remote, ssrc_any_inbound);
  if (!in) return std::unexpected(in.error());
  Context inCtx(*in);
  return std::unique_ptr<SrtpSession>(new SrtpSession(profile, std::move(outCtx), std::move(inCtx)));
}

SrtpSession::~SrtpSession() = default;

Result<std::size_t> SrtpSession::ProtectRtp(uint8_t* buf, std::size_t len, std::size_t capacity) {
  if (capacity < len + kSrtpMaxOverhead) return Fail("SRTP buffer too small");
  int n = static_cast<int>(len);
  srtp_err_status_t st;
  {
    std::lock_guard lock(outMu_);
    st = srtp_protect(outbound_.get(), buf, &n);
  }
  if (st != srtp_err_status_ok) return Fail(fmt::format("srtp_protect failed ({})", int(st)));
  return static_cast<std::size_t>(n);
}

Result<std::size_t> SrtpSession::ProtectRtcp(uint8_t* buf, std::size_t len, std::size_t capacity) {
  if (capacity < len + kSrtpMaxOverhead) return Fail("SRTCP buffer too small");
  int n = static_cast<int>(len);
  srtp_err_status_t st;
  {
    std::lock_guard lock(outMu_);
    st = srtp_protect_rtcp(outbound_.get(), buf, &n);
  }
  if (st != srtp_err_status_ok) return Fail(fmt::format("srtp_protect_rtcp failed ({})", int(st)));
  return static_cast<std::size_t>(n);
}

Result<std::size_t> SrtpSession::UnprotectRtp(uint8_t* buf, std::size_t len) {
  int n = static_cast<int>(len);
  srtp_err_status_t st;
  {
    std::lock_guard lock(inMu_);
    st = srtp_unprotect(inbound_.get(), buf, &n);
  }
  if (st != srtp_err_status_ok) return Fail(fmt::format("srtp_unprotect failed ({})", int(st)));
  return static_cast<std::size_t>(n);
}

Result<std::size_t> SrtpSession::UnprotectRtcp(uint8_t* buf, std::size_t len) {
  int n = static_cast<int>(len);
  srtp_err_status_t st;
  {
    std::lock_guard lock(inMu_);
    st = srtp_unprotect_rtcp(inbound_.get(), buf, &n);
  }
  if (st != srtp_err_status_ok) return Fail(fmt::format("srtp_unprotect_rtcp failed ({})", int(st)));
  return static_cast<std::size_t>(n);
}

void SrtpSession::RemoveOutboundStream(uint32_t ssrc) {
  std::lock_guard lock(outMu_);
  srtp_remove_stream(outbound_.get(), htonl(ssrc));
}

void SrtpSession::RemoveInboundStream(uint32_t ssrc) {
  std::lock_guard lock(inMu_);
  srtp_remove_stream(inbound_.get(), htonl(ssrc));
}

}  // namespace velmora::rtc
