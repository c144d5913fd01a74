#include "hub/grants.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdlib>
#include <limits>

#include <boost/json.hpp>

#include "base/json_writer.h"
#include "base/random.h"

namespace velmora::hub {

namespace {

constexpr char kBase64URL[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64URLEncode(std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kBase64URL[(v >> 18) & 63]);
    out.push_back(kBase64URL[(v >> 12) & 63]);
    out.push_back(kBase64URL[(v >> 6) & 63]);
    out.push_back(kBase64URL[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = p[i] << 16;
    out.push_back(kBase64URL[(v >> 18) & 63]);
    out.push_back(kBase64URL[(v >> 12) & 63]);
  } else if (rest == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(kBase64URL[(v >> 18) & 63]);
    out.push_back(kBase64URL[(v >> 12) & 63]);
    out.push_back(kBase64URL[(v >> 6) & 63]);
  }
  return out;
}

int base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// base64url without padding; padding, foreign characters and impossible lengths fail.
std::optional<std::string> base64URLDecode(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = base64URLValue(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Equal length, then a comparison of every byte whatever the first difference.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string encodeGrant(const EntryGrant& g) {
  JsonWriter w;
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

// Reads the fields back; every present field must have the type it was written with.
std::optional<EntryGrant> decodeGrant(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& obj = v.get_object();
  EntryGrant g;
  auto text = [&](std::string_view key, std::string& out) {
    const auto* f = obj.if_contains(key);
    if (!f) return true;
    if (!f->is_string()) return false;
    out.assign(f->get_string().data(), f->get_string().size());
    return true;
  };
  if (!text("Browser", g.Browser) || !text("Mode", g.Mode) || !text("Login", g.Login) ||
      !text("Name", g.Name) || !text("Revision", g.Revision)) {
    return std::nullopt;
  }
  if (const auto* f = obj.if_contains("Until")) {
    if (f->is_int64()) {
      g.Until = f->get_int64();
    } else if (f->is_uint64() &&
               f->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      g.Until = static_cast<std::int64_t>(f->get_uint64());
    } else {
      return std::nullopt;
    }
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
  return base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), len));
}

std::string GrantSigner::sharedRevision(std::string_view roomPassword) const {
  std::string value(kSharedPasswordLabel);
  value += roomPassword;
  return signature(value);
}

std::string GrantSigner::issueGrant(EntryGrant grant,
                                    std::chrono::system_clock::time_point now) const {
  grant.Until = unixSeconds(now) + std::chrono::seconds(kGrantLifetime).count();
  std::string payload = base64URLEncode(encodeGrant(grant));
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
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(0, dot);
  std::string_view sig = token.substr(dot + 1);

  std::string signed_(kGrantLabel);
  signed_ += payload;
  if (!constantTimeEqual(sig, signature(signed_))) return std::nullopt;

  auto json = base64URLDecode(payload);
  if (!json) return std::nullopt;
  auto grant = decodeGrant(*json);
  if (!grant) return std::nullopt;

  if (grant->Browser != browser || grant->Mode != mode) return std::nullopt;
  if (unixSeconds(now) >= grant->Until) return std::nullopt;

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
  if (dot == std::string_view::npos || dot != kIdentityLength) return std::nullopt;
  std::string_view identity = cookieValue.substr(0, dot);
  if (!constantTimeEqual(cookieValue.substr(dot + 1), signature(identity))) return std::nullopt;
  return std::string(identity);
}

IdentityCookie GrantSigner::NewIdentityCookie(bool secure) const {
  IdentityCookie c;
  c.identity = random::Base32Id();
  c.setCookie = BrowserCookieName(secure);
  c.setCookie += '=';
  c.setCookie += c.identity;
  c.setCookie += '.';
  c.setCookie += signature(c.identity);
  c.setCookie += "; Path=/; HttpOnly; SameSite=Strict";
  if (secure) c.setCookie += "; Secure";
  return c;
}

std::string BrowserCookieName(bool secure) {
  return secure ? "__Host-velmora_browser" : "velmora_browser";
}

bool IsSecureRequest(bool tls, bool trustProxyHeaders, std::string_view xForwardedProto) {
  if (tls) return true;
  if (!trustProxyHeaders || xForwardedProto.size() != 5) return false;
  constexpr std::string_view https = "https";
  for (std::size_t i = 0; i < 5; ++i) {
    char c = xForwardedProto[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != https[i]) return false;
  }
  return true;
}

bool CheckPassword(std::string_view expected, std::string_view provided) {
  if (expected.empty()) return false;
  std::array<unsigned char, 32> a{};
  std::array<unsigned char, 32> b{};
  unsigned int la = 0;
  unsigned int lb = 0;
  if (EVP_Digest(expected.data(), expected.size(), a.data(), &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(provided.data(), provided.size(), b.data(), &lb, EVP_sha256(), nullptr) != 1 ||
      la != 32 || lb != 32) {
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), 32) == 0;
}

}  // namespace velmora::hub
