/*
 * Picks the provider class from the configured name and returns it behind the common interface.
 * There is no default: an empty or misspelt name is an error.
 */
#include "turn/provider.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "turn/external_provider.h"
#include "turn/none_provider.h"

namespace velmora::turn {

Result<std::unique_ptr<Provider>> NewProvider(const config::TurnConfig& cfg,
                                              const ProviderOptions& options) {
  const std::string& name = cfg.Provider;
  if (name == "none") return std::make_unique<noneProvider>(options.PublicSTUNHost);
  if (name == "external") {
    auto p = NewExternalProvider(cfg.External, cfg.SharedSecret, cfg.TTL, options.Now,
                                 options.PublicSTUNHost);
    if (!p) return std::unexpected(p.error());
    // Ownership moves to a base pointer, which may delete the object because Provider's destructor
    // is virtual.
    return std::unique_ptr<Provider>(std::move(*p));
  }
  // These names are valid configuration, so they get their own message instead of being reported
  // as invalid.
  if (name == "builtin" || name == "cloudflare") {
    return Fail(fmt::format("turn.provider \"{}\" is not available in this build", name));
  }
  return Fail(fmt::format(
      "invalid turn.provider {}: must be \"none\", \"cloudflare\", \"builtin\", or \"external\"",
      unicode::Quote(name)));
}

}  // namespace velmora::turn
