// Entry grants and browser identity cookies come back from browsers, so they are outside
// input for all that the server signed them. With a fixed key:
//   - a token opens only for the browser, mode and credential it was issued for, before its
//     expiry; a signed payload of any JSON never opens into a grant for someone else;
//   - a grant issued and opened again gives back exactly its fields, and stops opening once
//     it expires or once any byte of the token changes;
//   - an identity cookie opens only when it is an identity with its signature, and the cookie
//     the server sets reads back through the Cookie header to the same identity.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/unicode.h"
#include "http/message.h"
#include "hub/grants.h"

#include "fuzz_check.h"

namespace {

using namespace velmora;
using namespace velmora::hub;
using Clock = std::chrono::system_clock;

const GrantSigner& signer() {
  static const GrantSigner s("ABCDEFGHIJKLMNOPQRSTUVWX23");
  return s;
}

// What any grant that opens must satisfy.
void checkOpened(const std::optional<EntryGrant>& g, std::string_view browser, std::string_view mode,
                 std::string_view password, Clock::time_point now) {
  if (!g) return;
  FUZZ_CHECK(g->Browser == browser && g->Mode == mode);
  FUZZ_CHECK(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() < g->Until);
  if (mode != "account") FUZZ_CHECK(g->Revision == signer().sharedRevision(password));
}

// Tokens as they arrive: anything at all, and payloads of any bytes that carry our signature.
void openAnything(FuzzedDataProvider& in) {
  const std::string browser = in.ConsumeRandomLengthString(40);
  const std::string mode = in.ConsumeBool() ? "account" : "shared";
  const std::string password = in.ConsumeRandomLengthString(20);
  const bool current = in.ConsumeBool();
  const Clock::time_point now{std::chrono::seconds(in.ConsumeIntegral<std::int32_t>())};
  const std::string raw = in.ConsumeRandomLengthString(400);
  auto credential = [current](std::string_view, std::string_view) { return current; };
  // The room password of a join is compared whole, and an unset one matches nothing.
  FUZZ_CHECK(CheckPassword(password, browser) == (!password.empty() && password == browser));
  FUZZ_CHECK(CheckPassword(password, password) == !password.empty());

  checkOpened(signer().openGrant(raw, browser, mode, password, now, credential), browser, mode, password, now);
  const std::string payload = base64::Encode(raw, base64::Alphabet::url, base64::Padding::none);
  const std::string token = payload + "." + signer().signature(std::string(GrantSigner::kGrantLabel) + payload);
  checkOpened(signer().openGrant(token, browser, mode, password, now, credential), browser, mode, password, now);
  // The same payload signed without the grant label is some other signed value.
  FUZZ_CHECK(!signer().openGrant(payload + "." + signer().signature(payload), browser, mode, password, now,
                                 credential));
}

void roundTrip(FuzzedDataProvider& in) {
  EntryGrant g;
  g.Browser = in.ConsumeRandomLengthString(40);
  g.Mode = in.ConsumeBool() ? "account" : "shared";
  g.Login = in.ConsumeRandomLengthString(40);
  g.Name = in.ConsumeRandomLengthString(60);
  const std::string password = in.ConsumeRandomLengthString(20);
  g.Revision = g.Mode == "shared" ? signer().sharedRevision(password) : in.ConsumeRandomLengthString(44);
  // What a grant holds has been checked as text by then; other bytes are written as U+FFFD.
  for (const std::string* s : {&g.Browser, &g.Login, &g.Name, &g.Revision})
    if (!unicode::IsValidUTF8(*s)) return;
  const Clock::time_point issued{std::chrono::seconds(in.ConsumeIntegralInRange<std::int64_t>(0, 1LL << 32))};
  const auto later = std::chrono::seconds(in.ConsumeIntegralInRange<std::int64_t>(0, 8 * 3600 - 1));
  auto credential = [&g](std::string_view login, std::string_view revision) {
    return login == g.Login && revision == g.Revision;
  };

  const std::string token = signer().issueGrant(g, issued);
  auto opened = signer().openGrant(token, g.Browser, g.Mode, password, issued + later, credential);
  FUZZ_CHECK(opened.has_value());
  EntryGrant want = g;
  want.Until = std::chrono::floor<std::chrono::seconds>(issued.time_since_epoch()).count() + 8 * 3600;
  FUZZ_CHECK(*opened == want);
  FUZZ_CHECK(!signer().openGrant(token, g.Browser, g.Mode, password, issued + std::chrono::hours(8), credential));
  FUZZ_CHECK(!signer().openGrant(token, g.Browser + "x", g.Mode, password, issued + later, credential));
  // Any change of one byte spoils it.
  std::string bad = token;
  const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, bad.size() - 1);
  bad[at] = static_cast<char>(bad[at] ^ in.ConsumeIntegralInRange(1, 255));
  FUZZ_CHECK(!signer().openGrant(bad, g.Browser, g.Mode, password, issued + later, credential));
}

void identities(FuzzedDataProvider& in) {
  const std::string raw = in.ConsumeRandomLengthString(120);
  if (auto id = signer().IdentityFromCookie(raw)) {
    FUZZ_CHECK(id->size() == GrantSigner::kIdentityLength);
    FUZZ_CHECK(raw == *id + "." + signer().signature(*id));
  }
  // Any 26 bytes but a dot with their signature make an identity; with one byte less or
  // more, none.
  std::string id = in.ConsumeBytesAsString(GrantSigner::kIdentityLength);
  std::replace(id.begin(), id.end(), '.', '_');
  const std::string sig = signer().signature(id);
  FUZZ_CHECK(signer().IdentityFromCookie(id + "." + sig) == (id.size() == GrantSigner::kIdentityLength
                                                                  ? std::optional<std::string>(id)
                                                                  : std::nullopt));
  FUZZ_CHECK(!signer().IdentityFromCookie(id + "." + sig.substr(1)));

  // The cookie the server sets, sent back among other cookies (taken from the input).
  const bool secure = in.ConsumeBool();
  const IdentityCookie fresh = signer().NewIdentityCookie(secure);
  const std::string pair = fresh.setCookie.substr(0, fresh.setCookie.find(';'));
  http::Request req;
  req.headers.Add("Cookie", in.ConsumeRandomLengthString(60) + "; " + pair);
  const std::string name = BrowserCookieName(secure);
  auto value = req.Cookie(name);
  FUZZ_CHECK(value.has_value());
  // Another cookie of the same name earlier in the header may win, but only one we signed
  // gives an identity.
  if (auto got = signer().IdentityFromCookie(*value)) {
    FUZZ_CHECK(got->size() == GrantSigner::kIdentityLength);
  }
  if (req.headers.Get("Cookie").find(name + "=") == req.headers.Get("Cookie").rfind(name + "=")) {
    FUZZ_CHECK(signer().IdentityFromCookie(*value) == fresh.identity);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: openAnything(in); break;
    case 1: roundTrip(in); break;
    case 2: identities(in); break;
  }
  return 0;
}
