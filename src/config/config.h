#pragma once
// The server's configuration: one YAML file, read once at start and rewritten as a whole by
// the administration API when a setting changes. The record's defaults hold for every key
// missing from the file; a key that is present replaces its default even when empty.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/screens.h"

namespace velmora::config {

struct ServerConfig {
  int PodiumLimit = 1;       // open microphones per map on its stages
  int SpeakerLimit = 4;      // open microphones one listener hears outside the stages
  int MaxParticipants = 256;  // room capacity; further joins wait in the admission queue
  std::string TLSMode = "http";  // "http" or "autocert"
  std::string Addr = "127.0.0.1:8080";
  std::string Domain;
  std::string CertCacheDir = "./certs";
  std::string LogDir = "./logs";  // blank: no activity log
  int LogRetentionDays = 30;      // 0: keep forever
  bool ModerationLog = false;
  std::string AuthMode = "shared";  // "shared" or "account"
  std::string UserDBPath = "./users.db";
  std::string RoomPassword;
  std::string AdminPassword;
  std::vector<std::string> AllowedOrigins;
  bool TrustProxyHeaders = false;  // proxy headers count at all (from trusted_proxies peers only)
  std::vector<std::string> TrustedProxies = {"127.0.0.0/8", "::1"};  // addresses or CIDR ranges
  std::string ClientIPHeader;  // a provider's client-address header (CF-Connecting-IP); empty: none
  // Open HTTP connections per remote address (0: no cap). Behind a reverse proxy every
  // connection comes from the proxy's address.
  int MaxConnectionsPerIP = 256;

  bool operator==(const ServerConfig&) const = default;
};

struct CloudflareTurnConfig {
  std::string KeyID;
  std::string APIToken;

  bool operator==(const CloudflareTurnConfig&) const = default;
};

struct BuiltinTurnConfig {
  std::string PublicIP;
  int ListenPort = 3478;
  int RelayPortMin = 49160;
  int RelayPortMax = 49200;
  std::string Realm = "velmora-room";
  bool AllowLoopbackRelay = false;

  bool operator==(const BuiltinTurnConfig&) const = default;
};

struct ExternalTurnConfig {
  std::vector<std::string> URLs;

  bool operator==(const ExternalTurnConfig&) const = default;
};

struct TurnConfig {
  std::string Provider = "none";  // "none", "external", "builtin" or "cloudflare"
  int TTL = 86400;                // seconds
  std::string SharedSecret;
  CloudflareTurnConfig Cloudflare;
  BuiltinTurnConfig Builtin;
  ExternalTurnConfig External;

  bool operator==(const TurnConfig&) const = default;
};

struct MapConfig {
  std::string Dir = "./maps/default";
  std::vector<std::string> HiddenRooms;  // map ids participants cannot see or enter

  bool operator==(const MapConfig&) const = default;
};

struct Config {
  // The member names equal their types' names, hence the qualified types.
  std::optional<config::LoginScreen> LoginScreen;
  std::optional<config::RoomSwitchScreen> RoomSwitchScreen;
  ServerConfig Server;
  TurnConfig Turn;
  MapConfig Map;

  bool operator==(const Config&) const = default;

  // Checks every rule in order and returns the first failure. Fills a blank auth_mode
  // ("shared") and a blank user_db_path ("./users.db") on the way.
  Status Validate();
  // Plain HTTP on a non-loopback address while passwords travel: worth a warning at start.
  bool NeedsPlainHTTPPasswordWarning() const;
};

// A record holding every default.
Config Default();
// Reads a YAML document over the defaults, drops empty hidden_rooms entries and validates.
Result<Config> Parse(std::string_view data);
// Reads and parses the file at path.
Result<Config> Load(const std::string& path);
// Load at start: first removes the temporary copies that a process killed inside Save
// left beside the file (they hold its passwords); `removed` tells how many.
Result<Config> LoadAtStart(const std::string& path, int* removed = nullptr);
// Validates (with its refills) and writes the record atomically with mode 0600.
Status Save(const std::string& path, Config& config);
// The YAML text that Save writes (no validation).
Result<std::string> Marshal(const Config& config);

// True when addr splits into host and port and the host is "localhost" (any letter case)
// or a loopback IP literal (127.0.0.0/8, ::1).
bool isLoopbackListenAddr(std::string_view addr);

// 8 to 128 code points after trimming white space.
bool ValidRoomPassword(std::string_view password);

}  // namespace velmora::config
