/*
 * Turns the YAML settings file into a validated record and back again. On the way in, the raw
 * bytes are checked first, then readers bound to the record's fields overwrite its defaults, and
 * the rules are checked last. On the way out the record is validated, emitted key by key and
 * written in one atomic step. Failures travel as Status or Result values, and Parse turns
 * exceptions from the YAML library into them. The key lists in decode and Marshal must stay in
 * step: a key that is read but not written falls back to its default at the next load.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <exception>

#include "base/ascii.h"
#include "base/files.h"
#include "base/log.h"
#include "base/host_port.h"
#include "base/ip_address.h"
#include "base/unicode.h"
#include "config/yaml_fields.h"

namespace velmora::config {

namespace {

using yamlfield::Flag;
using yamlfield::Int;
using yamlfield::Reader;
using yamlfield::ReadMapping;
using yamlfield::Text;
using yamlfield::TextList;

// Text made only of white space counts as missing throughout the checks below, so a value of " "
// cannot satisfy a required setting.
bool blank(std::string_view s) { return unicode::IsBlank(s); }

// Browser origins: an absolute URL with a web scheme and a host.
bool validOrigin(std::string_view origin) {
  auto u = boost::urls::parse_uri(origin);
  if (!u) return false;
  if (u->scheme() != "http" && u->scheme() != "https") return false;
  return !u->encoded_host().empty();
}

// Empty, or an HTTP field name: one or more token characters.
bool validHeaderName(std::string_view name) {
  static constexpr std::string_view kToken =
      "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The search finds nothing in an empty name, so empty text passes, as the setting allows. "X
  // Real" fails at its space.
  return name.find_first_not_of(kToken) == std::string_view::npos;
}

// Blank text trims to an empty string, which neither address family accepts, so a missing address
// fails here too. The copy into a std::string also gives inet_pton the terminating NUL it needs.
bool validIP(std::string_view text) {
  const std::string ip(unicode::TrimSpace(text));
  // Sixteen bytes hold an IPv6 address, the larger of the two results. Only the return value
  // matters here.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, ip.c_str(), buf) == 1 || ::inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

// Splits "host:port" the way listen addresses are written: "[v6]:port" or "host:port" with
// no further colon in host. The port may be empty.
Status validateServer(ServerConfig& s) {
  // The limits are checked one by one and the first failure is returned, so a file with several
  // mistakes reports them one at a time.
  if (s.PodiumLimit < 1 || s.PodiumLimit > 32767) return Fail("演台の発話上限は1〜32767人で指定してください");
  if (s.SpeakerLimit < 1 || s.SpeakerLimit > 32767) return Fail("発話上限は1〜32767人で指定してください");
  if (s.MaxParticipants < 1 || s.MaxParticipants > 32767) return Fail("参加定員は1〜32767人で指定してください");
  if (s.LogRetentionDays < 0) return Fail("ログ保存日数は0以上の整数で指定してください");
  // A blank log_dir switches the activity log off, so it is accepted unless moderation_log needs
  // somewhere to write.
  if (s.ModerationLog && blank(s.LogDir)) return Fail("要確認の投稿を記録するにはログ保存先が必要です");
  return Ok();
}

// Takes the record by mutable reference because it fills blank settings as well as checking them.
// Only the settings of the chosen tls_mode are required: addr is not looked at for "autocert", nor
// domain for "http".
Status validateListen(ServerConfig& s) {
  if (s.TLSMode == "http") {
    if (blank(s.Addr)) return Fail("server.addr is required when server.tls_mode is \"http\"");
  } else if (s.TLSMode == "autocert") {
    if (blank(s.Domain)) return Fail("server.domain is required when server.tls_mode is \"autocert\"");
    if (blank(s.CertCacheDir)) return Fail("server.cert_cache_dir is required when server.tls_mode is \"autocert\"");
  } else {
    // Unlike auth_mode below, a blank tls_mode is not refilled and ends here as an error.
    return Fail("invalid server.tls_mode " + unicode::Quote(s.TLSMode) + ": must be \"http\" or \"autocert\"");
  }
  // The refill must come before the comparison, otherwise a blank auth_mode would be refused as an
  // unknown mode.
  if (blank(s.AuthMode)) s.AuthMode = "shared";
  if (s.AuthMode != "shared" && s.AuthMode != "account") {
    return Fail("invalid server.auth_mode " + unicode::Quote(s.AuthMode) + ": must be \"shared\" or \"account\"");
  }
  if (blank(s.UserDBPath)) s.UserDBPath = "./users.db";
  for (const std::string& origin : s.AllowedOrigins) {
    if (!validOrigin(origin)) return Fail("invalid server.allowed_origins entry " + unicode::Quote(origin));
  }
  // One bad entry fails the whole configuration; it is not skipped, so the list in use is the list
  // that was written.
  for (const std::string& proxy : s.TrustedProxies) {
    if (!ip::ParseNetwork(proxy)) {
      return Fail("invalid server.trusted_proxies entry " + unicode::Quote(proxy) +
                  ": must be an IP address or a CIDR range such as \"10.0.0.0/8\" or \"fd00::/8\"");
    }
  }
  if (!validHeaderName(s.ClientIPHeader)) {
    return Fail("invalid server.client_ip_header " + unicode::Quote(s.ClientIPHeader) +
                ": must be empty or an HTTP header name such as \"CF-Connecting-IP\"");
  }
  if (s.MaxConnectionsPerIP < 0) return Fail("server.max_connections_per_ip must be 0 (no limit) or more");
  return Ok();
}

// Checks only what the selected provider needs. Settings of the other providers may stay
// incomplete, so they can be kept in the file while another one is active.
Status validateTurn(const TurnConfig& t) {
  // Tested before the provider is looked at, so a ttl of 0 is refused even with "none".
  if (t.TTL <= 0) return Fail("turn.ttl must be positive");
  if (t.Provider == "none") return Ok();
  if (t.Provider == "builtin") {
    const BuiltinTurnConfig& b = t.Builtin;
    if (!validIP(b.PublicIP)) {
      return Fail("turn.builtin.public_ip must be a valid IP address when turn.provider is \"builtin\"");
    }
    if (b.ListenPort < 1 || b.ListenPort > 65535) return Fail("turn.builtin.listen_port must be between 1 and 65535");
    // The three tests together give 1 <= min <= max <= 65535, so min needs no upper bound of its
    // own. 49160 to 49200 passes, a range of one port passes, and 49200 to 49160 fails.
    if (b.RelayPortMin <= 0 || b.RelayPortMax > 65535 || b.RelayPortMax < b.RelayPortMin) {
      return Fail("turn.builtin.relay_port_min/max range is invalid");
    }
    return Ok();
  }
  if (t.Provider == "external") {
    if (t.External.URLs.empty() || blank(t.SharedSecret)) {
      return Fail("turn.external.urls and turn.shared_secret are required when turn.provider is \"external\"");
    }
    return Ok();
  }
  if (t.Provider == "cloudflare") {
    if (blank(t.Cloudflare.KeyID) || blank(t.Cloudflare.APIToken)) {
      return Fail(
          "turn.cloudflare.key_id and turn.cloudflare.api_token are required when turn.provider is \"cloudflare\"");
    }
    // The ttl is in seconds, so this cap is 48 hours. The default of 86400 fits, 172801 does not,
    // and the cap applies to this provider alone.
    if (t.TTL > 172800) return Fail("turn.ttl must be <= 172800 when turn.provider is \"cloudflare\"");
    return Ok();
  }
  return Fail("invalid turn.provider " + unicode::Quote(t.Provider) +
              ": must be \"none\", \"cloudflare\", \"builtin\", or \"external\"");
}

// --- reading ---------------------------------------------------------------------------

Reader section(std::vector<yamlfield::Field> fields) {
  // The reader owns its moved field list, so nested sections can be built from temporaries and run
  // later. The path it receives is passed on, which lets the inner fields know where they stand in
  // the document.
  return [fields = std::move(fields)](const YAML::Node& n, const std::string& path) {
    return ReadMapping(n, path, fields);
  };
}

// The reader keeps a reference to out, so it must not outlive the record it fills. An explicit
// null clears the screen, just as if the key were missing.
Reader loginScreen(std::optional<LoginScreen>& out) {
  return [&out](const YAML::Node& n, const std::string& path) -> Status {
    if (n.IsNull()) {
      out.reset();
      return Ok();
    }
    auto s = LoginScreenFromYAML(n, path);
    if (!s) return std::unexpected(s.error());
    // Assigned only after the whole block was read, so a faulty block leaves out as it was.
    out = std::move(*s);
    return Ok();
  };
}

// Works like loginScreen: null clears the value, and a failed read leaves it untouched.
Reader roomSwitchScreen(std::optional<RoomSwitchScreen>& out) {
  return [&out](const YAML::Node& n, const std::string& path) -> Status {
    if (n.IsNull()) {
      out.reset();
      return Ok();
    }
    auto s = RoomSwitchScreenFromYAML(n, path);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return Ok();
  };
}

// Builds the table of accepted keys, each tied to a field of c, and runs it over the document.
// Readers write straight into c, so a failure can leave it half filled; Parse then drops the
// record instead of returning it.
Status decode(const YAML::Node& root, Config& c) {
  ServerConfig& s = c.Server;
  TurnConfig& t = c.Turn;
  MapConfig& m = c.Map;
  return ReadMapping(
      root, "",
      {
          {"login_screen", loginScreen(c.LoginScreen)},
          {"room_switch_screen", roomSwitchScreen(c.RoomSwitchScreen)},
          {"server", section({{"podium_limit", Int(s.PodiumLimit)},
                              {"speaker_limit", Int(s.SpeakerLimit)},
                              {"max_participants", Int(s.MaxParticipants)},
                              {"tls_mode", Text(s.TLSMode)},
                              {"addr", Text(s.Addr)},
                              {"domain", Text(s.Domain)},
                              {"cert_cache_dir", Text(s.CertCacheDir)},
                              {"log_dir", Text(s.LogDir)},
                              {"log_retention_days", Int(s.LogRetentionDays)},
                              {"moderation_log", Flag(s.ModerationLog)},
                              {"auth_mode", Text(s.AuthMode)},
                              {"user_db_path", Text(s.UserDBPath)},
                              {"room_password", Text(s.RoomPassword)},
                              {"admin_password", Text(s.AdminPassword)},
                              {"allowed_origins", TextList(s.AllowedOrigins)},
                              {"trust_proxy_headers", Flag(s.TrustProxyHeaders)},
                              {"trusted_proxies", TextList(s.TrustedProxies)},
                              {"client_ip_header", Text(s.ClientIPHeader)},
                              {"max_connections_per_ip", Int(s.MaxConnectionsPerIP)}})},
          {"turn", section({{"provider", Text(t.Provider)},
                            {"ttl", Int(t.TTL)},
                            {"shared_secret", Text(t.SharedSecret)},
                            {"cloudflare", section({{"key_id", Text(t.Cloudflare.KeyID)},
                                                    {"api_token", Text(t.Cloudflare.APIToken)}})},
                            {"builtin", section({{"public_ip", Text(t.Builtin.PublicIP)},
                                                 {"listen_port", Int(t.Builtin.ListenPort)},
                                                 {"relay_port_min", Int(t.Builtin.RelayPortMin)},
                                                 {"relay_port_max", Int(t.Builtin.RelayPortMax)},
                                                 {"realm", Text(t.Builtin.Realm)},
                                                 {"allow_loopback_relay", Flag(t.Builtin.AllowLoopbackRelay)}})},
                            {"external", section({{"urls", TextList(t.External.URLs)}})}})},
          {"map", section({{"dir", Text(m.Dir)}, {"hidden_rooms", TextList(m.HiddenRooms)}})},
      });
}

// YAML streams hold printable characters only (tab and line breaks aside); a NUL or other
// control character is refused before the parser sees it. DEL passes: the YAML writer puts
// it into quoted text as it is, and a saved file must read back.
Status checkPrintable(std::string_view data) {
  // Lines are counted from 1 and only at '\n', so a CRLF pair counts as one line break.
  int line = 1;
  // DecodeAt moves i past the code point it read, hence no step in the loop header.
  for (std::size_t i = 0; i < data.size();) {
    const char32_t cp = unicode::DecodeAt(data, i);
    if (cp == '\n') ++line;
    // Of the range U+0080 to U+009F only U+0085, a line break, passes. Surrogates, U+FFFE and
    // U+FFFF fall between the ranges. A byte order mark, U+FEFF, lies below U+FFFD and passes.
    const bool printable = cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp <= 0x7F) || cp == 0x85 ||
                           (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
                           (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!printable) return Fail(fmt::format("line {}: control character U+{:04X} is not allowed", line, static_cast<std::uint32_t>(cp)));
  }
  return Ok();
}

std::string describe(const YAML::Exception& e) {
  if (e.mark.is_null()) return e.msg;
  return "line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) + ": " + e.msg;
}

// --- writing ---------------------------------------------------------------------------

void text(YAML::Emitter& out, const char* key, const std::string& value) {
  // Always double-quoted: no text can be mistaken for a number, a boolean or null.
  out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
}

void number(YAML::Emitter& out, const char* key, int value) { out << YAML::Key << key << YAML::Value << value; }

// The spelling of the value comes from the bool format that Marshal sets on the emitter before the
// first key.
void flag(YAML::Emitter& out, const char* key, bool value) { out << YAML::Key << key << YAML::Value << value; }

// An empty list is written as [] rather than left without a value, so the key reads back as a list
// with no entries. Items are quoted for the same reason as in text.
void textList(YAML::Emitter& out, const char* key, const std::vector<std::string>& values) {
  out << YAML::Key << key << YAML::Value;
  if (values.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  out << YAML::BeginSeq;
  for (const std::string& v : values) out << YAML::DoubleQuoted << v;
  out << YAML::EndSeq;
}

}  // namespace

// Not const, because validateListen fills blanks. Those refills happen only once the server limits
// and both screens have passed, so after an earlier failure the blanks are still there.
Status Config::Validate() {
  if (auto st = validateServer(Server); !st) return st;
  if (LoginScreen) {
    if (auto st = LoginScreen->Validate(); !st) return st;
  }
  if (RoomSwitchScreen) {
    if (auto st = RoomSwitchScreen->Validate(); !st) return std::unexpected(Wrap("room_switch_screen", st.error()));
  }
  if (auto st = validateListen(Server); !st) return st;
  if (auto st = validateTurn(Turn); !st) return st;
  if (blank(Map.Dir)) return Fail("map.dir is required");
  return Ok();
}

bool Config::NeedsPlainHTTPPasswordWarning() const {
  if (Server.TLSMode != "http") return false;
  const bool passwords = !Server.RoomPassword.empty() || !Server.AdminPassword.empty() || Server.AuthMode == "account";
  return passwords && !isLoopbackListenAddr(Server.Addr);
}

// Any doubt ends in false: an address that does not split, or a host name other than localhost, is
// treated as reachable from outside. Names are not resolved.
bool isLoopbackListenAddr(std::string_view addr) {
  const std::optional<HostPort> hp = SplitHostPort(addr);
  if (!hp) return false;
  const std::string_view host = hp->host;
  if (ascii::EqualFold(host, "localhost")) return true;
  const std::string h(host);
  unsigned char v4[4];
  if (::inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, h.c_str(), v6) != 1) return false;
  static constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(v6, v6 + 16, loopback)) return true;
  // An IPv4-mapped address is the IPv4 address it carries.
  return std::equal(v6, v6 + 12, mappedPrefix) && v6[12] == 127;
}

bool ValidRoomPassword(std::string_view password) {
  // Counts code points, not bytes: eight kana pass although they take 24 bytes. White space inside
  // the password counts, at the ends it does not.
  const std::size_t n = unicode::CodePointCount(unicode::TrimSpace(password));
  return n >= 8 && n <= 128;
}

Config Default() { return Config{}; }

Result<Config> Parse(std::string_view data) {
  // Starting from the defaults is what gives a missing key its value, since decode touches only
  // the fields whose keys are present.
  Config c = Default();
  // Must come before checkPrintable: there an invalid byte decodes to U+FFFD, which lies in the
  // printable range and would pass unnoticed.
  if (!unicode::IsValidUTF8(data)) return Fail("parse config yaml: the file is not valid UTF-8");
  if (auto st = checkPrintable(data); !st) return std::unexpected(Wrap("parse config yaml", st.error()));
  // Covers decode as well as Load, because yaml-cpp can also throw while nodes are read and
  // converted.
  try {
    const YAML::Node root = YAML::Load(std::string(data));
    if (auto st = decode(root, c); !st) return std::unexpected(Wrap("parse config yaml", st.error()));
  } catch (const YAML::Exception& e) {
    // This handler has to stand before the general one: YAML::Exception derives from
    // std::exception, and only here is the position of the error still at hand.
    return Fail("parse config yaml: " + describe(e));
  } catch (const std::exception& e) {
    return Fail(std::string("parse config yaml: ") + e.what());
  }
  auto& rooms = c.Map.HiddenRooms;
  // Only entries of length zero go: "a", "", "b" becomes "a", "b", while an entry of blanks stays.
  rooms.erase(std::remove(rooms.begin(), rooms.end(), std::string()), rooms.end());
  // Runs last, on the merged result, so rules that join several keys see defaults and file values
  // together. Its refills are part of the returned record.
  if (auto st = c.Validate(); !st) return std::unexpected(st.error());
  return c;
}

Result<Config> Load(const std::string& path) {
  auto data = files::ReadFile(path);
  if (!data) return std::unexpected(Wrap("read config " + unicode::Quote(path), data.error()));
  return Parse(*data);
}

Result<Config> LoadAtStart(const std::string& path, int* removed) {
  // A copy that cannot be looked for is no reason not to start: say so and go on.
  auto cleaned = files::RemoveStaleTemporaries(path);
  if (!cleaned) log::Warn("設定ファイルの一時コピーを確認できませんでした: {}", cleaned.error().message);
  // A failed cleanup reports 0, so the caller's variable is set in either case.
  if (removed != nullptr) *removed = cleaned ? *cleaned : 0;
  // Comes after the cleanup, so leftover copies are dealt with even when the file itself fails to
  // load.
  return Load(path);
}

Result<std::string> Marshal(const Config& c) {
  YAML::Emitter out;
  // The two calls set separate things: the words true and false rather than yes/no or on/off, then
  // their letter case.
  out.SetBoolFormat(YAML::TrueFalseBool);
  out.SetBoolFormat(YAML::LowerCase);
  out << YAML::BeginMap;
  // An absent screen writes no key at all, and a missing key reads back as absent.
  if (c.LoginScreen) {
    out << YAML::Key << "login_screen" << YAML::Value;
    WriteYAML(out, *c.LoginScreen);
  }
  if (c.RoomSwitchScreen) {
    out << YAML::Key << "room_switch_screen" << YAML::Value;
    WriteYAML(out, *c.RoomSwitchScreen);
  }

  const ServerConfig& s = c.Server;
  out << YAML::Key << "server" << YAML::Value << YAML::BeginMap;
  number(out, "podium_limit", s.PodiumLimit);
  number(out, "speaker_limit", s.SpeakerLimit);
  number(out, "max_participants", s.MaxParticipants);
  text(out, "tls_mode", s.TLSMode);
  text(out, "addr", s.Addr);
  text(out, "domain", s.Domain);
  text(out, "cert_cache_dir", s.CertCacheDir);
  // Written even when empty: left out, it would read back as the default "./logs" and
  // turn a disabled activity log back on.
  text(out, "log_dir", s.LogDir);
  number(out, "log_retention_days", s.LogRetentionDays);
  flag(out, "moderation_log", s.ModerationLog);
  // Leaving out an empty auth_mode or user_db_path loses nothing, since loading supplies the same
  // values that Validate would fill in.
  if (!s.AuthMode.empty()) text(out, "auth_mode", s.AuthMode);
  if (!s.UserDBPath.empty()) text(out, "user_db_path", s.UserDBPath);
  text(out, "room_password", s.RoomPassword);
  // Empty is the default here, so a missing key reads back the same.
  if (!s.AdminPassword.empty()) text(out, "admin_password", s.AdminPassword);
  textList(out, "allowed_origins", s.AllowedOrigins);
  flag(out, "trust_proxy_headers", s.TrustProxyHeaders);
  // Written even when empty: without the key, the default loopback entries would come back and
  // those peers would be trusted again.
  textList(out, "trusted_proxies", s.TrustedProxies);
  text(out, "client_ip_header", s.ClientIPHeader);
  number(out, "max_connections_per_ip", s.MaxConnectionsPerIP);
  out << YAML::EndMap;

  const TurnConfig& t = c.Turn;
  out << YAML::Key << "turn" << YAML::Value << YAML::BeginMap;
  text(out, "provider", t.Provider);
  number(out, "ttl", t.TTL);
  text(out, "shared_secret", t.SharedSecret);
  out << YAML::Key << "cloudflare" << YAML::Value << YAML::BeginMap;
  text(out, "key_id", t.Cloudflare.KeyID);
  text(out, "api_token", t.Cloudflare.APIToken);
  out << YAML::EndMap;
  out << YAML::Key << "builtin" << YAML::Value << YAML::BeginMap;
  text(out, "public_ip", t.Builtin.PublicIP);
  number(out, "listen_port", t.Builtin.ListenPort);
  number(out, "relay_port_min", t.Builtin.RelayPortMin);
  number(out, "relay_port_max", t.Builtin.RelayPortMax);
  text(out, "realm", t.Builtin.Realm);
  // Appears only when switched on; false is the default a missing key gives.
  if (t.Builtin.AllowLoopbackRelay) flag(out, "allow_loopback_relay", true);
  out << YAML::EndMap;
  out << YAML::Key << "external" << YAML::Value << YAML::BeginMap;
  textList(out, "urls", t.External.URLs);
  out << YAML::EndMap;
  out << YAML::EndMap;

  out << YAML::Key << "map" << YAML::Value << YAML::BeginMap;
  text(out, "dir", c.Map.Dir);
  textList(out, "hidden_rooms", c.Map.HiddenRooms);
  out << YAML::EndMap;

  out << YAML::EndMap;
  // The emitter stays in its failed state after the first error, so one test at the end covers
  // everything written above.
  if (!out.good()) return Fail("marshal config yaml: " + out.GetLastError());
  std::string yaml(out.c_str(), out.size());
  yaml.push_back('\n');
  return yaml;
}

// Takes the record by mutable reference so that the caller sees the refills too. They remain in it
// even if writing the file then fails.
Status Save(const std::string& path, Config& config) {
  if (blank(path)) return Fail("config path is empty");
  if (auto st = config.Validate(); !st) return st;
  auto yaml = Marshal(config);
  if (!yaml) return std::unexpected(yaml.error());
  // The text holds passwords, the shared secret and the API token in the clear, hence access for
  // the owner only.
  return files::WriteFileAtomic(path, *yaml, 0600);
}

}  // namespace velmora::config
