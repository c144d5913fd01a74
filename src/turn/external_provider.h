#pragma once
// turn.provider "external": a TURN server run elsewhere (coturn or similar) that shares
// turn.shared_secret with us. Each participant gets the public STUN entry plus the
// configured TURN URLs with REST credentials that live at most two minutes, so a leaked
// credential is useless almost at once; the hub renews them before they run out.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "turn/provider.h"

namespace velmora::turn {

inline constexpr int kExternalMaxTTL = 120;  // seconds

class ExternalProvider final : public Provider {
 public:
  Status Close() override { return {}; }
  std::vector<ICEServer> ICEServers(std::stop_token stop, std::string_view userID) override;
  Result<std::vector<ICEServer>> Probe(std::stop_token stop) override;
  std::string_view Name() const override { return "external"; }

 private:
  friend Result<std::unique_ptr<ExternalProvider>> NewExternalProvider(
      const config::ExternalTurnConfig&, std::string_view, int, Clock, std::string_view);
  ExternalProvider() = default;

  std::vector<std::string> urls_;  // trimmed, none blank, at least one
  std::string sharedSecret_;       // exactly as configured
  int ttl_ = kExternalMaxTTL;      // 1 to 120 seconds
  Clock now_;
  ICEServer stun_;
};

// Checks the section and the secret; a ttl of 0 or less means a day, and anything above
// two minutes is lowered to two minutes. An empty clock means the system clock.
Result<std::unique_ptr<ExternalProvider>> NewExternalProvider(
    const config::ExternalTurnConfig& cfg, std::string_view sharedSecret, int ttl,
    Clock now = {}, std::string_view stunHost = kDefaultPublicSTUNHost);

}  // namespace velmora::turn
