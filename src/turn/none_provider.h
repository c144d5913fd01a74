#pragma once
// turn.provider "none": no TURN at all, only the public STUN entry so that browsers can
// still learn their public address.
#include <string>
#include <string_view>

#include "turn/provider.h"

namespace velmora::turn {

class noneProvider final : public Provider {
 public:
  explicit noneProvider(std::string_view stunHost = kDefaultPublicSTUNHost);

  Status Close() override { return {}; }
  std::vector<ICEServer> ICEServers(std::stop_token stop, std::string_view userID) override;
  Result<std::vector<ICEServer>> Probe(std::stop_token stop) override;
  std::string_view Name() const override { return "none"; }

 private:
  const ICEServer stun_;
};

}  // namespace velmora::turn
