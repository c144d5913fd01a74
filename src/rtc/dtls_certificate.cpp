/*
 * Builds a certificate around a fresh key and turns certificates into the colon-separated hex text
 * that session descriptions carry. Generate fills in the fields, signs, and then hashes its own
 * result with CertificateFingerprint. DtlsTransport runs the same function over the peer's
 * certificate and compares the text byte for byte, so the exact format matters on both sides.
 */
#include "rtc/dtls_certificate.h"

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

namespace velmora::rtc {

Result<Fingerprint> CertificateFingerprint(X509* cert, std::string_view algorithm) {
  const EVP_MD* md = nullptr;
  if (algorithm == "sha-1") md = EVP_sha1();
  else if (algorithm == "sha-224") md = EVP_sha224();
  else if (algorithm == "sha-256") md = EVP_sha256();
  else if (algorithm == "sha-384") md = EVP_sha384();
  else if (algorithm == "sha-512") md = EVP_sha512();
  else return Fail(fmt::format("unsupported fingerprint hash {}", algorithm));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, digest, &len) != 1) return Fail("X509_digest failed");
  Fingerprint f;
  f.algorithm = algorithm;
  for (unsigned int i = 0; i < len; ++i) {
    if (i) f.value += ':';
    // Upper-case pairs: the bytes 0x0a 0xff become "0A:FF".
    f.value += fmt::format("{:02X}", digest[i]);
  }
  return f;
}

Result<std::shared_ptr<const DtlsCertificate>> DtlsCertificate::Generate() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail("generating the DTLS key failed");
  X509Ptr cert(X509_new());
  if (!cert) return Fail("X509_new failed");
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail("RAND_bytes failed");
  // With the top bit clear, the serial's DER integer needs no leading zero byte and stays within 8
  // bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // The version field counts from zero, so 2 means X.509 v3. The chain stops at the first failure,
  // and its result is kept so that bn is freed either way.
  const bool ok =
      bn && X509_set_version(cert.get(), 2) == 1 &&
      BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr &&
      // Valid from a day ago (clock skew) for 30 days, like browsers' own certificates.
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400) != nullptr &&
      X509_set_pubkey(cert.get(), key.get()) == 1;
  BN_free(bn);
  if (!ok) return Fail("building the DTLS certificate failed");
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Issuer equal to subject makes it self-signed. Signing comes last because the signature covers
  // all the fields set before it; X509_sign returns the signature's length, hence the test for a
  // positive value.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("velmora-room"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return Fail("signing the DTLS certificate failed");
  }
  auto fp = CertificateFingerprint(cert.get(), "sha-256");
  if (!fp) return std::unexpected(fp.error());
  return std::shared_ptr<const DtlsCertificate>(
      new DtlsCertificate(std::move(cert), std::move(key), std::move(*fp)));
}

}  // namespace velmora::rtc
