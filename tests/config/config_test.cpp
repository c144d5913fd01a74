/*
 * Takes the YAML configuration from text to record and back, and pins the messages given on the
 * way. Parsing lays the given keys over the defaults and then validates, so the rule tables can go
 * through Parse alone; Load adds the reading of a file. Validation also writes to the record,
 * refilling two blank settings, which is why Save changes what it is handed. The save tests look
 * at the directory as well as the file, because a refused or failed save must leave the old
 * content and no temporary file. One fully filled record is shared by the parse, load and save
 * tests.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velmora::config {
namespace {

using velmora::testing::ReadAll;
using velmora::testing::TempDir;
namespace fs = std::filesystem;

// Success gives an empty string, so a table can hold "" for accepted input and compare with a
// single EXPECT_EQ.
std::string messageOf(const Status& st) { return st ? "" : st.error().message; }

// Covers functions that return a value or an error; the value itself is ignored here.
template <class T>
std::string messageOf(const Result<T>& r) {
  return r ? "" : r.error().message;
}

// Returning every name in the directory lets a test compare it with the exact set it expects, so a
// leftover temporary file shows whatever it is called.
std::set<std::string> listDir(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(ConfigParseTest, EmptyDocumentsGiveEveryDefault) {
  // Nothing at all, a comment, a bare document marker, a null and an empty mapping all mean that
  // no key was given. None of them is an error.
  for (const char* text : {"", "\n", "# only a comment\n", "---\n", "~\n", "{}\n"}) {
    auto c = Parse(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message;
    EXPECT_EQ(*c, Default()) << text;
  }
  // The defaults are spelled out because the loop above compares only with Default() itself and
  // would follow any change made there.
  const Config d = Default();
  EXPECT_FALSE(d.LoginScreen.has_value());
  EXPECT_FALSE(d.RoomSwitchScreen.has_value());
  EXPECT_EQ(d.Server.PodiumLimit, 1);
  EXPECT_EQ(d.Server.SpeakerLimit, 4);
  EXPECT_EQ(d.Server.MaxParticipants, 256);
  EXPECT_EQ(d.Server.TLSMode, "http");
  EXPECT_EQ(d.Server.Addr, "127.0.0.1:8080");
  EXPECT_EQ(d.Server.Domain, "");
  EXPECT_EQ(d.Server.CertCacheDir, "./certs");
  EXPECT_EQ(d.Server.LogDir, "./logs");
  EXPECT_EQ(d.Server.LogRetentionDays, 30);
  EXPECT_FALSE(d.Server.ModerationLog);
  EXPECT_EQ(d.Server.AuthMode, "shared");
  EXPECT_EQ(d.Server.UserDBPath, "./users.db");
  EXPECT_EQ(d.Server.RoomPassword, "");
  EXPECT_EQ(d.Server.AdminPassword, "");
  EXPECT_TRUE(d.Server.AllowedOrigins.empty());
  EXPECT_FALSE(d.Server.TrustProxyHeaders);
  EXPECT_EQ(d.Server.TrustedProxies, (std::vector<std::string>{"127.0.0.0/8", "::1"}));
  EXPECT_EQ(d.Server.ClientIPHeader, "");
  EXPECT_EQ(d.Turn.Provider, "none");
  EXPECT_EQ(d.Turn.TTL, 86400);
  EXPECT_EQ(d.Turn.SharedSecret, "");
  EXPECT_EQ(d.Turn.Cloudflare.KeyID, "");
  EXPECT_EQ(d.Turn.Cloudflare.APIToken, "");
  EXPECT_EQ(d.Turn.Builtin.PublicIP, "");
  EXPECT_EQ(d.Turn.Builtin.ListenPort, 3478);
  EXPECT_EQ(d.Turn.Builtin.RelayPortMin, 49160);
  EXPECT_EQ(d.Turn.Builtin.RelayPortMax, 49200);
  EXPECT_EQ(d.Turn.Builtin.Realm, "velmora-room");
  EXPECT_FALSE(d.Turn.Builtin.AllowLoopbackRelay);
  EXPECT_TRUE(d.Turn.External.URLs.empty());
  EXPECT_EQ(d.Map.Dir, "./maps/default");
  EXPECT_TRUE(d.Map.HiddenRooms.empty());
  // The default listens without TLS but on a loopback address and with no password set, so there
  // is nothing to warn about.
  EXPECT_FALSE(d.NeedsPlainHTTPPasswordWarning());
}

// This text has to pass validation as well as parsing, so its parts depend on each other: autocert
// needs the domain and the certificate directory, builtin needs the public address, and the
// moderation log needs the log directory. Settings that the defaults test also checks have other
// values here, so a key the parser skipped would leave its default behind and break the
// comparison. A key added to the configuration belongs here and in the record below.
constexpr const char* kEveryKey = R"(login_screen:
  title: "会議室"
  description: "ようこそ"
  button: "入る"
  background: "#101010"
  title_background: ""
  title_size: 40
  title_color: "#ffffff"
  title_styles:
    - {start: 0, end: 1, color: "#ff0000"}
    - {start: 1, end: 3, size: 20}
  english_title: {title: "Room", title_size: 30, title_color: "#eeeeee", title_styles: [{start: 0, end: 4, size: 50}]}
  panel_color: "#202020"
  background_image: login-art-1.png
  logo_image: login-art-2.webp
  hide_logo: true
room_switch_screen:
  images: [terrace, switch-art-4.jpg]
server:
  podium_limit: 2
  speaker_limit: 6
  max_participants: 100
  tls_mode: autocert
  addr: "0.0.0.0:9000"
  domain: room.example.org
  cert_cache_dir: /var/lib/velmora/certs
  log_dir: /var/log/velmora
  log_retention_days: 0
  moderation_log: true
  auth_mode: account
  user_db_path: /var/lib/velmora/users.db
  room_password: 12345678
  admin_password: "admin pass"
  allowed_origins: ["https://room.example.org", "http://localhost:5173"]
  trust_proxy_headers: true
  trusted_proxies: [10.0.0.0/8, "2001:db8::/32", 192.0.2.1]
  client_ip_header: CF-Connecting-IP
  max_connections_per_ip: 64
turn:
  provider: builtin
  ttl: 3600
  shared_secret: s3cret
  cloudflare: {key_id: kid, api_token: tok}
  builtin:
    public_ip: " 203.0.113.7 "
    listen_port: 3479
    relay_port_min: 50000
    relay_port_max: 50010
    realm: example
    allow_loopback_relay: true
  external:
    urls: ["turn:turn.example.org:3478"]
map:
  dir: /srv/maps
  hidden_rooms: [02-atelier, 05-hall]
)";

// The record that kEveryKey must produce. Other tests start from it too, so a change here also
// reaches the load and save tests.
Config everyKeyConfig() {
  Config c;
  LoginScreen s;
  s.Title = "会議室";
  s.Description = "ようこそ";
  s.Button = "入る";
  s.Background = "#101010";
  s.TitleBackground = "";
  s.TitleSize = 40;
  s.TitleColor = "#ffffff";
  // The fields are start, end, color and size. A key left out of a style gives an empty color or a
  // size of 0, so {start: 1, end: 3, size: 20} becomes {1, 3, "", 20}.
  s.TitleStyles = {{0, 1, "#ff0000", 0}, {1, 3, "", 20}};
  s.EnglishTitle = LoginTitle{"Room", 30, "#eeeeee", {{0, 4, "", 50}}};
  s.PanelColor = "#202020";
  s.BackgroundImage = "login-art-1.png";
  s.LogoImage = "login-art-2.webp";
  s.HideLogo = true;
  c.LoginScreen = s;
  c.RoomSwitchScreen = RoomSwitchScreen{{"terrace", "switch-art-4.jpg"}};
  // Values are matched to fields by position, so this list has to follow the order in which
  // ServerConfig declares them. A new field in the middle would shift the rest, and neighbours of
  // the same type would swap without a compile error. The room password is unquoted digits in the
  // YAML and text here.
  c.Server = ServerConfig{2,
                          6,
                          100,
                          "autocert",
                          "0.0.0.0:9000",
                          "room.example.org",
                          "/var/lib/velmora/certs",
                          "/var/log/velmora",
                          0,
                          true,
                          "account",
                          "/var/lib/velmora/users.db",
                          "12345678",
                          "admin pass",
                          {"https://room.example.org", "http://localhost:5173"},
                          true};
  // Settings beyond the positional list are assigned by name, which does not depend on their place
  // in the struct.
  c.Server.MaxConnectionsPerIP = 64;
  c.Server.TrustedProxies = {"10.0.0.0/8", "2001:db8::/32", "192.0.2.1"};
  c.Server.ClientIPHeader = "CF-Connecting-IP";
  c.Turn.Provider = "builtin";
  c.Turn.TTL = 3600;
  c.Turn.SharedSecret = "s3cret";
  c.Turn.Cloudflare = {"kid", "tok"};
  // The blanks around the address stay in the record. Validation accepts them but does not store a
  // trimmed value.
  c.Turn.Builtin = {" 203.0.113.7 ", 3479, 50000, 50010, "example", true};
  c.Turn.External.URLs = {"turn:turn.example.org:3478"};
  c.Map = {"/srv/maps", {"02-atelier", "05-hall"}};
  return c;
}

TEST(ConfigParseTest, ReadsEveryKey) {
  auto c = Parse(kEveryKey);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c, everyKeyConfig());
}

TEST(ConfigParseTest, PresentKeysReplaceDefaultsEvenWhenEmpty) {
  struct Case {
    std::string yaml;
    std::function<void(const Config&)> check;
  };
  // A key that is present wins over the default, even with an empty or null value: log_dir and
  // realm become "". The exceptions are auth_mode and user_db_path, which go back to their
  // defaults when blank. A section with no value changes nothing, and unknown keys are ignored at
  // any level. In hidden_rooms empty and null items are dropped, but " " is kept, since items are
  // not trimmed.
  const std::vector<Case> cases = {
      {"server:\n  log_dir: \"\"\n", [](const Config& c) { EXPECT_EQ(c.Server.LogDir, ""); }},
      {"server:\n  log_dir:\n", [](const Config& c) { EXPECT_EQ(c.Server.LogDir, ""); }},
      {"server:\n  realm_unknown: x\nturn:\n  builtin:\n    realm: \"\"\n",
       [](const Config& c) { EXPECT_EQ(c.Turn.Builtin.Realm, ""); }},
      {"server:\n  auth_mode: \"   \"\n", [](const Config& c) { EXPECT_EQ(c.Server.AuthMode, "shared"); }},
      {"server:\n  auth_mode:\n", [](const Config& c) { EXPECT_EQ(c.Server.AuthMode, "shared"); }},
      {"server:\n  user_db_path: \"\"\n", [](const Config& c) { EXPECT_EQ(c.Server.UserDBPath, "./users.db"); }},
      {"server:\n  user_db_path: \" \"\n", [](const Config& c) { EXPECT_EQ(c.Server.UserDBPath, "./users.db"); }},
      {"server:\n", [](const Config& c) { EXPECT_EQ(c, Default()); }},
      {"server: {}\nturn: {}\nmap: {}\n", [](const Config& c) { EXPECT_EQ(c, Default()); }},
      {"login_screen:\nroom_switch_screen:\n", [](const Config& c) {
         // A screen key without a value counts as not given, so the optional stays empty.
         EXPECT_FALSE(c.LoginScreen.has_value());
         EXPECT_FALSE(c.RoomSwitchScreen.has_value());
       }},
      {"room_switch_screen: {}\n", [](const Config& c) {
         // An empty mapping, unlike a null, does create the screen, only with no images in it.
         // Code that tests for the screen must not assume that it has pictures.
         ASSERT_TRUE(c.RoomSwitchScreen.has_value());
         EXPECT_TRUE(c.RoomSwitchScreen->Images.empty());
         EXPECT_TRUE(ImageNames(c.RoomSwitchScreen).empty());
       }},
      {"server:\n  allowed_origins:\n", [](const Config& c) { EXPECT_TRUE(c.Server.AllowedOrigins.empty()); }},
      // No trusted proxy at all: proxy headers then never count.
      {"server:\n  trusted_proxies:\n", [](const Config& c) { EXPECT_TRUE(c.Server.TrustedProxies.empty()); }},
      {"server:\n  trusted_proxies: []\n", [](const Config& c) { EXPECT_TRUE(c.Server.TrustedProxies.empty()); }},
      {"server:\n  trusted_proxies: [\"::1\"]\n  client_ip_header:\n", [](const Config& c) {
         EXPECT_EQ(c.Server.TrustedProxies, std::vector<std::string>{"::1"});
         EXPECT_EQ(c.Server.ClientIPHeader, "");
       }},
      {"map:\n  hidden_rooms: [\"\", 02-atelier, \"\"]\n",
       [](const Config& c) { EXPECT_EQ(c.Map.HiddenRooms, std::vector<std::string>{"02-atelier"}); }},
      {"map:\n  hidden_rooms:\n    - b\n    - \"\"\n    -\n    - a\n    - \" \"\n",
       [](const Config& c) { EXPECT_EQ(c.Map.HiddenRooms, (std::vector<std::string>{"b", "a", " "})); }},
      {"unknown: 1\nserver:\n  unknown: [1, 2]\n  podium_limit: 3\nmap:\n  other: {a: b}\n",
       [](const Config& c) { EXPECT_EQ(c.Server.PodiumLimit, 3); }},
      {"server:\n  room_password: 0012345678\n  admin_password: true\n",
       [](const Config& c) {
         // Text settings take the scalar as it was written. Going through a number would lose the
         // leading zeros, and the word true stays text in a password.
         EXPECT_EQ(c.Server.RoomPassword, "0012345678");
         EXPECT_EQ(c.Server.AdminPassword, "true");
       }},
      {"server:\n  podium_limit: 0x10\n  speaker_limit: +7\n  max_participants: !!int 0o17\n", [](const Config& c) {
         // Integers may be hexadecimal, signed or octal: 0x10 is 16, +7 is 7 and 0o17 is 1 * 8 + 7
         // = 15.
         EXPECT_EQ(c.Server.PodiumLimit, 16);
         EXPECT_EQ(c.Server.SpeakerLimit, 7);
         EXPECT_EQ(c.Server.MaxParticipants, 15);
       }},
      {"server:\n  moderation_log: yes\n  trust_proxy_headers: True\n", [](const Config& c) {
         // Unquoted yes and True both count as true. The error table further down shows that a
         // quoted "true" is refused.
         EXPECT_TRUE(c.Server.ModerationLog);
         EXPECT_TRUE(c.Server.TrustProxyHeaders);
       }},
      {"base: &b {podium_limit: 9}\nserver: *b\n", [](const Config& c) { EXPECT_EQ(c.Server.PodiumLimit, 9); }},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.yaml);
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().message;
    // The checks sit in lambdas, so a failure would name only a line inside the table; the trace
    // adds the YAML that was being read.
    SCOPED_TRACE(c.yaml);
    c.check(*r);
  }
}

// Builds the whole message so that the table compares every word of it. The entry goes in without
// escaping, which suits entries made of plain printable characters.
std::string badProxy(const std::string& entry) {
  return "invalid server.trusted_proxies entry \"" + entry +
         "\": must be an IP address or a CIDR range such as \"10.0.0.0/8\" or \"fd00::/8\"";
}

// The name is inserted as it is, including leading blanks, because the message must show what was
// in the file and not a trimmed form.
std::string badHeader(const std::string& name) {
  return "invalid server.client_ip_header \"" + name +
         "\": must be empty or an HTTP header name such as \"CF-Connecting-IP\"";
}

struct RuleCase {
  std::string yaml;
  std::string want;  // "" for success
};

TEST(ConfigValidateTest, EveryRuleAndItsMessage) {
  const std::vector<RuleCase> cases = {
      // 1-3: limits.
      {"server: {podium_limit: 0}", "演台の発話上限は1〜32767人で指定してください"},
      {"server: {podium_limit: 1}", ""},
      {"server: {podium_limit: 32767}", ""},
      {"server: {podium_limit: 32768}", "演台の発話上限は1〜32767人で指定してください"},
      {"server: {podium_limit: -5}", "演台の発話上限は1〜32767人で指定してください"},
      {"server: {speaker_limit: 0}", "発話上限は1〜32767人で指定してください"},
      {"server: {speaker_limit: 32767}", ""},
      {"server: {speaker_limit: 32768}", "発話上限は1〜32767人で指定してください"},
      {"server: {max_participants: 0}", "参加定員は1〜32767人で指定してください"},
      {"server: {max_participants: 32767}", ""},
      {"server: {max_participants: 32768}", "参加定員は1〜32767人で指定してください"},
      // 4: retention.
      {"server: {log_retention_days: 0}", ""},
      {"server: {log_retention_days: -1}", "ログ保存日数は0以上の整数で指定してください"},
      // 5: moderation log needs a log directory.
      {"server: {moderation_log: true, log_dir: \"  \"}", "要確認の投稿を記録するにはログ保存先が必要です"},
      {"server: {moderation_log: true, log_dir: \"\"}", "要確認の投稿を記録するにはログ保存先が必要です"},
      {"server: {moderation_log: false, log_dir: \"  \"}", ""},
      {"server: {moderation_log: true}", ""},
      // 6: login screen, unchanged.
      {"login_screen: {title: \"\", button: b}", "タイトルを1〜80文字で入力してください"},
      {"login_screen: {title: t, button: b, background: red}", "背景色は6桁のカラーコードで指定してください"},
      {"login_screen: {title: t, button: b, title_background: \"\"}", ""},
      // 7: room-switch screen, wrapped.
      {"room_switch_screen: {images: [other.png]}", "room_switch_screen: 切り替え画像の指定が不正です"},
      {"room_switch_screen: {images: [a, b, c, d, e, f, g, h, i, j, k, l, m]}",
       "room_switch_screen: 画像は12枚まで設定できます"},
      {"room_switch_screen: {images: [courtyard, library, terrace]}", ""},
      // 8: listen settings.
      {"server: {addr: \"\"}", "server.addr is required when server.tls_mode is \"http\""},
      {"server: {addr: \" \t\"}", "server.addr is required when server.tls_mode is \"http\""},
      {"server: {addr:}", "server.addr is required when server.tls_mode is \"http\""},
      {"server: {tls_mode: autocert}", "server.domain is required when server.tls_mode is \"autocert\""},
      {"server: {tls_mode: autocert, domain: \" \"}", "server.domain is required when server.tls_mode is \"autocert\""},
      {"server: {tls_mode: autocert, domain: a.example, cert_cache_dir: \"\"}",
       "server.cert_cache_dir is required when server.tls_mode is \"autocert\""},
      {"server: {tls_mode: autocert, domain: a.example, addr: \"\"}", ""},
      {"server: {tls_mode: HTTP}", "invalid server.tls_mode \"HTTP\": must be \"http\" or \"autocert\""},
      {"server: {tls_mode: \"\"}", "invalid server.tls_mode \"\": must be \"http\" or \"autocert\""},
      {"server: {tls_mode: \"https\\n\"}", "invalid server.tls_mode \"https\\n\": must be \"http\" or \"autocert\""},
      // 9: auth mode.
      {"server: {auth_mode: Account}", "invalid server.auth_mode \"Account\": must be \"shared\" or \"account\""},
      {"server: {auth_mode: \" shared\"}", "invalid server.auth_mode \" shared\": must be \"shared\" or \"account\""},
      {"server: {auth_mode: account}", ""},
      // 11: allowed origins.
      {"server: {allowed_origins: [\"https://room.example.org\", \"http://127.0.0.1:8080\", \"http://[::1]:80\"]}",
       ""},
      {"server: {allowed_origins: [room.example.org]}", "invalid server.allowed_origins entry \"room.example.org\""},
      {"server: {allowed_origins: [\"localhost:3000\"]}", "invalid server.allowed_origins entry \"localhost:3000\""},
      {"server: {allowed_origins: [\"ftp://room.example.org\"]}",
       "invalid server.allowed_origins entry \"ftp://room.example.org\""},
      {"server: {allowed_origins: [\"HTTPS://room.example.org\"]}",
       "invalid server.allowed_origins entry \"HTTPS://room.example.org\""},
      {"server: {allowed_origins: [\" https://room.example.org\"]}",
       "invalid server.allowed_origins entry \" https://room.example.org\""},
      {"server: {allowed_origins: [\"https://room.example.org \"]}",
       "invalid server.allowed_origins entry \"https://room.example.org \""},
      {"server: {allowed_origins: [\"https://\"]}", "invalid server.allowed_origins entry \"https://\""},
      {"server: {allowed_origins: [\"https:///path\"]}", "invalid server.allowed_origins entry \"https:///path\""},
      {"server: {allowed_origins: [\"\"]}", "invalid server.allowed_origins entry \"\""},
      {"server: {allowed_origins: [\"https://ok.example\", \"bad\", \"worse\"]}",
       "invalid server.allowed_origins entry \"bad\""},
      // Trusted proxies: addresses or CIDR ranges, IPv4 and IPv6, taken without trimming.
      {"server: {trusted_proxies: [127.0.0.0/8, \"::1\", 10.0.0.7, 172.16.0.0/12, \"fd00::/8\", \"::ffff:10.0.0.0/104\"]}",
       ""},
      {"server: {trusted_proxies: [0.0.0.0/0, \"::/0\"]}", ""},
      {"server: {trusted_proxies: [10.0.0.0/33]}", badProxy("10.0.0.0/33")},
      {"server: {trusted_proxies: [\"::/129\"]}", badProxy("::/129")},
      {"server: {trusted_proxies: [10.0.0.0/]}", badProxy("10.0.0.0/")},
      {"server: {trusted_proxies: [10.0.0.0/08]}", badProxy("10.0.0.0/08")},
      {"server: {trusted_proxies: [\" 10.0.0.1\"]}", badProxy(" 10.0.0.1")},
      {"server: {trusted_proxies: [proxy.example]}", badProxy("proxy.example")},
      {"server: {trusted_proxies: [\"[::1]\"]}", badProxy("[::1]")},
      {"server: {trusted_proxies: [\"10.0.0.1:8080\"]}", badProxy("10.0.0.1:8080")},
      {"server: {trusted_proxies: [\"\"]}", badProxy("")},
      {"server: {trusted_proxies: [\"::1\", 256.0.0.0/8, bad]}", badProxy("256.0.0.0/8")},
      // The provider's client-address header: empty or a header name.
      {"server: {client_ip_header: CF-Connecting-IP}", ""},
      {"server: {client_ip_header: True-Client-IP}", ""},
      {"server: {client_ip_header: \"\"}", ""},
      {"server: {client_ip_header: \"CF Connecting IP\"}", badHeader("CF Connecting IP")},
      {"server: {client_ip_header: \"CF-Connecting-IP:\"}", badHeader("CF-Connecting-IP:")},
      {"server: {client_ip_header: \" CF-Connecting-IP\"}", badHeader(" CF-Connecting-IP")},
      {"server: {client_ip_header: \"Client-IP\\u00e9\"}", badHeader("Client-IP\u00e9")},
      // Connections per address: 0 is no cap.
      {"server: {max_connections_per_ip: 0}", ""},
      {"server: {max_connections_per_ip: 1}", ""},
      {"server: {max_connections_per_ip: -1}", "server.max_connections_per_ip must be 0 (no limit) or more"},
      // 12: TTL, whatever the provider.
      {"turn: {ttl: 0}", "turn.ttl must be positive"},
      {"turn: {ttl: -1, provider: cloudflare}", "turn.ttl must be positive"},
      {"turn: {ttl: 1}", ""},
      // 13: providers.
      {"turn: {provider: builtin, builtin: {public_ip: 203.0.113.7}}", ""},
      {"turn: {provider: builtin, builtin: {public_ip: \" 2001:db8::1 \"}}", ""},
      {"turn: {provider: builtin}",
       "turn.builtin.public_ip must be a valid IP address when turn.provider is \"builtin\""},
      {"turn: {provider: builtin, builtin: {public_ip: turn.example.org}}",
       "turn.builtin.public_ip must be a valid IP address when turn.provider is \"builtin\""},
      {"turn: {provider: builtin, builtin: {public_ip: 203.0.113.256}}",
       "turn.builtin.public_ip must be a valid IP address when turn.provider is \"builtin\""},
      {"turn: {provider: builtin, builtin: {public_ip: 1.2.3.4, listen_port: 0}}",
       "turn.builtin.listen_port must be between 1 and 65535"},
      {"turn: {provider: builtin, builtin: {public_ip: 1.2.3.4, listen_port: 65536}}",
       "turn.builtin.listen_port must be between 1 and 65535"},
      {"turn: {provider: builtin, builtin: {public_ip: 1.2.3.4, listen_port: 65535}}", ""},
      {"turn: {provider: builtin, builtin: {public_ip: 1.2.3.4, relay_port_min: 50000, relay_port_max: 50000}}", ""},
      {"turn: {provider: builtin, builtin: {public_ip: 1.2.3.4, relay_port_min: 1, relay_port_max: 65535}}", ""},
      {"turn: {provider: builtin, builtin: {public_ip: 1.2.3.4, relay_port_min: 0, relay_port_max: 10}}",
       "turn.builtin.relay_port_min/max range is invalid"},
      {"turn: {provider: builtin, builtin: {public_ip: 1.2.3.4, relay_port_min: 60000, relay_port_max: 65536}}",
       "turn.builtin.relay_port_min/max range is invalid"},
      {"turn: {provider: builtin, builtin: {public_ip: 1.2.3.4, relay_port_min: 50001, relay_port_max: 50000}}",
       "turn.builtin.relay_port_min/max range is invalid"},
      {"turn: {provider: external, shared_secret: s, external: {urls: [\"turn:t.example:3478\"]}}", ""},
      {"turn: {provider: external, shared_secret: s}",
       "turn.external.urls and turn.shared_secret are required when turn.provider is \"external\""},
      {"turn: {provider: external, shared_secret: \" \", external: {urls: [\"turn:t.example\"]}}",
       "turn.external.urls and turn.shared_secret are required when turn.provider is \"external\""},
      {"turn: {provider: cloudflare, cloudflare: {key_id: k, api_token: t}}", ""},
      {"turn: {provider: cloudflare, ttl: 172800, cloudflare: {key_id: k, api_token: t}}", ""},
      {"turn: {provider: cloudflare, ttl: 172801, cloudflare: {key_id: k, api_token: t}}",
       "turn.ttl must be <= 172800 when turn.provider is \"cloudflare\""},
      {"turn: {provider: cloudflare, cloudflare: {key_id: k, api_token: \" \"}}",
       "turn.cloudflare.key_id and turn.cloudflare.api_token are required when turn.provider is \"cloudflare\""},
      {"turn: {provider: cloudflare, ttl: 999999, cloudflare: {api_token: t}}",
       "turn.cloudflare.key_id and turn.cloudflare.api_token are required when turn.provider is \"cloudflare\""},
      {"turn: {provider: Builtin}",
       "invalid turn.provider \"Builtin\": must be \"none\", \"cloudflare\", \"builtin\", or \"external\""},
      {"turn: {provider: \"\"}",
       "invalid turn.provider \"\": must be \"none\", \"cloudflare\", \"builtin\", or \"external\""},
      // 14: map directory.
      {"map: {dir: \"\"}", "map.dir is required"},
      {"map: {dir: \"  \"}", "map.dir is required"},
  };
  for (const auto& c : cases) {
    // Rule messages arrive without the "parse config yaml: " prefix that syntax and type errors
    // carry, so equality also shows that the text got as far as validation.
    EXPECT_EQ(messageOf(Parse(c.yaml)), c.want) << c.yaml;
  }
}

TEST(ConfigValidateTest, FirstFailingRuleWins) {
  // Each entry breaks two or more rules and names the one that must be reported, which fixes the
  // order of the checks. With podium_limit and speaker_limit both 0, the podium message comes out.
  // With the cloudflare provider, absent credentials are told before a TTL of 999999 that is over
  // its limit. Moving a check within Validate can therefore fail here even though each rule still
  // works alone.
  const std::vector<RuleCase> cases = {
      {"server: {podium_limit: 0, speaker_limit: 0}\nmap: {dir: \"\"}", "演台の発話上限は1〜32767人で指定してください"},
      {"server: {speaker_limit: 0, max_participants: 0}", "発話上限は1〜32767人で指定してください"},
      {"server: {max_participants: 0, log_retention_days: -1}", "参加定員は1〜32767人で指定してください"},
      {"server: {log_retention_days: -1, moderation_log: true, log_dir: \"\"}",
       "ログ保存日数は0以上の整数で指定してください"},
      {"server: {moderation_log: true, log_dir: \"\"}\nlogin_screen: {}", "要確認の投稿を記録するにはログ保存先が必要です"},
      {"login_screen: {title: t}\nroom_switch_screen: {images: [x]}", "ボタンの文言を1〜40文字で入力してください"},
      {"room_switch_screen: {images: [x]}\nserver: {tls_mode: tls}", "room_switch_screen: 切り替え画像の指定が不正です"},
      {"server: {tls_mode: tls, auth_mode: x}", "invalid server.tls_mode \"tls\": must be \"http\" or \"autocert\""},
      {"server: {tls_mode: autocert, cert_cache_dir: \"\"}",
       "server.domain is required when server.tls_mode is \"autocert\""},
      {"server: {auth_mode: x, allowed_origins: [bad]}",
       "invalid server.auth_mode \"x\": must be \"shared\" or \"account\""},
      {"server: {allowed_origins: [bad]}\nturn: {ttl: 0}", "invalid server.allowed_origins entry \"bad\""},
      {"server: {allowed_origins: [bad], trusted_proxies: [worse]}", "invalid server.allowed_origins entry \"bad\""},
      {"server: {trusted_proxies: [bad], client_ip_header: \"a b\"}", badProxy("bad")},
      {"server: {client_ip_header: \"a b\"}\nturn: {ttl: 0}", badHeader("a b")},
      {"turn: {ttl: 0, provider: nonsense}", "turn.ttl must be positive"},
      {"turn: {provider: nonsense}\nmap: {dir: \"\"}",
       "invalid turn.provider \"nonsense\": must be \"none\", \"cloudflare\", \"builtin\", or \"external\""},
      {"turn: {provider: builtin, builtin: {listen_port: 0, relay_port_min: 0}}",
       "turn.builtin.public_ip must be a valid IP address when turn.provider is \"builtin\""},
      {"turn: {provider: builtin, builtin: {public_ip: ::1, listen_port: 0, relay_port_min: 0}}",
       "turn.builtin.listen_port must be between 1 and 65535"},
      {"turn: {provider: builtin, builtin: {public_ip: ::1, relay_port_min: 0}}\nmap: {dir: \"\"}",
       "turn.builtin.relay_port_min/max range is invalid"},
      {"turn: {provider: external}\nmap: {dir: \"\"}",
       "turn.external.urls and turn.shared_secret are required when turn.provider is \"external\""},
      {"turn: {provider: cloudflare, ttl: 999999}",
       "turn.cloudflare.key_id and turn.cloudflare.api_token are required when turn.provider is \"cloudflare\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(Parse(c.yaml)), c.want) << c.yaml;
  }
}

// Validate changes the record it checks, but the refill is one step in the sequence. A record that
// fails an earlier rule keeps its blank values.
TEST(ConfigValidateTest, RefillsOnlyAfterEarlierRulesPass) {
  Config c = Default();
  c.Server.AuthMode = " ";
  c.Server.UserDBPath = "";
  c.Server.PodiumLimit = 0;
  EXPECT_FALSE(c.Validate());
  EXPECT_EQ(c.Server.AuthMode, " ") << "rule 1 fails before the refill of rule 9";
  // Only the limit is corrected. The blank mode and path are still there, so this second call has
  // to fill both.
  c.Server.PodiumLimit = 1;
  EXPECT_TRUE(c.Validate());
  EXPECT_EQ(c.Server.AuthMode, "shared");
  EXPECT_EQ(c.Server.UserDBPath, "./users.db");
  // Other values are never trimmed.
  c.Server.Addr = " 127.0.0.1:8080 ";
  EXPECT_TRUE(c.Validate());
  // The blanks survive a successful validation, so code that uses the address gets them as well.
  EXPECT_EQ(c.Server.Addr, " 127.0.0.1:8080 ");
}

TEST(ConfigParseTest, BadInputIsAParseErrorNeverACrash) {
  // A hundred thousand open brackets would exhaust the stack of a reader that calls itself for
  // each level without a limit. The input has to end in an ordinary error.
  std::string deep(100000, '[');
  // The same test for nested mappings, which go through keys as well as brackets: five thousand
  // times "{a: ", never closed.
  std::string deepMap;
  for (int i = 0; i < 5000; ++i) deepMap += "{a: ";
  // The second string is a part the message must contain. An empty one accepts any cause, for
  // errors whose wording is not pinned here. Wrong types name the full path of the key, down to
  // the list index, as in server.allowed_origins[0]. The text with the NUL is given its length of
  // 19, since it would otherwise end at the NUL. Bytes that are not UTF-8 and control characters
  // are refused even inside quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"server: {podium_limit: 1", ""},
      {"server:\n  podium_limit: 1\n bad_indent: 2\n", ""},
      {"\"unterminated\n", ""},
      {"server: [1, 2]\n", "server: expected a mapping"},
      {"- server\n", "parse config yaml: line 1: expected a mapping, found a list"},
      {"just text\n", "parse config yaml: line 1: expected a mapping, found \"just text\""},
      {"server: {podium_limit: many}\n", "server.podium_limit: expected an integer, found \"many\""},
      {"server: {podium_limit: \"2\"}\n", "server.podium_limit: expected an integer"},
      {"server: {podium_limit: 1.5}\n", "server.podium_limit: expected an integer"},
      {"server: {podium_limit: [1]}\n", "server.podium_limit: expected an integer, found a list"},
      {"server: {max_participants: 99999999999}\n", "server.max_participants: integer \"99999999999\" is out of range"},
      {"server: {max_participants: -99999999999}\n", "out of range"},
      {"turn: {ttl: 123456789012345678901234567890}\n", "turn.ttl: integer"},
      {"turn: {builtin: {listen_port: 2147483648}}\n", "turn.builtin.listen_port: integer \"2147483648\" is out of range"},
      {"server: {addr: {host: x}}\n", "server.addr: expected text, found a mapping"},
      {"server: {allowed_origins: {a: b}}\n", "server.allowed_origins: expected a list, found a mapping"},
      {"server: {allowed_origins: https://x}\n", "server.allowed_origins: expected a list"},
      {"server: {allowed_origins: [[a]]}\n", "server.allowed_origins[0]: expected text, found a list"},
      {"map: {hidden_rooms: a}\n", "map.hidden_rooms: expected a list"},
      {"turn: {builtin: [a]}\n", "turn.builtin: expected a mapping"},
      {"server: {moderation_log: maybe}\n", "server.moderation_log: expected true or false"},
      {"server: {moderation_log: \"true\"}\n", "server.moderation_log: expected true or false"},
      {"server: {podium_limit: 2}\nserver: {podium_limit: 3}\n", "parse config yaml: line 2: key \"server\" is given twice"},
      {"login_screen: [a]\n", "login_screen: expected a mapping"},
      {"login_screen: {title_styles: [{start: x}]}\n", "login_screen.title_styles[0].start: expected an integer"},
      {"room_switch_screen: {images: x}\n", "room_switch_screen.images: expected a list"},
      {std::string("server: {addr: \"\xff\xfe\"}\n"), "not valid UTF-8"},
      {std::string("server:\n  room_password: \xc3\x28\n"), "not valid UTF-8"},
      {deep, ""},
      {deepMap, ""},
      {std::string("server: {addr: a\0b}", 19), "line 1: control character U+0000 is not allowed"},
      {"server:\n  addr: \"a\x01" "b\"\n", "line 2: control character U+0001 is not allowed"},
      {"server:\n  addr: \"\xc2\x80\"\n", "control character U+0080"},
      {"server:\n  addr: \"\xef\xbf\xbf\"\n", "control character U+FFFF"},
      {"*undefined_alias\n", ""},
      {"%YAML 9.9\n---\nserver: {}\n", ""},
  };
  for (const auto& [text, want] : cases) {
    auto r = Parse(text);
    // Messages show at most 80 bytes of the input, because the nested cases are far too long to
    // print.
    ASSERT_FALSE(r) << text.substr(0, 80);
    // The prefix marks a failure of reading the text or a value's type, as opposed to a broken
    // rule, whose message stands alone.
    EXPECT_TRUE(r.error().message.starts_with("parse config yaml: ")) << r.error().message;
    EXPECT_GT(r.error().message.size(), std::string("parse config yaml: ").size()) << "the cause must be told";
    // Searching for an empty string succeeds at position 0, so the cases without a pinned cause
    // pass this line; the size check above is what demands a cause from them.
    EXPECT_NE(r.error().message.find(want), std::string::npos) << text.substr(0, 80) << " -> " << r.error().message;
  }
}

TEST(ConfigParseTest, TypeErrorsTellTheLine) {
  auto r = Parse("server:\n  addr: \"127.0.0.1:1\"\n  podium_limit: lots\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "parse config yaml: line 3: server.podium_limit: expected an integer, found \"lots\"");
}

TEST(ConfigLoadTest, ReadsAFileAndReportsReadErrors) {
  TempDir dir;
  // Write returns the path of the new file, which goes straight into Load.
  auto ok = Load(dir.Write("config.yaml", kEveryKey));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, everyKeyConfig());

  // The file is never created. The path appears twice in the message, once from Load and once from
  // the failed open.
  const std::string missing = dir / "missing.yaml";
  auto r = Load(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read config \"" + missing + "\": open " + missing + ": no such file or directory");

  // A directory exists but cannot be read as a file. Only the part that names the path is
  // compared, and the cause after it is left open.
  auto isDir = Load(dir.str());
  ASSERT_FALSE(isDir);
  EXPECT_TRUE(isDir.error().message.starts_with("read config \"" + dir.str() + "\": ")) << isDir.error().message;

  // A broken rule reads the same from a file as from text: no path and no prefix are added.
  auto bad = Load(dir.Write("bad.yaml", "server: {podium_limit: 0}\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "演台の発話上限は1〜32767人で指定してください");

  auto badYAML = Load(dir.Write("bad2.yaml", "server: [\n"));
  ASSERT_FALSE(badYAML);
  EXPECT_TRUE(badYAML.error().message.starts_with("parse config yaml: ")) << badYAML.error().message;
}

// A record full of values that YAML would change or misread if they were written without care. It
// still has to be valid, because Save refuses anything else.
Config unusualConfig() {
  Config c = everyKeyConfig();
  c.Server.TLSMode = "http";
  // Holds what commonly breaks YAML text: both kinds of quote, " #" that starts a comment, ": "
  // that starts a value, a tab, a line break, a backslash and a Unicode line separator.
  c.Server.RoomPassword = "0123 \"quoted\" 'single' # not a comment: ~ null\ttab\nnewline \\ 日本語 \u2028 end";
  // Control characters travel escaped; DEL as it is.
  static constexpr char controls[] = "nul\0 soh\x01 del\x7f c1\xc2\x80\xc2\x85\xc2\x9f end";
  // The length comes from the array, less its final NUL. Building the string from the pointer
  // alone would stop at the NUL after "nul" and drop the rest.
  c.Server.AdminPassword = std::string(controls, sizeof controls - 1);
  c.Server.LogDir = "";
  // Must be off here, since an empty log directory together with the moderation log is refused.
  c.Server.ModerationLog = false;
  c.Turn.Builtin.PublicIP = "::1";
  c.Turn.SharedSecret = "- starts like a list item";
  c.Turn.Cloudflare.KeyID = "true";
  // Read as plain YAML, these items would turn into nulls, a number, a boolean, a list or a
  // mapping, and the last two would lose their outer blanks. Each has to come back as the text it
  // is.
  c.Map.HiddenRooms = {"null", "~", "123", "yes", "[x]", "{y}", " lead", "trail "};
  c.Server.TrustedProxies = {};  // an empty list must not read back as the default one
  // YAML folds or normalises line breaks that are not escaped, so the lone \n, the \r\n and the
  // indent after it must all survive.
  c.LoginScreen->Description = "line one\nline two\r\n  indented";
  return c;
}

TEST(ConfigSaveTest, SaveThenLoadGivesTheSameRecord) {
  TempDir dir;
  const std::string path = dir / "config.yaml";
  // The three records go to the same path, so the second and third round also replace an existing
  // file, and anything left from the round before would show in the comparison.
  for (Config c : {Default(), everyKeyConfig(), unusualConfig()}) {
    // Save may refill blank settings in its argument, so the comparison needs a copy taken
    // beforehand.
    const Config before = c;
    // The streamed message is evaluated only when the assertion fails, so the second Save does not
    // run in a passing test.
    ASSERT_TRUE(Save(path, c)) << messageOf(Save(path, c));
    EXPECT_EQ(c, before) << "Save changes nothing in a valid, complete record";
    auto back = Load(path);
    ASSERT_TRUE(back) << back.error().message << "\n" << ReadAll(path);
    EXPECT_EQ(*back, before) << ReadAll(path);
  }
}

TEST(ConfigSaveTest, FileLayout) {
  Config c = Default();
  auto text = Marshal(c);
  ASSERT_TRUE(text);
  // Keys of the tables, in their order; omitted ones absent.
  const std::vector<std::string> order = {
      "server:",          "  podium_limit:",   "  speaker_limit:",        "  max_participants:",
      "  tls_mode:",      "  addr:",           "  domain:",               "  cert_cache_dir:",
      "  log_dir:",       "  log_retention_days:", "  moderation_log:",   "  auth_mode:",
      "  user_db_path:",  "  room_password:",  "  allowed_origins:",      "  trust_proxy_headers:",
      "  trusted_proxies:", "  client_ip_header:",
      "  max_connections_per_ip:",
      "turn:",            "  provider:",       "  ttl:",                  "  shared_secret:",
      "  cloudflare:",    "    key_id:",       "    api_token:",          "  builtin:",
      "    public_ip:",   "    listen_port:",  "    relay_port_min:",     "    relay_port_max:",
      "    realm:",       "  external:",       "    urls:",               "map:",
      "  dir:",           "  hidden_rooms:"};
  std::size_t pos = 0;
  for (const std::string& key : order) {
    // The newline in front ties the match to the start of a line, so "  addr:" cannot match in the
    // middle of another one. The search goes on from the previous key, which turns the loop into a
    // check of order as well as presence.
    std::size_t at = text->find("\n" + key, pos == 0 ? 0 : pos);
    // The first key opens the text and has no newline before it, so it needs a test of its own.
    if (pos == 0 && text->starts_with(key)) at = 0;
    ASSERT_NE(at, std::string::npos) << key << " missing or out of order in\n" << *text;
    // One past the match, so that the same newline cannot be found again for the next key.
    pos = at + 1;
  }
  // Absent here are the two screens that are not set, the empty admin password and the loopback
  // switch, which is off. Once set, they have to appear, as the second half of the test shows.
  for (const char* absent : {"login_screen", "room_switch_screen", "admin_password", "allow_loopback_relay"}) {
    EXPECT_EQ(text->find(absent), std::string::npos) << absent << " in\n" << *text;
  }

  c.LoginScreen = everyKeyConfig().LoginScreen;
  // A screen that is set but has no images must still be written, or reading the file back would
  // give no screen at all.
  c.RoomSwitchScreen = RoomSwitchScreen{};
  c.Server.AdminPassword = "pw";
  c.Turn.Builtin.AllowLoopbackRelay = true;
  text = Marshal(c);
  ASSERT_TRUE(text);
  const auto login = text->find("login_screen:");
  const auto rs = text->find("room_switch_screen:");
  const auto server = text->find("server:");
  EXPECT_EQ(login, 0u) << *text;
  // A key that was not found gives npos, the largest value. If room_switch_screen were absent,
  // this line would hold and the next one would fail.
  EXPECT_LT(login, rs);
  EXPECT_LT(rs, server);
  // Both lines are searched for as one piece, which fixes the place of the password right before
  // allowed_origins as well as its quotes.
  EXPECT_NE(text->find("  admin_password: \"pw\"\n  allowed_origins:"), std::string::npos) << *text;
  EXPECT_NE(text->find("    allow_loopback_relay: true\n"), std::string::npos) << *text;
}

TEST(ConfigSaveTest, AppliesValidationRefills) {
  TempDir dir;
  Config c = Default();
  c.Server.AuthMode = "";
  c.Server.UserDBPath = "  ";
  // Save validates the caller's own record, so the blanks are gone from it afterwards. The file
  // and the record must then agree, which the last line compares.
  ASSERT_TRUE(Save(dir / "c.yaml", c));
  EXPECT_EQ(c.Server.AuthMode, "shared");
  EXPECT_EQ(c.Server.UserDBPath, "./users.db");
  auto back = Load(dir / "c.yaml");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(ConfigSaveTest, OwnerOnlyFileAndNoTemporaryLeft) {
  TempDir dir;
  const std::string path = dir / "config.yaml";
  // The old file gets wider permissions first. Ending at 0600 then shows that its mode was not
  // carried over to the new content.
  dir.Write("config.yaml", "old: content\n");
  ::chmod(path.c_str(), 0644);
  Config c = everyKeyConfig();
  ASSERT_TRUE(Save(path, c));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds and leaves the permission bits
  // with setuid, setgid and sticky, all of which must match.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The temporary file must be gone after success too, not only after a failure.
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"config.yaml"});
}

TEST(ConfigSaveTest, RefusalsLeaveTheOldFileUntouched) {
  TempDir dir;
  const std::string path = dir.Write("config.yaml", "server: {podium_limit: 3}\n");
  // The old text is kept as read from the disk, to compare byte for byte after all the refusals.
  const std::string before = ReadAll(path);

  Config invalid = Default();
  invalid.Turn.TTL = 0;
  EXPECT_EQ(messageOf(Save(path, invalid)), "turn.ttl must be positive");

  Config badScreen = Default();
  // The screen is checked while saving just as while parsing, and with the same message, so a file
  // that Load would refuse is not written.
  badScreen.RoomSwitchScreen = RoomSwitchScreen{{"nope"}};
  EXPECT_EQ(messageOf(Save(path, badScreen)), "room_switch_screen: 切り替え画像の指定が不正です");

  Config valid = Default();
  // The record is valid here, so the path alone causes the refusal. Blanks and tabs count as empty
  // and do not become an oddly named file.
  for (const char* blankPath : {"", "  ", "\t\n"}) {
    EXPECT_EQ(messageOf(Save(blankPath, valid)), "config path is empty") << "[" << blankPath << "]";
  }
  // Checked once at the end, which covers every refusal above it.
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"config.yaml"});
}

TEST(ConfigSaveTest, FailedWritesLeaveNothingBehind) {
  TempDir dir;
  Config c = Default();

  // Missing directory: nothing is created.
  auto missing = Save(dir / "no/such/dir/config.yaml", c);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no such file or directory"), std::string::npos) << missing.error().message;
  // Save does not create parent directories: not even the first one, "no", may appear.
  EXPECT_TRUE(listDir(dir.path()).empty());

  // The target is a directory: the temporary file is written, the rename fails, and the
  // temporary file is removed again.
  fs::create_directory(dir.path() / "config.yaml");
  auto overDir = Save(dir / "config.yaml", c);
  ASSERT_FALSE(overDir);
  // The directory that stood in the way is the only entry left, so the temporary file was cleaned
  // up after the failed rename.
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"config.yaml"});
  EXPECT_TRUE(fs::is_directory(dir.path() / "config.yaml"));
}

TEST(ConfigSaveTest, ReadOnlyDirectoryLeavesNothingBehind) {
  TempDir dir;
  const fs::path ro = dir.path() / "ro";
  fs::create_directory(ro);
  const std::string path = (ro / "config.yaml").string();
  {
    // The stream is a temporary that ends with the statement, so the text is flushed and the file
    // closed before the permissions change.
    std::ofstream(path) << "old\n";
  }
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(path.c_str(), 0644);
  ::chmod(ro.c_str(), 0555);
  // Root ignores permission bits, so the attempt runs as an unprivileged user in a child.
  const pid_t pid = ::fork();
  // A failed fork gives -1. Ending the test here also keeps that value away from waitpid, where -1
  // means any child.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to be dropped before the user, since a process that is no longer root may not
    // change its group. A child that was not root to begin with skips both calls.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    Config c = Default();
    auto st = Save(path, c);
    // _exit ends the child at once, without destructors or exit handlers, so it neither cleans up
    // the parent's directory nor carries on as a second test run. The exit code is its only way to
    // report.
    if (st) ::_exit(1);
    ::_exit(st.error().message.find("permission denied") != std::string::npos ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only if the child ended by itself; after a crash by signal
  // WEXITSTATUS must not be relied on.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: Save succeeded, 2: unexpected error, 3: could not drop privileges";
  ::chmod(ro.c_str(), 0755);
  // Looked at after the permissions are restored. The write failed in the child, so the old file
  // must be the only entry and still hold its old text.
  EXPECT_EQ(listDir(ro), std::set<std::string>{"config.yaml"});
  EXPECT_EQ(ReadAll(path), "old\n");
}

TEST(ConfigTest, IsLoopbackListenAddr) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {"LOCALHOST:1", true},
      {"127.0.0.1:8080", true},
      {"127.255.0.9:80", true},
      {"[::1]:8080", true},
      {"[0:0:0:0:0:0:0:1]:8080", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"127.0.0.1:", true},
      {"[localhost]:80", true},
      {"127.0.0.1", false},
      {"localhost", false},
      {"[::1]", false},
      {"::1:8080", false},
      {"::1", false},
      {":8080", false},
      {"", false},
      {"0.0.0.0:8080", false},
      {"[::]:8080", false},
      {"128.0.0.1:80", false},
      {"10.0.0.1:80", false},
      {"example.com:80", false},
      {"localhost.example:80", false},
      {" localhost:80", false},
      {"[::1]x:80", false},
      {"[::1:80", false},
      {"127.0.0.1]:80", false},
      {"[::1]]:80", false},
      {"127.000.000.001:80", false},
  };
  for (const auto& [addr, want] : cases) {
    EXPECT_EQ(isLoopbackListenAddr(addr), want) << "[" << addr << "]";
  }
}

TEST(ConfigTest, NeedsPlainHTTPPasswordWarning) {
  struct Case {
    std::string tls, addr, room, admin, auth;
    bool want;
  };
  // The warning needs three things together: the mode is exactly "http", the address is not
  // loopback, and there is something to protect, which is either password or account mode. An
  // address that cannot be split, such as "no-port", is treated as not loopback and does warn.
  const std::vector<Case> cases = {
      {"http", ":8080", "", "", "shared", false},
      {"http", ":8080", "roompass", "", "shared", true},
      {"http", ":8080", "", "adminpw", "shared", true},
      {"http", ":8080", "", "", "account", true},
      {"http", "0.0.0.0:8080", "roompass", "", "shared", true},
      {"http", "192.0.2.1:80", "", "a", "shared", true},
      {"http", "localhost:8080", "roompass", "admin", "account", false},
      {"http", "127.0.0.1:8080", "roompass", "", "shared", false},
      {"http", "[::1]:8080", "", "", "account", false},
      {"http", "no-port", "roompass", "", "shared", true},
      {"autocert", ":8080", "roompass", "admin", "account", false},
      {"HTTP", ":8080", "roompass", "", "shared", false},
  };
  for (const auto& c : cases) {
    // The record is filled in directly and never validated, so a mode such as "HTTP", which Parse
    // would refuse, can still be tried here.
    Config cfg = Default();
    cfg.Server.TLSMode = c.tls;
    cfg.Server.Addr = c.addr;
    cfg.Server.RoomPassword = c.room;
    cfg.Server.AdminPassword = c.admin;
    cfg.Server.AuthMode = c.auth;
    EXPECT_EQ(cfg.NeedsPlainHTTPPasswordWarning(), c.want)
        << c.tls << " " << c.addr << " room=" << c.room << " admin=" << c.admin << " " << c.auth;
  }
}

TEST(ConfigTest, ValidRoomPasswordCountsCodePoints) {
  auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  // The length is 8 to 128 code points after the outer white space is removed; blanks inside
  // count, so "abc defg" has 8. Seven 会 take 21 bytes and must still fail, while 128 of them take
  // 384 bytes and pass. The 130 characters of 128 letters between two blanks pass as well, since
  // the blanks go first.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abcdefgh", true},
      {"abcdefg", false},
      {"  abcdefg  ", false},
      {"\tabcdefg\n", false},
      {"\u3000abcdefg\u3000", false},
      {"abc defg", true},
      {"会議室のパスワード", true},
      {repeat("会", 8), true},
      {repeat("会", 7), false},
      {repeat("a", 128), true},
      {repeat("a", 129), false},
      {" " + repeat("a", 128) + " ", true},
      {repeat("会", 128), true},
      {repeat("会", 129), false},
      {"", false},
      {"        ", false},
  };
  for (const auto& [pw, want] : cases) {
    EXPECT_EQ(ValidRoomPassword(pw), want) << "[" << pw << "]";
  }
}

}  // namespace
}  // namespace velmora::config
