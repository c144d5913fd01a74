#include "rtc/srtp_session.h"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "rtc/rtp.h"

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

// The SRTP key derivation function (RFC 3711 section 4.3) with a key derivation rate of 0:
// AES-128 in counter mode under the master key, starting at the master salt (right-padded
// to 112 bits, RFC 7714 section 11) with the label in its eighth byte.
bool deriveKey(const std::vector<uint8_t>& masterKey, const std::vector<uint8_t>& masterSalt,
               uint8_t label, uint8_t* out, int length) {
  uint8_t iv[16] = {};
  std::memcpy(iv, masterSalt.data(), std::min<std::size_t>(masterSalt.size(), 14));
  iv[7] ^= label;
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  uint8_t zeros[32] = {};
  int n = 0;
  return ctx && length <= static_cast<int>(sizeof zeros) &&
         EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, masterKey.data(), iv) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out, &n, zeros, length) == 1 && n == length;
}

constexpr std::size_t kGcmTag = 16;

// IV (RFC 7714 section 8.1): 00 00 || SSRC || ROC || SEQ, XOR the session salt.
void gcmIv(uint8_t iv[12], const uint8_t salt[12], uint32_t ssrc, uint32_t roc, uint16_t seq) {
  std::memset(iv, 0, 12);
  WriteU32(iv + 2, ssrc);
  WriteU32(iv + 6, roc);
  WriteU16(iv + 10, seq);
  for (int i = 0; i < 12; ++i) iv[i] ^= salt[i];
}

// Length of the RTP header of a protected packet (fixed part, CSRCs, extension), which is
// the GCM AAD; 0 when it is malformed or leaves no room for the tag. The padding count
// sits in the encrypted part and cannot be checked here.
std::size_t protectedHeaderLength(const uint8_t* p, std::size_t len) {
  if (len < kRtpHeaderSize + kGcmTag || (p[0] >> 6) != 2) return 0;
  std::size_t offset = kRtpHeaderSize + std::size_t{p[0] & 0x0fu} * 4;
  if ((p[0] & 0x10) != 0) {
    if (offset + 4 > len) return 0;
    offset += 4 + std::size_t{ReadU16(p + offset + 2)} * 4;
  }
  return offset + kGcmTag <= len ? offset : 0;
}

// The receiver's guess of a packet's index from the highest index seen (RFC 3711 section
// 3.3.1): the sequence number belongs to the rollover counter that puts it nearest.
// While the counter is 0 a sequence number far "behind" is taken as ahead instead, as
// libsrtp2 does on both sides (an index cannot be negative).
uint64_t estimateIndex(uint64_t highestIndex, uint16_t seq) {
  const uint32_t highest = static_cast<uint16_t>(highestIndex);
  const uint64_t roc = highestIndex >> 16;
  uint64_t v = roc;
  if (highest < 0x8000) {
    if (seq > highest + 0x8000 && roc > 0) v = roc - 1;
  } else if (highest - 0x8000 > seq) {
    v = roc + 1;
  }
  return (v << 16) | seq;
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
  std::unique_ptr<SrtpSession> session(new SrtpSession(profile, std::move(outCtx), std::move(inCtx)));
  if (profile == SrtpProfile::AeadAes128Gcm) {
    if (auto st = session->initGcm(local, remote); !st) return std::unexpected(st.error());
  }
  return session;
}

Status SrtpSession::initGcm(const SrtpKeys& local, const SrtpKeys& remote) {
  // One cipher context per direction, keyed once; each packet only sets its IV.
  auto keyed = [](const SrtpKeys& keys, bool encrypt, Cipher& cipher, uint8_t* salt) {
    uint8_t key[16];
    bool ok = deriveKey(keys.key, keys.salt, 0x00, key, sizeof key) &&
              deriveKey(keys.key, keys.salt, 0x02, salt, 12);
    cipher.reset(EVP_CIPHER_CTX_new());
    ok = ok && cipher &&
         EVP_CipherInit_ex(cipher.get(), EVP_aes_128_gcm(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1;
    OPENSSL_cleanse(key, sizeof key);
    return ok;
  };
  if (!keyed(local, true, gcm_, gcmSalt_) || !keyed(remote, false, gcmIn_, gcmInSalt_)) {
    return Fail("initialising AES-GCM failed");
  }
  return Ok();
}

Result<std::size_t> SrtpSession::sealGcm(uint8_t* buf, std::size_t len, std::size_t capacity) {
  auto h = ParseRtp({buf, len});
  if (!h) return std::unexpected(h.error());
  if (capacity < len + kGcmTag) return Fail("SRTP buffer too small");
  // The extended sequence number: the rollover counter is guessed from the newest packet
  // sent on this SSRC, so a late packet from before a wrap keeps the old counter.
  auto [it, fresh] = gcmStreams_.try_emplace(h->ssrc);
  GcmStream& st = it->second;
  if (fresh) st.highest = h->sequence;
  uint32_t roc = st.roc;
  const bool newer = SequenceNewer(h->sequence, st.highest);
  if (newer && h->sequence < st.highest) {
    ++roc;
  } else if (!newer && h->sequence > st.highest) {
    if (roc == 0) return Fail("SRTP packet is older than the stream");
    --roc;
  }
  const uint64_t index = (uint64_t{roc} << 16) | h->sequence;
  if (fresh || index > st.highestIndex) {
    const uint64_t shift = fresh ? st.sent.size() : index - st.highestIndex;
    if (shift >= st.sent.size()) {
      st.sent.reset();
    } else {
      st.sent <<= shift;
    }
    st.sent.set(0);
    st.highestIndex = index;
    st.highest = h->sequence;
    st.roc = roc;
  } else {
    const uint64_t back = st.highestIndex - index;
    if (back >= st.sent.size()) return Fail("SRTP packet is too old");
    if (st.sent.test(back)) return Fail("SRTP packet was already sent");
    st.sent.set(back);
  }
  uint8_t iv[12];
  gcmIv(iv, gcmSalt_, h->ssrc, roc, h->sequence);
  const int headerLen = static_cast<int>(h->payloadOffset);
  const int bodyLen = static_cast<int>(len) - headerLen;
  int n = 0;
  EVP_CIPHER_CTX* c = gcm_.get();
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &n, buf, headerLen) != 1 ||
      (bodyLen > 0 && EVP_EncryptUpdate(c, buf + headerLen, &n, buf + headerLen, bodyLen) != 1) ||
      EVP_EncryptFinal_ex(c, buf + len, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kGcmTag, buf + len) != 1) {
    return Fail("AES-GCM sealing failed");
  }
  return len + kGcmTag;
}

Result<std::size_t> SrtpSession::openGcm(uint8_t* buf, std::size_t len) {
  const std::size_t headerLen = protectedHeaderLength(buf, len);
  if (headerLen == 0) return Fail("SRTP packet is malformed or too short");
  const uint32_t ssrc = ReadU32(buf + 8);
  const uint16_t seq = ReadU16(buf + 2);
  // Index and replay check against what this SSRC has opened so far; nothing is recorded
  // until the tag has been checked, so forged packets cannot move the window or counter.
  const auto it = gcmInStreams_.find(ssrc);
  uint64_t index = seq;  // a new SSRC starts with rollover counter 0
  if (it == gcmInStreams_.end() && gcmInStreams_.size() >= kMaxInboundStreams) {
    return Fail("too many SRTP streams from the peer");
  }
  if (it != gcmInStreams_.end()) {
    const GcmInbound& st = it->second;
    index = estimateIndex(st.highestIndex, seq);
    if (index >> 48) return Fail("SRTP index space of the stream is used up");
    if (index <= st.highestIndex) {
      const uint64_t back = st.highestIndex - index;
      if (back >= st.seen.size()) return Fail("SRTP packet is too old");
      if (st.seen.test(back)) return Fail("SRTP packet is a replay");
    }
  }
  uint8_t iv[12];
  gcmIv(iv, gcmInSalt_, ssrc, static_cast<uint32_t>(index >> 16), seq);
  const std::size_t plainLen = len - kGcmTag;
  const int bodyLen = static_cast<int>(plainLen - headerLen);
  int n = 0;
  EVP_CIPHER_CTX* c = gcmIn_.get();
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &n, buf, static_cast<int>(headerLen)) != 1 ||
      (bodyLen > 0 && EVP_DecryptUpdate(c, buf + headerLen, &n, buf + headerLen, bodyLen) != 1) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kGcmTag, buf + plainLen) != 1 ||
      EVP_DecryptFinal_ex(c, buf + plainLen, &n) != 1) {
    return Fail("SRTP authentication failed");
  }
  GcmInbound& st = it != gcmInStreams_.end() ? it->second : gcmInStreams_[ssrc];
  const bool fresh = it == gcmInStreams_.end();
  if (fresh || index > st.highestIndex) {
    const uint64_t shift = fresh ? st.seen.size() : index - st.highestIndex;
    if (shift >= st.seen.size()) {
      st.seen.reset();
    } else {
      st.seen <<= shift;
    }
    st.highestIndex = index;
    st.seen.set(0);
  } else {
    st.seen.set(st.highestIndex - index);
  }
  return plainLen;
}

SrtpSession::~SrtpSession() = default;

Result<std::size_t> SrtpSession::ProtectRtp(uint8_t* buf, std::size_t len, std::size_t capacity) {
  if (capacity < len + kSrtpMaxOverhead) return Fail("SRTP buffer too small");
  int n = static_cast<int>(len);
  srtp_err_status_t st;
  {
    std::lock_guard lock(outMu_);
    if (gcm_) return sealGcm(buf, len, capacity);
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

bool SrtpSession::admitsLibsrtpInbound(uint32_t ssrc) const {
  return libsrtpInStreams_.size() < kMaxInboundStreams || libsrtpInStreams_.contains(ssrc);
}

Result<std::size_t> SrtpSession::UnprotectRtp(uint8_t* buf, std::size_t len) {
  if (len < kRtpHeaderSize) return Fail("SRTP packet is too short");
  const uint32_t ssrc = ReadU32(buf + 8);
  int n = static_cast<int>(len);
  srtp_err_status_t st;
  {
    std::lock_guard lock(inMu_);
    if (gcmIn_) return openGcm(buf, len);
    if (!admitsLibsrtpInbound(ssrc)) return Fail("too many SRTP streams from the peer");
    st = srtp_unprotect(inbound_.get(), buf, &n);
    if (st == srtp_err_status_ok) libsrtpInStreams_.insert(ssrc);
  }
  if (st != srtp_err_status_ok) return Fail(fmt::format("srtp_unprotect failed ({})", int(st)));
  return static_cast<std::size_t>(n);
}

Result<std::size_t> SrtpSession::UnprotectRtcp(uint8_t* buf, std::size_t len) {
  if (len < 8) return Fail("SRTCP packet is too short");
  const uint32_t ssrc = ReadU32(buf + 4);  // the sender's SSRC keys libsrtp2's stream
  int n = static_cast<int>(len);
  srtp_err_status_t st;
  {
    std::lock_guard lock(inMu_);
    if (!admitsLibsrtpInbound(ssrc)) return Fail("too many SRTCP streams from the peer");
    st = srtp_unprotect_rtcp(inbound_.get(), buf, &n);
    if (st == srtp_err_status_ok) libsrtpInStreams_.insert(ssrc);
  }
  if (st != srtp_err_status_ok) return Fail(fmt::format("srtp_unprotect_rtcp failed ({})", int(st)));
  return static_cast<std::size_t>(n);
}

void SrtpSession::RemoveOutboundStream(uint32_t ssrc) {
  std::lock_guard lock(outMu_);
  gcmStreams_.erase(ssrc);
  srtp_remove_stream(outbound_.get(), htonl(ssrc));
}

void SrtpSession::RemoveInboundStream(uint32_t ssrc) {
  std::lock_guard lock(inMu_);
  gcmInStreams_.erase(ssrc);
  libsrtpInStreams_.erase(ssrc);
  srtp_remove_stream(inbound_.get(), htonl(ssrc));
}

}  // namespace velmora::rtc
