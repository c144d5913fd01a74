/*
 * Checks how a configuration becomes a TURN provider and what that provider hands out. NewProvider
 * picks by exact name; the none provider gives one public STUN entry, and the external one adds a
 * TURN entry with credentials derived from the user, the secret and the clock. Most expiry checks
 * inject a fixed or adjustable clock, so times can be compared as exact usernames, while the final
 * test brackets the real clock. Expected errors are compared word for word.
 */
#include "turn/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "turn/credentials.h"
#include "turn/external_provider.h"
#include "turn/none_provider.h"

namespace velmora::turn {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Base for the expected expiries: a 60-second lifetime gives usernames beginning 1700000060.
constexpr std::int64_t kNow = 1700000000;

Clock fixedClock(std::int64_t unix) {
  return [unix] { return system_clock::time_point(seconds(unix)); };
}

// ttl is in seconds and goes in unchecked; limiting it is left to the provider.
config::TurnConfig externalConfig(std::vector<std::string> urls, std::string secret, int ttl) {
  config::TurnConfig c;
  c.Provider = "external";
  c.External.URLs = std::move(urls);
  c.SharedSecret = std::move(secret);
  c.TTL = ttl;
  return c;
}

std::string toJSON(const std::vector<ICEServer>& servers) {
  JsonWriter w;
  WriteICEServersJSON(w, servers);
  return w.Take();
}

TEST(NewProviderTest, RefusesEveryNameButTheExactOnes) {
  struct Case {
    std::string name, message;
  };
  const std::string tail = R"(: must be "none", "cloudflare", "builtin", or "external")";
  // Matching ignores neither case nor surrounding blanks. In the coturn case the message must show
  // the newline and quotes escaped, which keeps it on one line.
  const Case cases[] = {
      {"None", R"(invalid turn.provider "None")" + tail},
      {" none", R"(invalid turn.provider " none")" + tail},
      {"none ", R"(invalid turn.provider "none ")" + tail},
      {"EXTERNAL", R"(invalid turn.provider "EXTERNAL")" + tail},
      {"", R"(invalid turn.provider "")" + tail},
      {"coturn\n\"x\"", R"(invalid turn.provider "coturn\n\"x\"")" + tail},
      // Not built yet: say so instead of pretending the name is unknown.
      {"builtin", R"(turn.provider "builtin" is not available in this build)"},
      {"cloudflare", R"(turn.provider "cloudflare" is not available in this build)"},
  };
  for (const auto& c : cases) {
    config::TurnConfig cfg;
    cfg.Provider = c.name;
    auto p = NewProvider(cfg);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message, c.message);
  }
}

TEST(NewProviderTest, NoneGivesOnePlainStringSTUNEntry) {
  config::TurnConfig cfg;
  cfg.Provider = "none";
  auto p = NewProvider(cfg);
  ASSERT_TRUE(p) << p.error().message;
  Provider& none = **p;
  EXPECT_EQ(none.Name(), "none");
  EXPECT_FALSE(none.CanRevoke());

  const auto servers = none.ICEServers({}, "u-0123456789ab");
  EXPECT_EQ(toJSON(servers), R"([{"urls":"stun:stun.cloudflare.com:3478"}])");
  auto probe = none.Probe({});
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, servers);
  // Closing a second time must succeed as well.
  EXPECT_TRUE(none.Close());
  EXPECT_TRUE(none.Close());
}

TEST(NewProviderTest, STUNHostCanBeOverridden) {
  ProviderOptions opts;
  opts.PublicSTUNHost = "stun.example.org";
  // The provider name stays at its default here, and the list still consists of the STUN entry
  // alone.
  config::TurnConfig none;
  auto p = NewProvider(none, opts);
  ASSERT_TRUE(p);
  EXPECT_EQ(toJSON((*p)->ICEServers({}, "u")), R"([{"urls":"stun:stun.example.org:3478"}])");

  // The same opts now also carry a clock, so one call shows both the host and the time reaching
  // the external provider: 1700000000 + 60 gives 1700000060.
  opts.Now = fixedClock(kNow);
  auto e = NewProvider(externalConfig({"turn:t.example:3478"}, "s", 60), opts);
  ASSERT_TRUE(e) << e.error().message;
  const auto servers = (*e)->ICEServers({}, "u");
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], PublicSTUNEntry("stun.example.org"));
  EXPECT_EQ(servers[1].Username, "1700000060:u");
}

// NewProvider must hand on NewExternalProvider's message without a prefix; the direct call in the
// next test expects the same text.
TEST(NewProviderTest, ExternalErrorsPassUnchanged) {
  auto p = NewProvider(externalConfig({}, "secret", 60));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "turn.external.urls is required");
}

TEST(ExternalProviderTest, ChecksInOrder) {
  struct Case {
    std::vector<std::string> urls;
    std::string secret, message;
  };
  // The order is list empty, secret blank, then URLs all blank. {""} passes the first check
  // because it has one element, so the secret is reported. U+3000, the ideographic space, counts
  // as blank.
  const Case cases[] = {
      // An empty list is reported before a missing secret.
      {{}, "", "turn.external.urls is required"},
      {{""}, "", "turn.shared_secret is required for external provider"},
      {{"turn:a"}, " \t\u3000", "turn.shared_secret is required for external provider"},
      {{"", "   "}, "secret", "turn.external.urls must contain at least one non-empty URL"},
      {{"\t\n", "\u3000"}, "secret", "turn.external.urls must contain at least one non-empty URL"},
  };
  for (const auto& c : cases) {
    auto p = NewExternalProvider(config::ExternalTurnConfig{c.urls}, c.secret, 60);
    ASSERT_FALSE(p) << c.message;
    EXPECT_EQ(p.error().message, c.message);
  }
}

TEST(ExternalProviderTest, TrimsURLsAndKeepsSecretAsConfigured) {
  const std::string secret = " padded secret ";
  auto p = NewExternalProvider(
      config::ExternalTurnConfig{{"", "  turn:relay.example:3478?transport=udp \t", "   ",
                                  "turns:relay.example:5349"}},
      secret, 60, fixedClock(kNow));
  ASSERT_TRUE(p) << p.error().message;
  // Four configured URLs shrink to two: blank ones are dropped and the others trimmed, in their
  // original order.
  const auto servers = (*p)->ICEServers({}, "u-0123456789ab");
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], PublicSTUNEntry());
  EXPECT_EQ(servers[1].URLs, (std::vector<std::string>{"turn:relay.example:3478?transport=udp",
                                                       "turns:relay.example:5349"}));
  EXPECT_EQ(servers[1].Username, "1700000060:u-0123456789ab");
  // The password uses the secret with its blanks: a TURN server configured with the same
  // text must accept it.
  EXPECT_EQ(servers[1].Credential, computeTURNRESTPassword(secret, servers[1].Username));
  // Shows that the secret's outer blanks really enter the HMAC.
  EXPECT_NE(servers[1].Credential, computeTURNRESTPassword("padded secret", servers[1].Username));
}

// Two configured entries leave one URL, which must still be written as an array.
TEST(ExternalProviderTest, OneURLWithBlanksIsKeptAsAList) {
  auto p = NewExternalProvider(config::ExternalTurnConfig{{"  turn:one.example:3478  ", ""}},
                               "s", 60, fixedClock(kNow));
  ASSERT_TRUE(p) << p.error().message;
  const auto servers = (*p)->ICEServers({}, "u-1");
  ASSERT_EQ(servers.size(), 2u);
  const std::string json = toJSON(servers);
  EXPECT_EQ(json, R"([{"urls":"stun:stun.cloudflare.com:3478"},)"
                  R"({"urls":["turn:one.example:3478"],"username":"1700000060:u-1",)"
                  R"("credential":")" +
                      servers[1].Credential + R"("}])");
  // A 20-byte HMAC-SHA1 takes 28 Base64 characters, one of them padding.
  EXPECT_EQ(servers[1].Credential.size(), 28u);
}

TEST(ExternalProviderTest, CredentialsLiveAtMostTwoMinutes) {
  struct Case {
    int ttl;
    std::int64_t lifetime;
  };
  // Values from 1 to 120 are kept, larger ones are cut to 120, and 0 or less also becomes 120. So
  // 3600 must give 1700000120:u-1 and 119 gives 1700000119:u-1.
  const Case cases[] = {{3600, 120}, {86400, 120}, {121, 120}, {120, 120},
                        {119, 119},  {1, 1},       {0, 120},   {-5, 120}};
  for (const auto& c : cases) {
    auto p = NewProvider(externalConfig({"turn:t"}, "s", c.ttl), {.Now = fixedClock(kNow)});
    ASSERT_TRUE(p) << c.ttl << ": " << p.error().message;
    const auto servers = (*p)->ICEServers({}, "u-1");
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[1].Username, std::to_string(kNow + c.lifetime) + ":u-1") << c.ttl;
  }
}

TEST(ExternalProviderTest, FollowsTheClockAndProbesAsAdmin) {
  std::atomic<std::int64_t> now{kNow};
  // The lambda reads now by reference, so storing a new value moves the provider's clock; now is
  // declared first and outlives p.
  auto p = NewExternalProvider(config::ExternalTurnConfig{{"turn:t"}}, "s", 120, [&now] {
    return system_clock::time_point(seconds(now.load()));
  });
  ASSERT_TRUE(p);
  ExternalProvider& ext = **p;
  EXPECT_EQ(ext.Name(), "external");
  EXPECT_FALSE(ext.CanRevoke());

  const auto first = ext.ICEServers({}, "u:with:colons");
  EXPECT_EQ(first[1].Username, "1700000120:u:with:colons");
  EXPECT_EQ(ext.ICEServers({}, "u:with:colons"), first);  // same second, same credentials

  // 1700000030 + 120 = 1700000150. The new expiry changes the signed username and with it the
  // password, showing that the clock is read per call.
  now = kNow + 30;
  const auto later = ext.ICEServers({}, "u:with:colons");
  EXPECT_EQ(later[1].Username, "1700000150:u:with:colons");
  EXPECT_NE(later[1].Credential, first[1].Credential);

  // Probe builds its credentials at the current clock too, under the fixed user admin-probe.
  auto probe = ext.Probe({});
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->size(), 2u);
  EXPECT_EQ((*probe)[1].Username, "1700000150:admin-probe");
  EXPECT_EQ((*probe)[1].Credential, computeTURNRESTPassword("s", "1700000150:admin-probe"));
  EXPECT_TRUE(ext.Close());
}

TEST(ExternalProviderTest, SystemClockIsUsedByDefault) {
  auto p = NewExternalProvider(config::ExternalTurnConfig{{"turn:t"}}, "s", 120);
  ASSERT_TRUE(p);
  // Readings before and after the call bracket the provider's own. If the second turns over in
  // between, after is one larger and either expiry passes.
  const auto before =
      std::chrono::floor<seconds>(system_clock::now().time_since_epoch()).count();
  const auto servers = (*p)->ICEServers({}, "u");
  const auto after = std::chrono::floor<seconds>(system_clock::now().time_since_epoch()).count();
  const auto expiry = std::stoll(servers[1].Username.substr(0, servers[1].Username.find(':')));
  EXPECT_GE(expiry, before + 120);
  EXPECT_LE(expiry, after + 120);
}

}  // namespace
}  // namespace velmora::turn
