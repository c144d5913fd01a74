// The browser identity cookie: read it, or issue a new one where the answer can carry it.
#include "http/message.h"
#include "hub/client_address.h"
#include "hub/grants.h"
#include "hub/hub.h"

namespace velmora::hub {

std::string Hub::BrowserSession(http::Headers* responseHeaders, const http::Request& req) {
  bool secure = IsSecureRequest(req.tls, FromTrustedProxy(req, cfg_), req.headers.Get("X-Forwarded-Proto"));
  if (auto value = req.Cookie(BrowserCookieName(secure))) {
    if (auto identity = signer_->IdentityFromCookie(*value)) return *identity;
  }
  if (!responseHeaders) return {};
  IdentityCookie fresh = signer_->NewIdentityCookie(secure);
  responseHeaders->Add("Set-Cookie", fresh.setCookie);
  return fresh.identity;
}

}  // namespace velmora::hub
