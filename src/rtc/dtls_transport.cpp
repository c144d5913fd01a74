/*
 * Drives an OpenSSL endpoint that never sees a socket. HandleDatagram puts a datagram into in_,
 * advance lets OpenSSL work on it, and flush takes what OpenSSL left in out_, packs it into
 * datagrams and passes them to send_. Start must come first, since datagrams that arrive in New
 * are dropped. Keys can be exported only in Connected, and Closed and Failed are final.
 */
#include "rtc/dtls_transport.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include <cstring>

namespace velmora::rtc {
namespace {

constexpr char kSrtpProfiles[] = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";
// Type, version, epoch and sequence number, then the body length in the last two bytes (11 and
// 12).
constexpr std::size_t kDtlsRecordHeader = 13;

// Drains the thread's error queue into one line, "what: first; second". The callers clear the
// queue before their OpenSSL calls, so that errors left by earlier work do not show up here.
std::string openSslError(std::string_view what) {
  std::string msg(what);
  unsigned long e;
  bool first = true;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += first ? ": " : "; ";
    msg += buf;
    first = false;
  }
  return msg;
}

// The peer's certificate is self-signed by design; it is authenticated by comparing its
// fingerprint with the one in the peer's session description after the handshake.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

// Fills each datagram with whole records until the next one would not fit. Records of 500, 600 and
// 300 bytes with an mtu of 1200 give datagrams of 1100 and 300 bytes, because 1100 + 300 is over
// the limit.
std::vector<std::vector<uint8_t>> PackDtlsRecords(std::span<const uint8_t> records, std::size_t mtu) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> current;
  std::size_t at = 0;
  while (at < records.size()) {
    // Defaults to the whole rest, so a tail shorter than a header goes out as it is. The min below
    // keeps a length field that claims too much from reading past the buffer. As len is at least
    // 1, the loop ends.
    std::size_t len = records.size() - at;
    if (len >= kDtlsRecordHeader) {
      const std::size_t body = (std::size_t{records[at + 11]} << 8) | records[at + 12];
      len = std::min(len, kDtlsRecordHeader + body);
    }
    if (!current.empty() && current.size() + len > mtu) {
      out.push_back(std::move(current));
      current.clear();
    }
    current.insert(current.end(), records.begin() + at, records.begin() + at + len);
    at += len;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::Create(
    std::shared_ptr<const DtlsCertificate> cert, Role role, Fingerprint remoteFingerprint,
    SendFn send) {
  if (!ValidFingerprint(remoteFingerprint)) return Fail("invalid remote fingerprint");
  std::unique_ptr<DtlsTransport> t(new DtlsTransport(role, std::move(remoteFingerprint), std::move(send)));
  t->cert_ = std::move(cert);
  ERR_clear_error();
  t->ctx_.reset(SSL_CTX_new(DTLS_method()));
  SSL_CTX* ctx = t->ctx_.get();
  if (!ctx) return Fail(openSslError("SSL_CTX_new"));
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, t->cert_->Certificate()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, t->cert_->Key()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Fail(openSslError("configuring DTLS"));
  }
  // Returns 0 on success, unlike most of OpenSSL.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles) != 0) return Fail(openSslError("use_srtp"));
  // The flags make the server role ask for a certificate as well and fail the handshake when the
  // client sends none, so that there is one to compare with the fingerprint.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
  // A memory BIO knows no path MTU, so OpenSSL must not ask for it; the values set on ssl_ below
  // apply instead.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
  SSL_CTX_set_read_ahead(ctx, 1);

  t->ssl_.reset(SSL_new(ctx));
  if (!t->ssl_) return Fail(openSslError("SSL_new"));
  t->in_ = BIO_new(BIO_s_mem());
  t->out_ = BIO_new(BIO_s_mem());
  if (!t->in_ || !t->out_) {
    // Until SSL_set_bio hands both BIOs to ssl_ nothing owns them, so a half-finished pair is
    // freed by hand. BIO_free accepts null.
    BIO_free(t->in_);
    BIO_free(t->out_);
    return Fail("BIO_new failed");
  }
  // With -1 an empty BIO means "try again" rather than end of file, which advance sees as
  // SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(t->in_, -1);
  BIO_set_mem_eof_return(t->out_, -1);
  SSL_set_bio(t->ssl_.get(), t->in_, t->out_);
  SSL_set_mtu(t->ssl_.get(), kMtu);
  DTLS_set_link_mtu(t->ssl_.get(), kMtu);
  if (role == Role::Client) {
    SSL_set_connect_state(t->ssl_.get());
  } else {
    SSL_set_accept_state(t->ssl_.get());
  }
  return t;
}

DtlsTransport::~DtlsTransport() = default;

void DtlsTransport::Start() {
  if (state_ != State::New) return;
  state_ = State::Handshaking;
  if (role_ == Role::Client) advance();
}

// The first reason stays: later failures, and failures after Closed, change nothing.
void DtlsTransport::fail(std::string reason) {
  if (state_ == State::Failed || state_ == State::Closed) return;
  state_ = State::Failed;
  failure_ = std::move(reason);
}

void DtlsTransport::flush() {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the records are copied into datagrams before
  // BIO_reset. Sending comes last, when out_ is already empty.
  const long n = BIO_get_mem_data(out_, &data);
  if (n <= 0) return;
  auto datagrams = PackDtlsRecords({reinterpret_cast<const uint8_t*>(data), static_cast<std::size_t>(n)}, kMtu);
  (void)BIO_reset(out_);
  for (const auto& d : datagrams) send_(d);
}

// Moves the connection as far as the buffered input allows. A completed handshake goes straight on
// to the reading step, since more records may already be waiting. Each way out flushes first, so
// that an alert queued by OpenSSL still reaches the peer when the state becomes Failed.
void DtlsTransport::advance() {
  ERR_clear_error();
  if (state_ == State::Handshaking) {
    const int r = SSL_do_handshake(ssl_.get());
    // OpenSSL is done here, but the state stays Handshaking until the certificate, the fingerprint
    // and the SRTP profile have been checked. Until then ExportSrtpKeys refuses to give out keys.
    if (r == 1) {
      X509* peer = SSL_get1_peer_certificate(ssl_.get());
      if (!peer) {
        flush();
        return fail("DTLS peer sent no certificate");
      }
      auto fp = CertificateFingerprint(peer, remoteFingerprint_.algorithm);
      X509_free(peer);
      if (!fp || fp->value != remoteFingerprint_.value) {
        flush();
        return fail("DTLS peer certificate does not match the fingerprint");
      }
      if (!SSL_get_selected_srtp_profile(ssl_.get())) {
        flush();
        return fail("DTLS peer negotiated no SRTP profile");
      }
      state_ = State::Connected;
    } else {
      const int err = SSL_get_error(ssl_.get(), r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        flush();
        return fail(openSslError("DTLS handshake failed"));
      }
      flush();
      return;
    }
  }
  if (state_ == State::Connected) {
    // No application data is expected; reading processes retransmitted handshake
    // messages and the peer's close_notify.
    unsigned char buf[2048];
    for (;;) {
      const int r = SSL_read(ssl_.get(), buf, sizeof buf);
      if (r > 0) continue;
      const int err = SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_ZERO_RETURN) {
        state_ = State::Closed;
      } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        flush();
        return fail(openSslError("DTLS read failed"));
      }
      break;
    }
  }
  flush();
}

void DtlsTransport::HandleDatagram(std::span<const uint8_t> d) {
  if (state_ != State::Handshaking && state_ != State::Connected) return;
  // The upper bound also keeps the casts to int below exact.
  if (d.empty() || d.size() > 65535) return;
  if (BIO_write(in_, d.data(), static_cast<int>(d.size())) != static_cast<int>(d.size())) return;
  advance();
}

std::optional<std::chrono::milliseconds> DtlsTransport::NextTimeout() {
  if (state_ != State::Handshaking) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_.get(), &tv) != 1) return std::nullopt;
  // Rounds down: 0 s and 250400 µs give 250 ms. HandleTimeout may thus run a little early, in
  // which case DTLSv1_handle_timeout returns 0 and sends nothing.
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

void DtlsTransport::HandleTimeout() {
  if (state_ != State::Handshaking) return;
  ERR_clear_error();
  if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
    flush();
    return fail(openSslError("DTLS handshake timed out"));
  }
  flush();
}

Result<SrtpMaterial> DtlsTransport::ExportSrtpKeys() {
  if (state_ != State::Connected) return Fail("DTLS is not connected");
  const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_.get());
  if (!p) return Fail("no SRTP profile");
  auto profile = SrtpProfileFromName(p->name);
  if (!profile) return std::unexpected(profile.error());
  const std::size_t keyLen = SrtpKeyLength(*profile);
  const std::size_t saltLen = SrtpSaltLength(*profile);
  // For a 16-byte key and a 14-byte salt this is 60 bytes: keys at 0 and 16, salts at 32 and 46.
  std::vector<uint8_t> m(2 * (keyLen + saltLen));
  if (SSL_export_keying_material(ssl_.get(), m.data(), m.size(), kExporterLabel,
                                 std::strlen(kExporterLabel), nullptr, 0, 0) != 1) {
    return Fail(openSslError("exporting SRTP keys"));
  }
  // client key | server key | client salt | server salt (RFC 5764 section 4.2).
  SrtpKeys client{{m.begin(), m.begin() + keyLen},
                  {m.begin() + 2 * keyLen, m.begin() + 2 * keyLen + saltLen}};
  SrtpKeys server{{m.begin() + keyLen, m.begin() + 2 * keyLen},
                  {m.begin() + 2 * keyLen + saltLen, m.end()}};
  OPENSSL_cleanse(m.data(), m.size());
  // Each side sends with the keys named after its own role, so the server swaps the pair.
  if (role_ == Role::Client) return SrtpMaterial{*profile, std::move(client), std::move(server)};
  return SrtpMaterial{*profile, std::move(server), std::move(client)};
}

void DtlsTransport::Close() {
  if (state_ == State::Connected) {
    ERR_clear_error();
    // Only queues our close_notify, which flush then sends; the peer's answer is not awaited.
    SSL_shutdown(ssl_.get());
    flush();
  }
  if (state_ != State::Failed) state_ = State::Closed;
}

}  // namespace velmora::rtc
