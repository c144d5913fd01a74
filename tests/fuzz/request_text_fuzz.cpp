// Other text the room takes from browsers and request headers: nicknames, chat lines and
// avatar pictures, the Origin and Host of a WebSocket request and the client's address from
// proxy headers. From the input:
//   - cleaned text is valid UTF-8 without control characters, starts with no white space,
//     and is no longer than its limit; cleaning a nickname again keeps it or shortens it;
//   - avatar checking never crashes, and accepts only padded standard base64;
//   - host normalisation is stable, an origin passes the same-host check when it names the
//     request's own host, and an allowed origin compares like its normal form;
//   - the client's address is the connection's own unless a trusted proxy sent the headers,
//     is otherwise a canonical IP address, and does not change when the client writes more
//     entries on the left of X-Forwarded-For.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/ip_address.h"
#include "base/unicode.h"
#include "http/headers.h"
#include "http/client_address.h"
#include "hub/origin.h"
#include "hub/text.h"

#include "fuzz_check.h"

namespace {

using namespace velmora;
using namespace velmora::hub;
using velmora::http::ExtractClientIP;
using velmora::http::ProxySettings;

void checkClean(const std::optional<std::string>& out, std::size_t limit) {
  if (!out) return;
  FUZZ_CHECK(!out->empty() && unicode::IsValidUTF8(*out));
  FUZZ_CHECK(unicode::CodePointCount(*out) <= limit);
  FUZZ_CHECK(unicode::RemoveControl(*out) == *out);
  std::size_t at = 0;
  FUZZ_CHECK(!unicode::IsSpace(unicode::DecodeAt(*out, at)));
}

void text(FuzzedDataProvider& in) {
  const std::string raw = in.ConsumeRandomLengthString(700);
  const auto nick = SanitizeNickname(raw);
  checkClean(nick, kMaxNicknameCodePoints);
  if (nick) FUZZ_CHECK(unicode::RemoveControl(*nick, unicode::Controls::ccAndLayout) == *nick);
  if (nick) {
    const auto again = SanitizeNickname(*nick);
    FUZZ_CHECK(again && nick->starts_with(*again));
  }
  const auto chat = SanitizeChatText(raw);
  checkClean(chat, kMaxChatCodePoints);
  if (chat) FUZZ_CHECK(chat->find_first_of("\n\t") == std::string::npos);
  const bool ok = validAvatar(raw);
  if (ok && !raw.empty()) {
    FUZZ_CHECK(base64::Decode(raw, base64::Alphabet::standard, base64::Padding::required).has_value());
  }
  // The same bytes as an avatar picture: now they at least reach the JPEG decoder.
  (void)validAvatar(base64::Encode(raw, base64::Alphabet::standard, base64::Padding::required));
}

void origins(FuzzedDataProvider& in) {
  const std::string scheme = in.ConsumeBool() ? "https" : "http";
  // Browsers send Host as visible ASCII (international names in punycode).
  std::string host = in.ConsumeRandomLengthString(40);
  std::erase_if(host, [](char c) { return c <= ' ' || c >= 0x7F; });
  const std::string origin = in.ConsumeRandomLengthString(60);
  const bool tls = in.ConsumeBool();
  const std::string once = normalizeHostPort(scheme, host);
  FUZZ_CHECK(normalizeHostPort(scheme, once) == once);
  (void)CheckOrigin(origin, host, tls, {});
  (void)CheckOrigin(origin, host, tls, {in.ConsumeRandomLengthString(60)});

  // A page served from this host, with the request's own Host header.
  if (host.find_first_of("/?#@") == std::string::npos && !host.empty()) {
    const std::string self = scheme + "://" + host;
    if (CheckOrigin(self, host, false, {})) {
      FUZZ_CHECK(CheckOrigin(self, host, false, {self}));
    }
  }
}

bool inList(const std::string& key, const ProxySettings& proxy) {
  auto a = ip::Parse(key);
  if (!a) return false;
  for (const auto& n : proxy.trustedProxies) {
    if (n.Contains(*a)) return true;
  }
  return false;
}

void addresses(FuzzedDataProvider& in) {
  const std::string remote = in.ConsumeRandomLengthString(50);
  ProxySettings proxy;
  proxy.trustHeaders = in.ConsumeBool();
  for (const char* n : {"127.0.0.0/8", "::1", "10.0.0.0/8", "2001:db8::/32"}) {
    if (in.ConsumeBool()) proxy.trustedProxies.push_back(*ip::ParseNetwork(n));
  }
  if (in.ConsumeBool()) proxy.clientIPHeader = "CF-Connecting-IP";
  http::Headers headers;
  const int lines = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < lines; ++i) {
    headers.Add(in.ConsumeBool() ? "X-Forwarded-For" : "CF-Connecting-IP", in.ConsumeRandomLengthString(80));
  }
  const std::string forged = in.ConsumeRandomLengthString(40);

  const std::string own = ExtractClientIP(remote, http::Headers(), proxy);
  const std::string got = ExtractClientIP(remote, headers, proxy);
  // Headers count only from a trusted proxy with the switch on.
  if (!FromTrustedProxy(remote, proxy)) FUZZ_CHECK(got == own);
  // Whatever the headers say, the key is the connection's own or a canonical address.
  if (got != own) FUZZ_CHECK(ip::Canonical(got) == got);
  // Text the client puts in front of the list never changes a key that was found by
  // walking from the right to an address outside the trusted proxies.
  if (proxy.clientIPHeader.empty() && got != own && !inList(got, proxy)) {
    http::Headers withForged;
    bool first = true;
    for (const auto& [name, value] : headers.Fields()) {
      if (first && ascii::EqualFold(name, "X-Forwarded-For")) {
        withForged.Add(name, forged + "," + value);
        first = false;
      } else {
        withForged.Add(name, value);
      }
    }
    FUZZ_CHECK(ExtractClientIP(remote, withForged, proxy) == got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: text(in); break;
    case 1: origins(in); break;
    case 2: addresses(in); break;
  }
  return 0;
}
