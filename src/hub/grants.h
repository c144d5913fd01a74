#pragma once
// Entry grants and browser identities: short values signed with a key that lives only as
// long as the process, so nothing about them is stored and a restart invalidates them all.
// A grant lets a browser join a map without sending its password again; it is bound to one
// browser identity, one authentication mode and one credential revision.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::hub {

// What a grant says. Serialised as JSON with exactly these keys in this order.
struct EntryGrant {
  std::string Browser;   // browser identity the grant is bound to
  std::string Mode;      // "shared" or "account" at issue
  std::string Login;     // login id; empty in the shared mode
  std::string Name;      // nickname as authenticated
  std::string Revision;  // shared: sharedRevision(password); account: credential revision
  std::int64_t Until = 0;  // expiry, Unix seconds

  bool operator==(const EntryGrant&) const = default;
};

// Asks the account store whether `revision` is the current credential revision of `login`.
// An empty function means that no account store is attached.
using CurrentCredentialFn = std::function<bool(std::string_view login, std::string_view revision)>;

// A browser identity and the Set-Cookie header value that hands it to the browser.
struct IdentityCookie {
  std::string identity;
  std::string setCookie;
};

class GrantSigner {
 public:
  static constexpr std::chrono::hours kGrantLifetime{8};
  static constexpr std::size_t kIdentityLength = 26;
  // Prefixes that keep the two kinds of signed value apart: a grant signature can never
  // pass for a shared revision or the other way round.
  static constexpr std::string_view kGrantLabel = "velmora-grant:";
  static constexpr std::string_view kSharedPasswordLabel = "velmora-shared:";

  // A fresh random key (26 characters over A-Z and 2-7).
  GrantSigner();
  // A given key, for tests.
  explicit GrantSigner(std::string key);

  const std::string& key() const { return key_; }

  // HMAC-SHA256 of value with the key, base64url without padding (43 characters).
  std::string signature(std::string_view value) const;
  // The credential revision of the shared mode for a room password.
  std::string sharedRevision(std::string_view roomPassword) const;

  // Sets Until to now + 8 h and returns base64url(json) "." signature.
  std::string issueGrant(EntryGrant grant, std::chrono::system_clock::time_point now) const;
  // The grant when the token is authentic, bound to `browser`, issued in `mode`, not
  // expired at `now` and its credential revision is still current; otherwise nullopt.
  std::optional<EntryGrant> openGrant(std::string_view token, std::string_view browser,
                                      std::string_view mode, std::string_view roomPassword,
                                      std::chrono::system_clock::time_point now,
                                      const CurrentCredentialFn& currentCredential) const;

  // The identity carried by a cookie value "identity.signature", if it was signed with
  // this key; anything else (forged, truncated, from an earlier process) gives nullopt.
  std::optional<std::string> IdentityFromCookie(std::string_view cookieValue) const;
  // A new random identity and its cookie (session cookie, HttpOnly, SameSite=Strict,
  // Secure when the request is secure).
  IdentityCookie NewIdentityCookie(bool secure) const;

 private:
  std::string key_;
};

// "__Host-velmora_browser" for secure requests, "velmora_browser" otherwise.
std::string BrowserCookieName(bool secure);

// A request is secure when it came over TLS, or when proxy headers are trusted and
// X-Forwarded-Proto says "https" (any case).
bool IsSecureRequest(bool tls, bool trustProxyHeaders, std::string_view xForwardedProto);

// Compares a configured password with an offered one without revealing where they differ.
// An empty configured password never matches.
bool CheckPassword(std::string_view expected, std::string_view provided);

}  // namespace velmora::hub
