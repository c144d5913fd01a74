#pragma once
// Where browsers get their STUN and TURN servers from. Exactly one provider exists per
// process, built from the configuration's turn section and shared by the hub and the
// administration API. Every provider is safe to call from many threads at once.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "turn/ice_server.h"

namespace velmora::turn {

class Provider {
 public:
  virtual ~Provider() = default;
  // Releases what the provider holds; a second call does nothing.
  virtual Status Close() = 0;
  // The list for one participant; never fails (falls back to the public STUN entry).
  virtual std::vector<ICEServer> ICEServers(std::stop_token stop, std::string_view userID) = 0;
  // What an administrator's TURN test shows.
  virtual Result<std::vector<ICEServer>> Probe(std::stop_token stop) = 0;
  // Providers that can withdraw issued credentials override this.
  virtual bool CanRevoke() const { return false; }
  virtual Status Revoke(std::stop_token /*stop*/, std::string_view /*username*/) { return {}; }
  // The provider's name as configured ("none", "external", ...).
  virtual std::string_view Name() const = 0;
};

// The time source of providers that issue expiring credentials; must be safe to call from
// many threads. An empty function means the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Settings that the configuration file has no key for.
struct ProviderOptions {
  std::string PublicSTUNHost = std::string(kDefaultPublicSTUNHost);
  Clock Now;
};

// Builds the provider named by turn.provider (compared byte for byte).
Result<std::unique_ptr<Provider>> NewProvider(const config::TurnConfig& cfg,
                                              const ProviderOptions& options = {});

}  // namespace velmora::turn
