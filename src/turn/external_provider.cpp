/*
 * Validates the external TURN settings once, in the factory, then answers each ICEServers call by
 * deriving new credentials from the stored secret and the current time. The factory fills in the
 * members and the methods here do not write them, so concurrent calls share them without a lock.
 */
#include "turn/external_provider.h"

#include "base/unicode.h"
#include "turn/credentials.h"

namespace velmora::turn {

Result<std::unique_ptr<ExternalProvider>> NewExternalProvider(
    const config::ExternalTurnConfig& cfg, std::string_view sharedSecret, int ttl, Clock now,
    std::string_view stunHost) {
  if (cfg.URLs.empty()) return Fail("turn.external.urls is required");
  if (unicode::IsBlank(sharedSecret)) {
    return Fail("turn.shared_secret is required for external provider");
  }
  std::vector<std::string> urls;
  for (const auto& raw : cfg.URLs) {
    auto u = unicode::TrimSpace(raw);
    if (!u.empty()) urls.emplace_back(u);
  }
  // The first check only catches an absent list; one such as ["", "  "] passes it and is caught
  // here, after trimming.
  if (urls.empty()) return Fail("turn.external.urls must contain at least one non-empty URL");
  if (ttl <= 0) ttl = 86400;
  // The default is capped as well: a ttl of 0 becomes 86400 and ends as 120, while 60 stays 60.
  if (ttl > kExternalMaxTTL) ttl = kExternalMaxTTL;

  std::unique_ptr<ExternalProvider> p(new ExternalProvider());
  p->urls_ = std::move(urls);
  p->sharedSecret_ = std::string(sharedSecret);
  p->ttl_ = ttl;
  // ICEServers calls now_ without testing it, and calling an empty std::function throws.
  p->now_ = now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); });
  p->stun_ = PublicSTUNEntry(stunHost);
  return p;
}

std::vector<ICEServer> ExternalProvider::ICEServers(std::stop_token, std::string_view userID) {
  auto creds = GenerateTURNRESTCredentials(sharedSecret_, userID, ttl_, now_());
  ICEServer turn;
  turn.URLs = urls_;
  turn.URLList = true;
  turn.Username = std::move(creds.Username);
  turn.Credential = std::move(creds.Credential);
  return {stun_, std::move(turn)};
}

Result<std::vector<ICEServer>> ExternalProvider::Probe(std::stop_token stop) {
  return ICEServers(stop, "admin-probe");
}

}  // namespace velmora::turn
