/*
 * Issues and checks values that prove themselves by an HMAC, so no record of them is stored. A
 * grant token is base64url JSON, a dot and a signature; an identity cookie is the identity, a dot
 * and a signature, and both use signature() with the signer's key. Opening a grant verifies the
 * signature over the encoded text first, then decodes it and checks the browser, the mode, the
 * expiry and finally the credential revision. The free functions at the end pick the cookie name,
 * classify a request as secure and compare passwords.
 */
#include "hub/grants.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdlib>

#include <boost/json.hpp>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/random.h"

namespace velmora::hub {

namespace {

// Grants and signatures travel in cookies and JSON as base64url without padding.
std::string base64URLEncode(std::string_view in) {
  return base64::Encode(in, base64::Alphabet::url, base64::Padding::none);
}

// Equal length, then a comparison of every byte whatever the first difference.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must be turned away
  // first.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  // floor rounds towards the past: 12.9 s gives 12, and a time before the epoch such as -0.5 s
  // gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string encodeGrant(const EntryGrant& g) {
  JsonWriter w;
  // decodeGrant looks these six names up with exact matching, so a key renamed here must be
  // renamed there too.
  w.BeginObject()
      .Field("Browser", g.Browser)
      .Field("Mode", g.Mode)
      .Field("Login", g.Login)
      .Field("Name", g.Name)
      .Field("Revision", g.Revision)
      .Field("Until", g.Until)
      .EndObject();
  return w.Take();
}

// Reads the fields back; every present field must have the type it was written with (we
// never write null).
std::optional<EntryGrant> decodeGrant(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  // get_object requires an object, so valid JSON of another kind, such as a bare number, has to be
  // refused here.
  if (ec || !v.is_object()) return std::nullopt;
  const jsonfield::Object o(v.get_object(), jsonfield::Keys::exact, jsonfield::Nulls::wrongType);
  EntryGrant g;
  if (!o.Read("Browser", g.Browser) || !o.Read("Mode", g.Mode) || !o.Read("Login", g.Login) ||
      !o.Read("Name", g.Name) || !o.Read("Revision", g.Revision) || !o.Read("Until", g.Until)) {
    return std::nullopt;
  }
  return g;
}

}  // namespace

GrantSigner::GrantSigner() : key_(random::Base32Id()) {}

GrantSigner::GrantSigner(std::string key) : key_(std::move(key)) {}

std::string GrantSigner::signature(std::string_view value) const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  // An empty value still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const auto* data = value.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(value.data());
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), data, value.size(),
           mac.data(), &len) == nullptr) {
    // HMAC-SHA256 cannot fail for in-memory input short of an allocation failure, and no
    // caller could go on without a signature.
    std::abort();
  }
  // Only the first len bytes of the buffer are the MAC. SHA-256 gives 32 bytes, 256 bits, which at
  // 6 bits a character make 43 characters.
  return base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), len));
}

// A grant's payload is encoded but not encrypted, so its reader sees the revision: a keyed hash,
// not the password. Another room password gives another revision, which makes openGrant refuse the
// grants issued under the old one.
std::string GrantSigner::sharedRevision(std::string_view roomPassword) const {
  std::string value(kSharedPasswordLabel);
  value += roomPassword;
  return signature(value);
}

std::string GrantSigner::issueGrant(EntryGrant grant,
                                    std::chrono::system_clock::time_point now) const {
  // Overwrites whatever Until the caller passed. Eight hours are 28800 s, so a grant issued at
  // 1000 expires at 29800.
  grant.Until = unixSeconds(now) + std::chrono::seconds(kGrantLifetime).count();
  std::string payload = base64URLEncode(encodeGrant(grant));
  // The label is signed but not sent: the token holds only the payload and the signature, and
  // openGrant puts the same label in front again before it compares.
  std::string signed_(kGrantLabel);
  signed_ += payload;
  std::string token = payload;
  token += '.';
  token += signature(signed_);
  return token;
}

std::optional<EntryGrant> GrantSigner::openGrant(std::string_view token, std::string_view browser,
                                                 std::string_view mode,
                                                 std::string_view roomPassword,
                                                 std::chrono::system_clock::time_point now,
                                                 const CurrentCredentialFn& currentCredential) const {
  // The base64url alphabet has no dot, so the first one ends the payload. A further dot would land
  // in the signature part and fail the comparison.
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(0, dot);
  std::string_view sig = token.substr(dot + 1);

  std::string signed_(kGrantLabel);
  signed_ += payload;
  // Comes before any decoding, so text that was not signed with this key does not reach the base64
  // and JSON parsers.
  if (!constantTimeEqual(sig, signature(signed_))) return std::nullopt;

  auto json = base64::Decode(payload, base64::Alphabet::url, base64::Padding::none);
  if (!json) return std::nullopt;
  auto grant = decodeGrant(*json);
  if (!grant) return std::nullopt;

  if (grant->Browser != browser || grant->Mode != mode) return std::nullopt;
  // The second named by Until is already too late: with Until 29800, 29799 still passes and 29800
  // does not.
  if (unixSeconds(now) >= grant->Until) return std::nullopt;

  // The modes were found equal above, so this branches on the grant's own mode as well. Without an
  // account store to ask, an account grant is refused.
  if (mode == "account") {
    if (!currentCredential || !currentCredential(grant->Login, grant->Revision)) {
      return std::nullopt;
    }
  } else if (!constantTimeEqual(grant->Revision, sharedRevision(roomPassword))) {
    return std::nullopt;
  }
  return grant;
}

std::optional<std::string> GrantSigner::IdentityFromCookie(std::string_view cookieValue) const {
  auto dot = cookieValue.find('.');
  // The dot must stand at index 26, right after a full-length identity; a shorter or longer one is
  // refused before any HMAC is computed.
  if (dot == std::string_view::npos || dot != kIdentityLength) return std::nullopt;
  std::string_view identity = cookieValue.substr(0, dot);
  if (!constantTimeEqual(cookieValue.substr(dot + 1), signature(identity))) return std::nullopt;
  return std::string(identity);
}

IdentityCookie GrantSigner::NewIdentityCookie(bool secure) const {
  IdentityCookie c;
  // Its length has to stay equal to kIdentityLength, or IdentityFromCookie would refuse the
  // cookies made here.
  c.identity = random::Base32Id();
  c.setCookie = BrowserCookieName(secure);
  c.setCookie += '=';
  c.setCookie += c.identity;
  c.setCookie += '.';
  c.setCookie += signature(c.identity);
  c.setCookie += "; Path=/; HttpOnly; SameSite=Strict";
  // Browsers accept a "__Host-" cookie only with Secure, Path=/ and no Domain, so this flag and
  // the name must depend on the same `secure`.
  if (secure) c.setCookie += "; Secure";
  return c;
}

std::string BrowserCookieName(bool secure) {
  return secure ? "__Host-velmora_browser" : "velmora_browser";
}

bool IsSecureRequest(bool tls, bool trustProxyHeaders, std::string_view xForwardedProto) {
  if (tls) return true;
  // A client can send this header itself, so it counts only when the caller says that proxy
  // headers are trusted.
  return trustProxyHeaders && ascii::EqualFold(xForwardedProto, "https");
}

bool CheckPassword(std::string_view expected, std::string_view provided) {
  if (expected.empty()) return false;
  // Hashing both sides first gives two 32-byte values, so the comparison takes the same number of
  // bytes whatever the lengths of the passwords.
  std::array<unsigned char, 32> a{};
  std::array<unsigned char, 32> b{};
  unsigned int la = 0;
  unsigned int lb = 0;
  if (EVP_Digest(expected.data(), expected.size(), a.data(), &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(provided.data(), provided.size(), b.data(), &lb, EVP_sha256(), nullptr) != 1 ||
      la != 32 || lb != 32) {
    // A digest that could not be computed counts as a mismatch.
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), 32) == 0;
}

}  // namespace velmora::hub
