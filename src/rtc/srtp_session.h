#pragma once
// SRTP and SRTCP (RFC 3711, RFC 7714) over libsrtp2 for one DTLS-SRTP association: one
// context for what we send, one for what we receive. Protecting may be called from any
// thread; each direction has its own mutex, so senders and the receiving thread never wait
// for each other.
//
// RTP with AEAD_AES_128_GCM, the forwarding hot path, is sealed and opened here with
// OpenSSL (RFC 7714) rather than by libsrtp2: Debian builds libsrtp2 on NSS, whose GCM
// costs about three times as much per packet. RTCP and the AES-CM profile go through
// libsrtp2, which is also what the tests check both GCM directions against.
#include <srtp2/srtp.h>

#include <openssl/evp.h>

#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace velmora::rtc {

enum class SrtpProfile { AeadAes128Gcm, Aes128CmSha1_80 };

// DTLS-SRTP profile names as OpenSSL reports them.
Result<SrtpProfile> SrtpProfileFromName(std::string_view name);
std::size_t SrtpKeyLength(SrtpProfile p);
std::size_t SrtpSaltLength(SrtpProfile p);
// Bytes protect adds at most (authentication tag, SRTCP index).
inline constexpr std::size_t kSrtpMaxOverhead = SRTP_MAX_TRAILER_LEN + 4;

struct SrtpKeys {
  std::vector<uint8_t> key;
  std::vector<uint8_t> salt;
};

class SrtpSession {
 public:
  static Result<std::unique_ptr<SrtpSession>> Create(SrtpProfile profile, const SrtpKeys& local,
                                                     const SrtpKeys& remote);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  SrtpProfile Profile() const { return profile_; }

  // Receive state is kept per remote SSRC, and any SSRC whose tag checks would get some: a
  // peer holds the keys, so it is bounded here. A browser sends one or two sources; packets
  // of further new SSRCs are refused until one is removed.
  static constexpr std::size_t kMaxInboundStreams = 32;

  // Protect in place: `buf` holds `len` bytes of plain packet and has room for
  // kSrtpMaxOverhead more; returns the protected length.
  Result<std::size_t> ProtectRtp(uint8_t* buf, std::size_t len, std::size_t capacity);
  Result<std::size_t> ProtectRtcp(uint8_t* buf, std::size_t len, std::size_t capacity);
  // Unprotect in place; returns the plain length.
  Result<std::size_t> UnprotectRtp(uint8_t* buf, std::size_t len);
  Result<std::size_t> UnprotectRtcp(uint8_t* buf, std::size_t len);

  // Forget the per-SSRC state of a stream that has ended.
  void RemoveOutboundStream(uint32_t ssrc);
  void RemoveInboundStream(uint32_t ssrc);

 private:
  struct Deleter {
    void operator()(srtp_ctx_t* s) const { srtp_dealloc(s); }
  };
  using Context = std::unique_ptr<srtp_ctx_t, Deleter>;
  struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;
  // Rollover counter estimation per outgoing SSRC (RFC 3711 section 3.3.1), and the
  // indices sealed recently: GCM must never seal two packets under one nonce.
  struct GcmStream {
    uint16_t highest = 0;
    uint32_t roc = 0;
    uint64_t highestIndex = 0;
    std::bitset<1024> sent;  // bit i: index highestIndex - i was sealed
  };
  // What has been received per remote SSRC: the highest index opened (its upper 32 bits
  // are the rollover counter) and which of the 1024 indices up to it were opened, the
  // replay window the libsrtp2 contexts get too. Changed only by packets whose tag checked.
  struct GcmInbound {
    uint64_t highestIndex = 0;
    std::bitset<1024> seen;  // bit i: index highestIndex - i was opened
  };

  SrtpSession(SrtpProfile p, Context out, Context in)
      : profile_(p), outbound_(std::move(out)), inbound_(std::move(in)) {}
  Status initGcm(const SrtpKeys& local, const SrtpKeys& remote);
  Result<std::size_t> sealGcm(uint8_t* buf, std::size_t len, std::size_t capacity);
  Result<std::size_t> openGcm(uint8_t* buf, std::size_t len);
  // Whether a packet of `ssrc` may reach libsrtp2's inbound context, which adds a stream
  // for every new SSRC it opens.
  bool admitsLibsrtpInbound(uint32_t ssrc) const;

  SrtpProfile profile_;
  std::mutex outMu_;
  Context outbound_;
  Cipher gcm_;  // keyed with the session key
  uint8_t gcmSalt_[12] = {};
  std::unordered_map<uint32_t, GcmStream> gcmStreams_;
  std::mutex inMu_;
  Context inbound_;
  Cipher gcmIn_;  // keyed with the remote session key
  uint8_t gcmInSalt_[12] = {};
  std::unordered_map<uint32_t, GcmInbound> gcmInStreams_;
  std::unordered_set<uint32_t> libsrtpInStreams_;  // SSRCs the inbound context has opened
};

}  // namespace velmora::rtc
