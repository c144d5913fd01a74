// Status, TURN test, mute, kick, announcement and capacity, in-process. Participants are
// the subject of the end-to-end tests in tests/app; here the room is empty.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "accounts/store.h"
#include "admin_env.h"
#include "config/map_spec.h"
#include "turn/provider.h"

namespace velmora::admin {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The name is pasted into the JSON text as it is, so it must not hold a quote or a backslash;
// "First <&>" is fine, since those characters mean nothing inside a JSON string. A text the parser
// refuses throws, which gtest reports as a failure of the calling test together with the parser's
// message.
config::MapSpec mapNamed(const std::string& name) {
  auto spec = config::ParseMapSpec(R"({"name":")" + name +
                                   R"(","background":"bg.png","width":800,"height":600,"spawn":{"x":10,"y":10},"zones":[]})");
  if (!spec) throw std::runtime_error(spec.error().message);
  return std::move(*spec);
}

TEST(AdminStatusTest, ShapeOfAnEmptyRoom) {
  // The five numbers all differ, so a field filled from the wrong setting shows up as a wrong
  // value below.
  Env env({.tweak = [](config::Config& c) {
    c.Server.LogRetentionDays = 7;
    c.Turn.TTL = 3600;
    c.Server.SpeakerLimit = 6;
    c.Server.PodiumLimit = 2;
    c.Server.MaxParticipants = 90;
  }});
  const std::string cookie = env.login();
  // 125.9 seconds tell cutting from rounding: a rounded uptime would read 126. The session from
  // the line above must still be good after the jump.
  env.clock += 125s + 900ms;
  Reply r = env.get("/api/admin/status", cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  ASSERT_TRUE(r.body.ends_with("}\n"));

  std::vector<std::string> keys;
  // The object is kept in a variable because the loop below goes over its elements. Boost.JSON
  // iterates in the order of insertion, so the comparison with the list fixes the order of the
  // keys in the body (alphabetical) as well as their names.
  json::object o = r.json();
  for (const auto& kv : o) keys.emplace_back(kv.key());
  const std::vector<std::string> want = {
      "allowed_origins", "auth_mode",          "enabled_accounts", "hidden_rooms",  "log_retention_days",
      "logging_enabled", "map",                "map_id",           "maps",          "max_participants",
      "moderation_log",  "password_required",  "podium_limit",     "shared_password_ready", "speaker_limit",
      "started_at",      "turn_provider",      "turn_ttl",         "uptime_seconds", "user_count",
      "users",           "version"};
  EXPECT_EQ(keys, want);
  // An unset origin list is null, while the empty lists of rooms, maps and users are []. A client
  // has to cope with both forms.
  EXPECT_TRUE(o.at("allowed_origins").is_null());
  EXPECT_EQ(o.at("auth_mode"), "shared");
  EXPECT_EQ(o.at("enabled_accounts"), 0);
  EXPECT_EQ(o.at("hidden_rooms"), json::array());
  EXPECT_EQ(o.at("log_retention_days"), 7);
  EXPECT_EQ(o.at("logging_enabled"), false);
  // With no map in the room the three map fields stay present, as null, an empty string and [].
  EXPECT_TRUE(o.at("map").is_null());
  EXPECT_EQ(o.at("map_id"), "");
  EXPECT_EQ(o.at("maps"), json::array());
  EXPECT_EQ(o.at("max_participants"), 90);
  EXPECT_EQ(o.at("moderation_log"), false);
  EXPECT_EQ(o.at("password_required"), true);
  EXPECT_EQ(o.at("podium_limit"), 2);
  EXPECT_EQ(o.at("shared_password_ready"), true);
  EXPECT_EQ(o.at("speaker_limit"), 6);
  EXPECT_EQ(o.at("turn_provider"), "none");
  EXPECT_EQ(o.at("turn_ttl"), 3600);
  EXPECT_EQ(o.at("uptime_seconds"), 125) << "whole seconds, fractions cut off";
  EXPECT_EQ(o.at("user_count"), 0);
  EXPECT_EQ(o.at("users"), json::array());
  EXPECT_EQ(o.at("version"), "2026-12-02.1");
  const std::string started(o.at("started_at").as_string());
  // The zone of the machine running the test is not known here, so both Z and a numeric offset
  // pass. The exact offsets are checked in the next test.
  EXPECT_TRUE(std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << started;
}

// TZ belongs to the whole process, so it is changed for one case after another and put back at the
// end. Each case builds its own room and handler after tzset, with a fixed wall clock passed in as
// wallNow.
TEST(AdminStatusTest, StartedAtInTheLocalZone) {
  const char* saved = std::getenv("TZ");
  // Copied to a string because the pointer from getenv may no longer be valid once setenv has run.
  const std::string before = saved ? saved : "";
  struct Case {
    const char* tz;
    const char* want;
  };
  // 2026-12-02T03:04:05Z
  const auto t = std::chrono::system_clock::from_time_t(1796180645);
  // In a POSIX TZ string the sign is the reverse of the ISO one: JST-9 lies nine hours east, so
  // 03:04:05 becomes 12:04:05+09:00. NST3:30 lies west, and 03:04:05 less 3:30 is 23:34:05 of the
  // day before, so the date has to move too.
  for (const Case c : {Case{"UTC0", "2026-12-02T03:04:05Z"}, Case{"JST-9", "2026-12-02T12:04:05+09:00"},
                       Case{"NST3:30", "2026-12-01T23:34:05-03:30"}}) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // The handler is given pointers to the configuration and the room. Both are declared before it
    // and so are destroyed after it.
    config::Config cfg;
    cfg.Server.AdminPassword = kAdminPassword;
    hub::Hub room(&cfg, nullptr);
    HandlerOptions ho;
    // The extra 250 ms must not appear in started_at, which has whole seconds.
    ho.wallNow = [t] { return t + 250ms; };
    auto h = NewHandler("", &cfg, &room, nullptr, nullptr, nullptr, nullptr, ho);
    http::Router router;
    h->RegisterRoutes(router);
    // Takes a request through the router without a socket. The response is read only after both
    // Serve and RunBlocking have returned; std::get expects the body to be held as a string.
    auto run = [&](const std::string& method, const std::string& path, const std::string& body, const HeaderList& hs) {
      http::Request req;
      req.method = method;
      req.path = req.rawPath = path;
      req.body = body;
      req.remoteAddr = kRemote;
      for (const auto& [k, v] : hs) req.headers.Add(k, v);
      http::Response resp;
      router.Serve(req, resp);
      http::RunBlocking(req, resp);
      return Reply{resp.status, resp.headers, std::get<std::string>(resp.body)};
    };
    // The literal has to equal kAdminPassword, which was put into cfg above, or the login gives no
    // cookie for the status request.
    Reply in = run("POST", "/api/admin/login", R"({"password":"admin-secret-42"})", {{"X-Velmora-Admin", "1"}});
    Reply st = run("GET", "/api/admin/status", "", {{"Cookie", in.sessionCookie()}});
    EXPECT_EQ(std::string(st.json().at("started_at").as_string()), c.want) << c.tz;
    room.Close();
  }
  // A TZ that was not set is removed again instead of being set to an empty string, which is not
  // the same to the C library. The tzset after it makes the restored value count for later tests
  // in this process.
  if (saved) ::setenv("TZ", before.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(AdminStatusTest, SettingsMapsAndTheSelectedMap) {
  Env env({.tweak = [](config::Config& c) {
    c.Server.AllowedOrigins = {"https://room.example"};
    c.Map.HiddenRooms = {"b-second"};
    // Without the padding this is 5 characters, with it 9. The status reports
    // shared_password_ready as false, so the surrounding spaces do not help a password over the
    // minimum length of 8.
    c.Server.RoomPassword = "  short  ";
    c.Server.ModerationLog = true;
    c.Turn.Provider = "none";
  }});
  const config::MapSpec first = mapNamed("First <&>");
  const config::MapSpec second = mapNamed("Second");
  env.room->UpdateRoom("a-first", &first);
  env.room->UpdateRoom("b-second", &second);
  const std::string cookie = env.login();

  struct Case {
    std::string query;
    std::string mapID;
    std::string name;
  };
  // Without a query, or with an id the room does not have, the first map is shown and the request
  // still succeeds. When the key is repeated the first value wins, so map=b-second&map=a-first
  // selects b-second.
  for (const Case& c : {Case{"", "a-first", "First <&>"}, Case{"?map=b-second", "b-second", "Second"},
                        Case{"?map=nope", "a-first", "First <&>"}, Case{"?map=b-second&map=a-first", "b-second", "Second"}}) {
    Reply r = env.get("/api/admin/status" + c.query, cookie);
    ASSERT_EQ(r.status, 200);
    json::object o = r.json();
    EXPECT_EQ(std::string(o.at("map_id").as_string()), c.mapID) << c.query;
    EXPECT_EQ(std::string(o.at("map").at("name").as_string()), c.name) << c.query;
    EXPECT_EQ(o.at("allowed_origins"), json::array({"https://room.example"}));
    EXPECT_EQ(o.at("hidden_rooms"), json::array({"b-second"}));
    EXPECT_EQ(o.at("shared_password_ready"), false);
    EXPECT_EQ(o.at("moderation_log"), true);
    // Hiding a room does not remove it here: b-second is in hidden_rooms, yet it is listed and can
    // be selected.
    ASSERT_EQ(o.at("maps").as_array().size(), 2u);
    EXPECT_EQ(o.at("maps").at(0).at("id"), "a-first");
  }
  // Markup in map names travels escaped.
  EXPECT_NE(env.get("/api/admin/status", cookie).body.find("First \\u003c\\u0026\\u003e"), std::string::npos);
}

TEST(AdminStatusTest, EnabledAccountsFromTheStore) {
  velmora::testing::TempDir db;
  auto store = accounts::Store::Open(db / "users.db", {.hashWorkers = 1, .hashCost = 4});
  ASSERT_TRUE(store) << store.error().message;
  // The fourth argument decides whether the account is enabled. Left out for the new account alice
  // it counts as enabled, so alice and carol make 2 and bob is not counted.
  ASSERT_TRUE((*store)->Upsert("alice", "Alice", "", std::nullopt, std::nullopt));
  ASSERT_TRUE((*store)->Upsert("bob", "Bob", "", false, std::nullopt));
  ASSERT_TRUE((*store)->Upsert("carol", "Carol", "", true, std::nullopt));
  // Env gets a bare pointer; the store is declared before it and outlives it. That also lets the
  // test close the store while the handler is still using it.
  Env env({.store = store->get()});
  const std::string cookie = env.login();
  EXPECT_EQ(env.get("/api/admin/status", cookie).json().at("enabled_accounts"), 2);
  // A store that fails counts 0.
  (*store)->Close();
  Reply r = env.get("/api/admin/status", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json().at("enabled_accounts"), 0);
}

// A provider whose probe answers what the test says.
class ProbeProvider : public turn::Provider {
 public:
  // The test changes answer and delay between requests. That needs no lock as long as a post has
  // come back before the next assignment.
  Result<std::vector<turn::ICEServer>> answer = std::vector<turn::ICEServer>{};
  std::chrono::milliseconds delay{0};
  Status Close() override { return {}; }
  // Returns nothing, so a turn test that asked here instead of calling Probe would report no URLs
  // and fail the test below.
  std::vector<turn::ICEServer> ICEServers(std::stop_token, std::string_view) override { return {}; }
  // The sleep ignores the stop token, so the request takes at least the full delay.
  Result<std::vector<turn::ICEServer>> Probe(std::stop_token) override {
    std::this_thread::sleep_for(delay);
    return answer;
  }
  std::string_view Name() const override { return "external"; }
};

TEST(AdminTurnTestTest, ProbeResults) {
  {
    Env none;
    Reply r = none.post("/api/admin/turn-test", "", none.login());
    // Having no provider is an error of the request itself (503), unlike a probe that fails, which
    // answers 200 with ok set to false further down.
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.error(), "TURNプロバイダが未初期化です");
  }
  ProbeProvider provider;
  Env env({.provider = &provider});
  const std::string cookie = env.login();

  // Three kinds of entry: no credential, a complete one, and a user name without a password. Their
  // URLs are joined into one list in this order, 1 + 2 + 1 = 4.
  provider.answer = std::vector<turn::ICEServer>{
      turn::PublicSTUNEntry(),
      {{"turn:192.0.2.1:3478?transport=udp", "turns:192.0.2.1:5349"}, true, "user", "secret"},
      {{"turn:192.0.2.2:3478"}, true, "only-user", ""},
  };
  provider.delay = 30ms;
  Reply r = env.post("/api/admin/turn-test", "", cookie);
  ASSERT_EQ(r.status, 200);
  json::object o = r.json();
  EXPECT_EQ(o.at("ok"), true);
  // One complete pair is enough, and only the second entry has it.
  EXPECT_EQ(o.at("has_turn_credential"), true);
  // Only the lower bound is checked, since a busy machine can make the answer later than 30 ms.
  EXPECT_GE(o.at("latency_ms").as_int64(), 30);
  EXPECT_EQ(o.at("urls"), json::array({"stun:stun.cloudflare.com:3478", "turn:192.0.2.1:3478?transport=udp",
                                       "turns:192.0.2.1:5349", "turn:192.0.2.2:3478"}));
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // A successful probe has no error key at all, not an empty one.
  EXPECT_EQ(keys, (std::vector<std::string>{"has_turn_credential", "latency_ms", "ok", "urls"}));
  EXPECT_EQ(r.body.find("secret"), std::string::npos) << "credentials are not shown";

  // Half a credential is none; no URL at all is null.
  provider.answer = std::vector<turn::ICEServer>{{{}, true, "user", ""}, {{}, true, "", "pass"}};
  provider.delay = 0ms;
  o = env.post("/api/admin/turn-test", "", cookie).json();
  EXPECT_EQ(o.at("has_turn_credential"), false);
  EXPECT_TRUE(o.at("urls").is_null());

  // A failed probe is a successful request.
  provider.answer = std::unexpected(Error("cloudflare: status 401 <bad>"));
  r = env.post("/api/admin/turn-test", "", cookie);
  EXPECT_EQ(r.status, 200);
  // The keys are sorted, so everything before latency_ms is fixed text and can be compared without
  // knowing the measured time. The quote at the very end is the one that opens the latency_ms key.
  EXPECT_EQ(r.body.substr(0, r.body.find("latency_ms")), "{\"error\":\"cloudflare: status 401 \\u003cbad\\u003e\",\"");
  o = r.json();
  EXPECT_EQ(o.at("ok"), false);
  EXPECT_TRUE(o.at("latency_ms").is_int64());
}

TEST(AdminTurnTestTest, NoneProvider) {
  // The provider comes from the real factory with a default configuration. The expected URLs are
  // taken from its own Probe, so the test holds whichever addresses that returns.
  auto provider = turn::NewProvider(config::TurnConfig{});
  ASSERT_TRUE(provider);
  Env env({.provider = provider->get()});
  json::object o = env.post("/api/admin/turn-test", "", env.login()).json();
  EXPECT_EQ(o.at("ok"), true);
  EXPECT_EQ(o.at("has_turn_credential"), false);
  auto expected = (*provider)->Probe(std::stop_token());
  ASSERT_TRUE(expected);
  json::array urls;
  for (const auto& s : *expected)
    for (const auto& u : s.URLs) urls.emplace_back(u);
  // As above, an empty list travels as null and not as [].
  if (urls.empty()) EXPECT_TRUE(o.at("urls").is_null());
  else EXPECT_EQ(o.at("urls"), urls);
}

TEST(AdminModerationTest, BodiesAndUnknownParticipants) {
  Env env;
  const std::string cookie = env.login();
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string answer;  // the whole body for 200, else the error
  };
  // Longer texts are cut to the chat limit by the room, as chat is.
  const std::string long500 = R"({"text":")" + std::string(500, 'a') + "\"}";
  const std::string long501 = R"({"text":")" + std::string(501, 'a') + "\"}";
  // The two user routes differ on a missing id: mute answers 404, as for a stranger, while kick
  // answers 400. With "all" set the id is not looked up, so "x" does no harm and an empty room
  // gives a count of 0. A text made only of spaces or control characters counts as empty, and 501
  // characters are accepted just like 500.
  const std::vector<Case> cases = {
      {"/api/admin/users/mute", "not json", 400, "リクエスト形式が不正です"},
      {"/api/admin/users/mute", R"({"id":7})", 400, "リクエスト形式が不正です"},
      {"/api/admin/users/mute", R"({"all":"yes"})", 400, "リクエスト形式が不正です"},
      {"/api/admin/users/mute", "{}", 404, "対象の参加者が見つかりません"},
      {"/api/admin/users/mute", R"({"all":false,"id":""})", 404, "対象の参加者が見つかりません"},
      {"/api/admin/users/mute", R"({"id":"u-000000000000"})", 404, "対象の参加者が見つかりません"},
      {"/api/admin/users/mute", R"({"id":"u-000000000000","release":true})", 404, "対象の参加者が見つかりません"},
      {"/api/admin/users/mute", R"({"all":true,"release":true,"id":"x"})", 200, "{\"muted_count\":0,\"ok\":true}\n"},
      {"/api/admin/users/kick", "not json", 400, "対象の ID を指定してください"},
      {"/api/admin/users/kick", "{}", 400, "対象の ID を指定してください"},
      {"/api/admin/users/kick", R"({"id":""})", 400, "対象の ID を指定してください"},
      {"/api/admin/users/kick", R"({"id":["u-1"]})", 400, "対象の ID を指定してください"},
      {"/api/admin/users/kick", R"({"id":"u-000000000000"})", 404, "対象の参加者が見つかりません"},
      {"/api/admin/announce", "[]", 400, "リクエスト形式が不正です"},
      {"/api/admin/announce", "{}", 400, "アナウンス文を1〜500文字で入力してください"},
      {"/api/admin/announce", R"({"text":"  \n\t "})", 400, "アナウンス文を1〜500文字で入力してください"},
      {"/api/admin/announce", R"({"text":"\u0000\u0007\u0085"})", 400, "アナウンス文を1〜500文字で入力してください"},
      {"/api/admin/announce", long500, 200, "{\"ok\":true}\n"},
      {"/api/admin/announce", long501, 200, "{\"ok\":true}\n"},
      {"/api/admin/announce", R"({"text":"まもなく閉場します"})", 200, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    Reply r = env.post(c.path, c.body, cookie);
    // Cut to 60 bytes so that a failure of the long announcements does not fill the output.
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 60));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(c.status == 200 ? r.body : r.error(), c.answer);
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  }
}

// --- capacity --------------------------------------------------------------------------

TEST(AdminCapacityTest, RangeOfEachValue) {
  Env env;
  const std::string cookie = env.login();
  const config::Config before = env.fileConfig();
  // One fault for each body: a missing limit, 0, one above the maximum, a negative number, a
  // fraction, a number as text, no object and no JSON. 4294967306 is 2^32 + 10 and would pass as
  // 10 if it were narrowed to 32 bits before the range check.
  for (const std::string body : {
           R"({"max_participants":10,"speaker_limit":3})",
           R"({"max_participants":10,"speaker_limit":3,"podium_limit":0})",
           R"({"max_participants":0,"speaker_limit":3,"podium_limit":1})",
           R"({"max_participants":32768,"speaker_limit":3,"podium_limit":1})",
           R"({"max_participants":10,"speaker_limit":-1,"podium_limit":1})",
           R"({"max_participants":10,"speaker_limit":3,"podium_limit":1.5})",
           R"({"max_participants":"10","speaker_limit":3,"podium_limit":1})",
           R"({"max_participants":4294967306,"speaker_limit":3,"podium_limit":1})",
           "null",
           "garbage",
       }) {
    Reply r = env.post("/api/admin/settings/capacity", body, cookie);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.error(), "参加定員と各発話上限は1〜32767人で指定してください") << body;
  }
  // A refused body changes nothing, even when its other two values are valid: the file is as
  // before and the room keeps its 256.
  EXPECT_EQ(env.fileConfig(), before);
  EXPECT_EQ(env.room->Capacity(), 256);

  Reply r = env.post("/api/admin/settings/capacity",
                     R"({"PODIUM_LIMIT":32767,"speaker_limit":32767,"max_participants":32767})", cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"max_participants\":32767,\"speaker_limit\":32767,\"podium_limit\":32767}\n");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");

  r = env.post("/api/admin/settings/capacity", R"({"max_participants":40,"speaker_limit":5,"podium_limit":2})", cookie);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"max_participants\":40,\"speaker_limit\":5,\"podium_limit\":2}\n");
  // A change must arrive in three places: the running room, the configuration in memory and the
  // file. The three different numbers show up limits that were swapped.
  EXPECT_EQ(env.room->Capacity(), 40);
  EXPECT_EQ(env.room->SpeakerLimit(), 5);
  EXPECT_EQ(env.room->PodiumLimit(), 2);
  EXPECT_EQ(env.cfg.Server.MaxParticipants, 40);
  config::Config want = before;
  want.Server.MaxParticipants = 40;
  want.Server.SpeakerLimit = 5;
  want.Server.PodiumLimit = 2;
  EXPECT_EQ(env.fileConfig(), want) << "every other setting of the file is kept";
  struct stat st{};
  ASSERT_EQ(::stat(env.path.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
  // exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Counts the entries of etc: the configuration file alone makes 1, and a leftover from the
  // rewrite would make 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.dir / "etc"), {}), 1) << "no temporary file left";
}

TEST(AdminCapacityTest, WithoutAConfigurationPathTheChangeIsLiveOnly) {
  // Nothing is laid down in the directory here, so the count of 0 at the end proves that the
  // handler created no file of its own.
  Env env({.writeFile = false});
  Reply r = env.post("/api/admin/settings/capacity", R"({"max_participants":12,"speaker_limit":2,"podium_limit":1})",
                     env.login());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(env.room->Capacity(), 12);
  EXPECT_EQ(env.cfg.Server.MaxParticipants, 12);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.dir.path()), {}), 0) << "nothing was written";
}

}  // namespace
}  // namespace velmora::admin
