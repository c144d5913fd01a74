/*
 * Checks how entry grants and browser identity cookies are signed, opened and refused, along with
 * the secure-request decision and the password comparison. Grant tokens and cookie values share
 * one shape: a body, a dot and a 43-character signature of that body. A typical test issues a
 * value with the fixture's signer, then opens it with one thing altered, such as the time,
 * browser, mode, password, key or a byte, and expects an empty result. Time and the account
 * look-up are passed in as arguments, so expiry and revoked credentials are tested without waiting
 * and without a real store.
 */
#include "hub/grants.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <map>

namespace velmora::hub {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

const system_clock::time_point kIssued = system_clock::time_point{} + seconds(1'700'000'000);

// base64url without padding, decoded through OpenSSL's standard decoder.
std::string DecodeB64URL(std::string s) {
  // The two alphabets differ in just these two characters, and EVP_DecodeBlock knows the standard
  // one.
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // The outer modulo turns a pad of 4 into 0 when the length already fits: 43 characters need 1,
  // 44 need 0.
  std::size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  EXPECT_GE(n, 0) << s;
  // EVP_DecodeBlock counts padding as zero bytes in its result, so they are cut off here: "aGk="
  // yields 3, minus a pad of 1 leaves the 2 bytes of "hi".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string EncodeB64URL(std::string_view raw) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 5 bytes need 4 * 2 + 1 = 9.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  // The returned length leaves out the NUL, so this drops it. The padding must go next, because
  // tokens carry none.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

class GrantsTest : public ::testing::Test {
 protected:
  // A fixed key keeps signatures repeatable and lets tests build signers whose key is known to
  // differ.
  GrantSigner signer{"ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
  const std::string browser = "BROWSERIDENTITYAAAAAAAAAAA";

  // The revision is derived from the password, which is how a later password change invalidates
  // the grant. Until can stay 0 because issueGrant sets the expiry itself.
  EntryGrant SharedGrant(std::string_view password) const {
    return EntryGrant{browser, "shared", "", "はなこ", signer.sharedRevision(password), 0};
  }
  std::optional<EntryGrant> OpenShared(std::string_view token, std::string_view password,
                                       system_clock::time_point now) const {
    // The shared mode needs no account look-up, so a null callback must not prevent a valid grant
    // from opening.
    return signer.openGrant(token, browser, "shared", password, now, nullptr);
  }
};

TEST_F(GrantsTest, SignatureIsHmacSha256InBase64URL) {
  // RFC 4231, test case 2.
  GrantSigner jefe("Jefe");
  EXPECT_EQ(jefe.signature("what do ya want for nothing?"), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM");
  // HMAC-SHA256 gives 32 bytes whatever the input length: 44 base64 characters with one '=', hence
  // 43 without it.
  EXPECT_EQ(signer.signature("").size(), 43u);
  EXPECT_NE(signer.signature("a"), GrantSigner("ABCDEFGHIJKLMNOPQRSTUVWXYZ2").signature("a"));
}

TEST_F(GrantsTest, RandomKeyIsBase32AndDiffersPerSigner) {
  GrantSigner a;
  GrantSigner b;
  ASSERT_EQ(a.key().size(), 26u);
  for (char c : a.key()) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << c;
  EXPECT_NE(a.key(), b.key());
}

TEST_F(GrantsTest, SharedRevisionDependsOnPasswordAndIsNotAGrantSignature) {
  EXPECT_EQ(signer.sharedRevision("pw"), signer.sharedRevision("pw"));
  EXPECT_NE(signer.sharedRevision("pw"), signer.sharedRevision("pw2"));
  // The label is put before the password prior to signing. With a different label for grants, a
  // revision cannot double as the signature of a token.
  EXPECT_EQ(signer.sharedRevision("pw"),
            signer.signature(std::string(GrantSigner::kSharedPasswordLabel) + "pw"));
  EXPECT_NE(GrantSigner::kSharedPasswordLabel, GrantSigner::kGrantLabel);
}

TEST_F(GrantsTest, TokenCarriesJsonInFieldOrderAndRoundTrips) {
  EntryGrant g{browser, "account", "taro", "太郎 <b>", "rev-1", 12345};
  std::string token = signer.issueGrant(g, kIssued);
  auto dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(token.size() - dot - 1, 43u);
  EXPECT_EQ(token.find_first_of("=+/"), std::string::npos) << token;

  // Eight hours are 28'800 seconds, so the expected expiry is 1'700'028'800.
  const std::int64_t until = 1'700'000'000 + 8 * 3600;
  std::string json = DecodeB64URL(token.substr(0, dot));
  // Compared as text rather than parsed, so that a change in field order, spacing or escaping also
  // fails.
  EXPECT_EQ(json, "{\"Browser\":\"BROWSERIDENTITYAAAAAAAAAAA\",\"Mode\":\"account\",\"Login\":\"taro\","
                  "\"Name\":\"太郎 \\u003cb\\u003e\",\"Revision\":\"rev-1\",\"Until\":" +
                      std::to_string(until) + "}");

  // In account mode the callback decides, given the login and revision read from the token; the
  // password argument is left empty.
  auto opened = signer.openGrant(token, browser, "account", "", kIssued,
                                 [](std::string_view login, std::string_view rev) {
                                   return login == "taro" && rev == "rev-1";
                                 });
  ASSERT_TRUE(opened);
  // The opened grant carries the expiry written at issue, so the expected value must take it
  // before the comparison.
  g.Until = until;
  EXPECT_EQ(*opened, g);
}

TEST_F(GrantsTest, SharedGrantExpiresAfterEightHours) {
  std::string token = signer.issueGrant(SharedGrant("pw"), kIssued);
  struct Case {
    seconds after;
    bool valid;
  };
  // The expiry moment itself is already too late: 28'799 seconds after issue the grant opens, at
  // 28'800 it does not.
  for (auto [after, valid] : {Case{seconds(0), true}, Case{hours(8) - seconds(1), true},
                              Case{hours(8), false}, Case{hours(8) + seconds(1), false}}) {
    EXPECT_EQ(OpenShared(token, "pw", kIssued + after).has_value(), valid) << after.count();
  }
}

TEST_F(GrantsTest, SharedGrantIsBoundToBrowserModePasswordAndKey) {
  std::string token = signer.issueGrant(SharedGrant("pw"), kIssued);
  // Well inside the eight hours, so expiry cannot be the cause of the refusals below.
  const auto now = kIssued + seconds(10);
  EXPECT_TRUE(OpenShared(token, "pw", now));
  // Another browser identity.
  EXPECT_FALSE(signer.openGrant(token, "OTHERBROWSERIDENTITYAAAAAA", "shared", "pw", now, nullptr));
  // The room password changed.
  EXPECT_FALSE(OpenShared(token, "pw2", now));
  // The mode switched to accounts, even with a store that accepts everything.
  EXPECT_FALSE(signer.openGrant(token, browser, "account", "pw", now,
                                [](std::string_view, std::string_view) { return true; }));
  // A restarted process has a new key.
  GrantSigner restarted("ZYXWVUTSRQPONMLKJIHGFEDCBA");
  EXPECT_FALSE(restarted.openGrant(token, browser, "shared", "pw", now, nullptr));
}

TEST_F(GrantsTest, AccountGrantNeedsStoreConfirmingCurrentRevision) {
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> current{{"taro", "rev-1"}};
  std::vector<std::pair<std::string, std::string>> asked;
  // Records each question before answering, so the test can check what was asked as well as the
  // outcome.
  CurrentCredentialFn store = [&](std::string_view login, std::string_view rev) {
    asked.emplace_back(login, rev);
    auto it = current.find(login);
    return it != current.end() && it->second == rev;
  };
  std::string token =
      signer.issueGrant(EntryGrant{browser, "account", "taro", "太郎", "rev-1", 0}, kIssued);
  const auto now = kIssued + seconds(1);

  auto g = signer.openGrant(token, browser, "account", "", now, store);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Login, "taro");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::pair<std::string, std::string>{"taro", "rev-1"}));

  current["taro"] = "rev-2";  // password changed
  // The token still holds rev-1 and its signature is still good; it is refused because the store
  // now has rev-2.
  EXPECT_FALSE(signer.openGrant(token, browser, "account", "", now, store));
  // Put back so that a stale revision cannot explain the next two refusals.
  current["taro"] = "rev-1";
  // No account store attached.
  EXPECT_FALSE(signer.openGrant(token, browser, "account", "", now, nullptr));
  // Switched to the shared mode.
  EXPECT_FALSE(signer.openGrant(token, browser, "shared", "", now, store));
}

TEST_F(GrantsTest, TamperedOrMalformedTokensAreInvalid) {
  std::string token = signer.issueGrant(SharedGrant("pw"), kIssued);
  auto dot = token.find('.');
  std::string payload = token.substr(0, dot);
  std::string sig = token.substr(dot + 1);

  // A payload naming another browser with the original signature.
  std::string json = DecodeB64URL(payload);
  std::string forgedJson = json;
  // Both identities have 26 characters, so the rest of the JSON keeps its place and the text stays
  // well formed.
  forgedJson.replace(forgedJson.find(browser), browser.size(), "OTHERBROWSERIDENTITYAAAAAA");
  std::string forged = EncodeB64URL(forgedJson) + "." + sig;

  std::string flippedPayload = token;
  // Choosing between two letters guarantees a real change even if the character was already 'A'.
  flippedPayload[3] = flippedPayload[3] == 'A' ? 'B' : 'A';
  std::string flippedSig = token;
  // The last of 43 characters holds 4 signature bits and 2 spare ones. Turning 'A' into 'B'
  // therefore changes a spare bit alone, and the token must be refused even then.
  flippedSig.back() = flippedSig.back() == 'A' ? 'B' : 'A';

  // Correctly signed, but the payload is not base64url or not a grant.
  auto signedPayload = [&](std::string_view p) {
    // Signs the encoded payload text behind the grant label, not the decoded JSON.
    return std::string(p) + "." + signer.signature(std::string(GrantSigner::kGrantLabel) + std::string(p));
  };
  // Shows that the helper signs as issueGrant does, so a bad signature cannot explain why the
  // signed cases below are refused.
  ASSERT_TRUE(OpenShared(signedPayload(payload), "pw", kIssued));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"no dot", payload + sig},
      {"payload only", payload + "."},
      {"signature only", "." + sig},
      {"forged payload", forged},
      {"flipped payload byte", flippedPayload},
      {"flipped signature byte", flippedSig},
      {"short signature", payload + "." + sig.substr(0, 42)},
      {"long signature", token + "A"},
      {"plain signature of payload", payload + "." + signer.signature(payload)},
      {"padded payload", signedPayload(payload + "=")},
      {"not json", signedPayload(EncodeB64URL("hello"))},
      {"json array", signedPayload(EncodeB64URL("[1,2]"))},
      {"wrong type", signedPayload(EncodeB64URL(
                         "{\"Browser\":\"" + browser + "\",\"Mode\":\"shared\",\"Until\":\"9999999999\"}"))},
  };
  for (const auto& [name, t] : cases) {
    EXPECT_FALSE(OpenShared(t, "pw", kIssued)) << name;
  }
}

TEST_F(GrantsTest, IdentityCookieRoundTripAndRefusals) {
  IdentityCookie c = signer.NewIdentityCookie(false);
  ASSERT_EQ(c.identity.size(), 26u);
  const std::string prefix = "velmora_browser=";
  ASSERT_EQ(c.setCookie.rfind(prefix, 0), 0u) << c.setCookie;
  // Takes what lies between '=' and the first ';': 26 identity characters, a dot and 43 signature
  // characters, 70 in all.
  std::string value = c.setCookie.substr(prefix.size(), c.setCookie.find(';') - prefix.size());
  EXPECT_EQ(value, c.identity + "." + signer.signature(c.identity));
  // Without Max-Age or Expires this is a session cookie, which the browser drops when its session
  // ends.
  EXPECT_EQ(c.setCookie.substr(c.setCookie.find(';')), "; Path=/; HttpOnly; SameSite=Strict");

  auto id = signer.IdentityFromCookie(value);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, c.identity);

  // The wrong-length identities are signed afresh with the right key, so it is their length that
  // gets them refused.
  const std::string id25 = c.identity.substr(0, 25);
  const std::string id27 = c.identity + "A";
  GrantSigner earlier("ZYXWVUTSRQPONMLKJIHGFEDCBA");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"empty", ""},
      {"identity only", c.identity},
      {"25 characters", id25 + "." + signer.signature(id25)},
      {"27 characters", id27 + "." + signer.signature(id27)},
      {"other key", c.identity + "." + earlier.signature(c.identity)},
      {"truncated signature", value.substr(0, value.size() - 1)},
      {"extra byte", value + "x"},
      {"other identity", "AAAAAAAAAAAAAAAAAAAAAAAAAA." + signer.signature(c.identity)},
  };
  for (const auto& [name, v] : refused) EXPECT_FALSE(signer.IdentityFromCookie(v)) << name;

  EXPECT_NE(signer.NewIdentityCookie(false).identity, c.identity);
}

TEST_F(GrantsTest, SecureRequestsGetHostPrefixedSecureCookie) {
  struct Case {
    bool tls;
    bool trust;
    std::string_view proto;
    bool secure;
  };
  // The forwarded protocol counts only when the proxy is trusted, and then in either letter case.
  // A list such as "https, http" does not pass as https, while a direct TLS connection needs no
  // header.
  for (auto [tls, trust, proto, secure] : {
           Case{true, false, "", true},
           Case{false, true, "HTTPS", true},
           Case{false, true, "https", true},
           Case{false, false, "HTTPS", false},
           Case{false, true, "http", false},
           Case{false, true, "https, http", false},
           Case{false, true, "", false},
           Case{false, false, "", false},
       }) {
    EXPECT_EQ(IsSecureRequest(tls, trust, proto), secure) << tls << trust << proto;
    IdentityCookie c = signer.NewIdentityCookie(IsSecureRequest(tls, trust, proto));
    // Browsers accept the __Host- prefix only on a cookie with Secure, Path=/ and no Domain, so
    // name and attribute must change together.
    const std::string name = secure ? "__Host-velmora_browser" : "velmora_browser";
    EXPECT_EQ(BrowserCookieName(secure), name);
    EXPECT_EQ(c.setCookie.rfind(name + "=", 0), 0u) << c.setCookie;
    EXPECT_EQ(c.setCookie.ends_with("; Secure"), secure) << c.setCookie;
    // The length 70 is 26 + 1 + 43, which leaves the attributes out of the value.
    EXPECT_TRUE(signer.IdentityFromCookie(c.setCookie.substr(name.size() + 1, 70)));
  }
}

TEST(CheckPassword, ComparesWholePasswords) {
  struct Case {
    std::string_view expected, provided;
    bool match;
  };
  // An empty expected password matches nothing, not even empty input. Otherwise the comparison is
  // exact: case, a trailing space and a missing last letter all count.
  for (auto [expected, provided, match] : {
           Case{"", "", false},
           Case{"", "x", false},
           Case{"secret", "secret", true},
           Case{"secret", "Secret", false},
           Case{"secret", "secret ", false},
           Case{"secret", "secre", false},
           Case{"secret", "", false},
           Case{"パスワード", "パスワード", true},
       }) {
    EXPECT_EQ(CheckPassword(expected, provided), match) << expected << " / " << provided;
  }
}

}  // namespace
}  // namespace velmora::hub
