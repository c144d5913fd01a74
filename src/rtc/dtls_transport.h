#pragma once
// DTLS 1.2 for DTLS-SRTP (RFC 5764) over OpenSSL with memory BIOs: datagrams come in
// through HandleDatagram, go out through the send function, and retransmission runs on the
// caller's timer. Once the handshake is done and the peer's certificate matches the
// fingerprint from its session description, the SRTP keys can be exported.
// Not thread-safe: the owner drives it from one thread.
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "rtc/dtls_certificate.h"
#include "rtc/srtp_session.h"

namespace velmora::rtc {

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

struct SrtpMaterial {
  SrtpProfile profile;
  SrtpKeys local;   // protects what we send
  SrtpKeys remote;  // unprotects what we receive
};

class DtlsTransport {
 public:
  enum class Role { Client, Server };
  enum class State { New, Handshaking, Connected, Closed, Failed };
  using SendFn = std::function<void(std::span<const uint8_t>)>;

  // Datagrams never exceed this many bytes.
  static constexpr int kMtu = 1200;

  static Result<std::unique_ptr<DtlsTransport>> Create(
      std::shared_ptr<const DtlsCertificate> cert, Role role, Fingerprint remoteFingerprint,
      SendFn send);
  ~DtlsTransport();

  Role GetRole() const { return role_; }
  State GetState() const { return state_; }
  const std::string& FailureReason() const { return failure_; }

  // The client sends its first flight; the server waits for it.
  void Start();
  // One datagram from the peer. State changes are visible through GetState.
  void HandleDatagram(std::span<const uint8_t> datagram);
  // How long until HandleTimeout must run; nullopt when no retransmission is pending.
  std::optional<std::chrono::milliseconds> NextTimeout();
  void HandleTimeout();
  // Keys for SRTP; valid once Connected.
  Result<SrtpMaterial> ExportSrtpKeys();
  // Sends close_notify (once) and moves to Closed.
  void Close();

 private:
  DtlsTransport(Role role, Fingerprint remote, SendFn send)
      : role_(role), remoteFingerprint_(std::move(remote)), send_(std::move(send)) {}
  void advance();
  void flush();
  void fail(std::string reason);

  Role role_;
  Fingerprint remoteFingerprint_;
  SendFn send_;
  std::shared_ptr<const DtlsCertificate> cert_;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  State state_ = State::New;
  std::string failure_;
};

// Splits a buffer of DTLS records into datagrams of at most `mtu` bytes, never cutting a
// record (a record larger than mtu travels alone).
std::vector<std::vector<uint8_t>> PackDtlsRecords(std::span<const uint8_t> records, std::size_t mtu);

}  // namespace velmora::rtc
