// The browser identity cookie: read it, or issue a new one where the answer can carry it.
#include "http/client_address.h"
#include "hub/grants.h"
#include "hub/hub.h"
#include "room_ws/endpoint.h"

namespace velmora::room_ws {

std::string Endpoint::BrowserSession(http::Headers* responseHeaders, const http::Request& req) const {
  bool secure = hub::IsSecureRequest(req.tls, http::FromTrustedProxy(req, cfg_), req.headers.Get("X-Forwarded-Proto"));
  const hub::GrantSigner& signer = hub_.Signer();
  if (auto value = req.Cookie(hub::BrowserCookieName(secure))) {
    if (auto identity = signer.IdentityFromCookie(*value)) return *identity;
  }
  if (!responseHeaders) return {};
  hub::IdentityCookie fresh = signer.NewIdentityCookie(secure);
  responseHeaders->Add("Set-Cookie", fresh.setCookie);
  return fresh.identity;
}

}  // namespace velmora::room_ws
