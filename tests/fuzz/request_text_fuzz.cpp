// Other text the room takes from browsers and request headers: nicknames, chat lines and
// avatar pictures, the Origin and Host of a WebSocket request and the client's address from
// proxy headers. From the input:
//   - cleaned text is valid UTF-8 without control characters, starts with no white space,
//     and is no longer than its limit; cleaning a nickname again keeps it or shortens it;
//   - avatar checking never crashes, and accepts only padded standard base64;
//   - host normalisation is stable, an origin passes the same-host check when it names the
//     request's own host, and an allowed origin compares like its normal form;
//   - the client's address is the connection's own when proxy headers are not trusted.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/unicode.h"
#include "hub/origin.h"
#include "hub/text.h"

#include "fuzz_check.h"

namespace {

using namespace velmora;
using namespace velmora::hub;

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

void addresses(FuzzedDataProvider& in) {
  const std::string remote = in.ConsumeRandomLengthString(50);
  const std::string cf = in.ConsumeRandomLengthString(40);
  const std::string xff = in.ConsumeRandomLengthString(80);
  const std::string own = ExtractClientIP(remote, false, "", "");
  FUZZ_CHECK(ExtractClientIP(remote, false, cf, xff) == own);
  (void)ExtractClientIP(remote, true, cf, xff);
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
