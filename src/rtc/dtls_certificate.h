#pragma once
// The self-signed certificate that identifies our end of DTLS-SRTP: an ECDSA P-256 key,
// made at start, whose SHA-256 fingerprint goes into our session descriptions.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "base/error.h"
#include "rtc/sdp.h"

namespace velmora::rtc {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

class DtlsCertificate {
 public:
  static Result<std::shared_ptr<const DtlsCertificate>> Generate();

  X509* Certificate() const { return cert_.get(); }
  EVP_PKEY* Key() const { return key_.get(); }
  const Fingerprint& Sha256() const { return fingerprint_; }

 private:
  DtlsCertificate(X509Ptr c, PkeyPtr k, Fingerprint f)
      : cert_(std::move(c)), key_(std::move(k)), fingerprint_(std::move(f)) {}
  X509Ptr cert_;
  PkeyPtr key_;
  Fingerprint fingerprint_;
};

// The fingerprint of a certificate with the named hash ("sha-256", "sha-1", ...).
Result<Fingerprint> CertificateFingerprint(X509* cert, std::string_view algorithm);

}  // namespace velmora::rtc
