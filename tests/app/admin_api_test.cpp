// The administration API of the running server, from outside: guards and session cookie,
// login limits, caching and headers, bodies that are refused, the room levers on real
// participants, settings written back to the file (or not, when the file cannot be
// written), and a server killed while it rewrites the file.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <regex>
#include <set>

#include "config/config.h"
#include "room_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Several request bodies below spell this password out in raw strings, so a change here has to be
// made there too.
constexpr const char* kAdmin = "admin-pass-0001";

// The text goes into the server section of the YAML file. What is passed in more must therefore be
// whole lines, indented by two spaces and ending in a newline, such as "  trust_proxy_headers:
// true\n".
RoomConfig adminConfig(std::string more = "") {
  RoomConfig c;
  c.server = "  admin_password: " + std::string(kAdmin) + "\n" + more;
  return c;
}

// Sends exactly the headers it is given. The tests of the guards use it directly, because post
// below adds the administration header by itself.
HttpReply call(int port, const std::string& method, const std::string& target, const std::string& body = "",
               HeaderList headers = {}) {
  return Http(port, HttpCall{method, target, std::move(headers), body});
}

// Always adds the header that changes require, so a refusal seen through this helper has another
// cause, such as a missing session. An empty cookie or body leaves out its header as well.
HttpReply post(int port, const std::string& target, const std::string& body, const std::string& cookie = "",
               HeaderList more = {}) {
  more.emplace_back("X-Velmora-Admin", "1");
  if (!cookie.empty()) more.emplace_back("Cookie", cookie);
  if (!body.empty()) more.emplace_back("Content-Type", "application/json");
  return call(port, "POST", target, body, std::move(more));
}

// Sends no administration header, since reading needs only the session.
HttpReply get(int port, const std::string& target, const std::string& cookie = "") {
  HeaderList h;
  if (!cookie.empty()) h.emplace_back("Cookie", cookie);
  return call(port, "GET", target, "", h);
}

// Throws when the body is not a JSON object. An object without an error gives back the whole body
// with a mark in front, so a failed comparison shows what the server really said.
std::string errorOf(const HttpReply& r) {
  auto o = boost::json::parse(r.body).as_object();
  return o.contains("error") ? str(o.at("error")) : "(no error) " + r.body;
}

// Returns the cookie in the form the Cookie header takes. Anything but 200 throws, so a test does
// not go on with an empty session and fail later for an unclear reason.
std::string login(int port, const std::string& password = kAdmin, HeaderList more = {}) {
  HttpReply r = post(port, "/api/admin/login", R"({"password":)" + jsonString(password) + "}", "", std::move(more));
  if (r.status != 200) throw std::runtime_error("login: " + std::to_string(r.status) + " " + r.body);
  return cookiePair(r.Header("Set-Cookie"));
}

// Whether the room password lets a browser see the map list.
bool admitted(int port, const std::string& password) {
  // The Origin names the server's own address, as a page served by it would send. Only the first
  // message is looked at: an error, or a connection that closes without a message, counts as not
  // admitted.
  WsClient list(port, "/ws?list=1", "http://127.0.0.1:" + std::to_string(port));
  list.SendText(joinMessage({{"name", jsonString("あおい")}, {"password", jsonString(password)}}));
  auto answer = list.Read();
  return answer && answer->data.find(R"("type":"maps")") != std::string::npos;
}

struct Route {
  const char* method;
  const char* path;
};

// Every administration route the server has now: GET routes read, the others change.
const std::vector<Route> kGuarded = {
    {"GET", "/api/admin/status"},
    {"POST", "/api/admin/turn-test"},
    {"POST", "/api/admin/users/mute"},
    {"POST", "/api/admin/users/kick"},
    {"POST", "/api/admin/announce"},
    {"POST", "/api/admin/settings/capacity"},
    {"POST", "/api/admin/settings/auth-mode"},
    {"POST", "/api/admin/settings/room-password"},
    {"POST", "/api/admin/settings/admin-password"},
    {"GET", "/api/admin/accounts"},
    {"POST", "/api/admin/accounts"},
    {"POST", "/api/admin/accounts/import"},
    {"POST", "/api/admin/accounts/import/start"},
    {"GET", "/api/admin/accounts/import/status"},
    {"POST", "/api/admin/accounts/import/cancel"},
    {"POST", "/api/admin/accounts/reset-password"},
    {"POST", "/api/admin/accounts/delete"},
    {"GET", "/api/admin/accounts/export"},
    {"GET", "/api/admin/logs"},
    {"POST", "/api/admin/settings/log-retention"},
    {"POST", "/api/admin/settings/moderation-log"},
    {"GET", "/api/admin/logs/download"},
};

TEST(AdminApiTest, NoRouteWorksWithoutASessionOrTheHeader) {
  RoomServer s(adminConfig());
  for (const Route& r : kGuarded) {
    SCOPED_TRACE(r.path);
    // The POSTs carry the administration header, so the 401 can come only from the missing
    // session.
    HttpReply without = std::string(r.method) == "GET" ? get(s.port, r.path) : post(s.port, r.path, "{}");
    EXPECT_EQ(without.status, 401);
    EXPECT_EQ(errorOf(without), "管理者ログインが必要です");
  }
  const std::string cookie = login(s.port);
  for (const Route& r : kGuarded) {
    if (std::string(r.method) == "GET") {
      const int status = get(s.port, r.path, cookie).status;
      if (std::string(r.path) == "/api/admin/logs/download") {
        // Past the guards; without its day the download may still be refused for that.
        EXPECT_TRUE(status != 401 && status != 403) << status;
      } else {
        EXPECT_EQ(status, 200) << r.path;
      }
      continue;
    }
    // A session is not enough for a change: the request header must be there too.
    for (const HeaderList& h : {HeaderList{}, HeaderList{{"X-Velmora-Admin", "true"}}, HeaderList{{"X-Velmora-Admin", "0"}}}) {
      // The value has to be exactly 1: no header, "true" and "0" are all refused. The cookie is
      // valid here, which leaves the header as the only reason for the 403.
      HeaderList with = h;
      with.emplace_back("Cookie", cookie);
      // The body is a valid capacity change. If the guard let it through, max_participants would
      // be 1 in the status at the end instead of 256.
      HttpReply refused = call(s.port, "POST", r.path, R"({"max_participants":1,"speaker_limit":1,"podium_limit":1})", with);
      EXPECT_EQ(refused.status, 403) << r.path;
      EXPECT_EQ(errorOf(refused), "不正なリクエストヘッダーです") << r.path;
    }
  }
  for (const char* path : {"/api/admin/login", "/api/admin/logout"}) {
    // These two routes need no session but do need the header. Even the right password gets no
    // cookie without it.
    HttpReply refused = call(s.port, "POST", path, R"({"password":"admin-pass-0001"})");
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_FALSE(refused.HasHeader("Set-Cookie")) << path;
  }
  // Nothing changed on the way.
  auto status = boost::json::parse(get(s.port, "/api/admin/status", cookie).body).as_object();
  EXPECT_EQ(status.at("max_participants"), 256);
}

TEST(AdminApiTest, WithoutAnAdminPasswordTheApiIsOff) {
  RoomServer s;
  EXPECT_EQ(get(s.port, "/api/admin/session").body, "{\"authenticated\":false,\"enabled\":false}\n");
  // An empty password must not match the one that was never configured, so the login is refused
  // before any comparison could succeed.
  HttpReply in = post(s.port, "/api/admin/login", R"({"password":""})");
  EXPECT_EQ(in.status, 403);
  EXPECT_EQ(errorOf(in), "server.admin_password が未設定のため管理画面は無効です");
  for (const Route& r : kGuarded) {
    HttpReply reply = std::string(r.method) == "GET" ? get(s.port, r.path) : post(s.port, r.path, "{}");
    // No cookie is sent, yet the answer is 403 and not 401: that the administration is off is
    // decided before the session is looked at.
    EXPECT_EQ(reply.status, 403) << r.path;
    EXPECT_EQ(errorOf(reply), "管理画面は無効化されています") << r.path;
  }
  EXPECT_EQ(get(s.port, "/api/admin/maps/map.json?map=01-round").status, 403);
}

TEST(AdminApiTest, SessionCookieAndItsLifeWithTheProcess) {
  RoomServer s(adminConfig(), layOpenMap);
  HttpReply plain = post(s.port, "/api/admin/login", R"({"password":"admin-pass-0001"})");
  ASSERT_EQ(plain.status, 200);
  const std::string setCookie = plain.Header("Set-Cookie");
  // The token is 64 hexadecimal digits and Max-Age is 43200 seconds, which is 12 hours. The whole
  // header is matched, so over plain HTTP there must be no Secure; the loop below expects it once
  // the proxy reports https, in either case of letters.
  EXPECT_TRUE(std::regex_match(setCookie, std::regex("velmora_admin_session=[0-9a-f]{64}; Path=/api/admin; "
                                                     "Max-Age=43200; HttpOnly; SameSite=Strict")))
      << setCookie;
  for (const char* proto : {"https", "HTTPS"}) {
    HttpReply proxied = post(s.port, "/api/admin/login", R"({"password":"admin-pass-0001"})", "",
                             {{"X-Forwarded-Proto", proto}});
    EXPECT_NE(proxied.Header("Set-Cookie").find("; HttpOnly; Secure; SameSite=Strict"), std::string::npos)
        << proxied.Header("Set-Cookie");
  }
  const std::string cookie = cookiePair(setCookie);

  // The administrators' map files need the session; the path below /api/admin is the only
  // one the cookie is sent to.
  std::string mapTarget = std::string("/api/admin/maps/map.json?map=") + kOpenMapID;
  // The map files refuse in their own way, with 403 and plain text, where the JSON routes answer
  // 401 and an error object.
  HttpReply noSession = get(s.port, mapTarget);
  EXPECT_EQ(noSession.status, 403);
  EXPECT_EQ(noSession.body, "forbidden\n");
  HttpReply asset = get(s.port, mapTarget, cookie);
  EXPECT_EQ(asset.status, 200) << asset.body;
  EXPECT_EQ(boost::json::parse(asset.body).at("name"), "Open floor");
  EXPECT_EQ(asset.Header("Cache-Control"), "no-store");
  EXPECT_EQ(get(s.port, std::string("/maps/map.json?map=") + kOpenMapID, cookie).status, 403)
      << "outside /api/admin the session is no help";

  // A restart logs everybody out.
  ASSERT_EQ(get(s.port, "/api/admin/status", cookie).status, 200);
  s.process->Signal(SIGTERM);
  // The old process has to be gone before the next one starts, because both take their port from
  // the same file. The 0 also shows that SIGTERM ends the server in an orderly way.
  ASSERT_EQ(s.process->Wait(), 0);
  s.process = std::make_unique<ServerProcess>(std::vector<std::string>{"-config", s.dir / "config.yaml"}, s.dir.str());
  ASSERT_TRUE(s.process->WaitForPort(s.port)) << s.process->Stderr();
  // The old cookie is still within its 12 hours and the password is the same, so only the restart
  // can have ended the session. Each kind of route says so in its own form: 401, authenticated
  // false, and 403.
  EXPECT_EQ(get(s.port, "/api/admin/status", cookie).status, 401);
  EXPECT_EQ(get(s.port, "/api/admin/session", cookie).body, "{\"authenticated\":false,\"enabled\":true}\n");
  EXPECT_EQ(get(s.port, mapTarget, cookie).status, 403);
}

TEST(AdminApiTest, FailedLoginsAreLimitedPerAddress) {
  // Every connection of this test comes from the loopback address. Trusting the proxy header is
  // what lets the attempts below count as coming from different clients.
  RoomServer s(adminConfig("  trust_proxy_headers: true\n"));
  auto attempt = [&](const std::string& password, const std::string& from) {
    return post(s.port, "/api/admin/login", R"({"password":)" + jsonString(password) + "}", "",
                {{"X-Forwarded-For", from}});
  };
  // Five wrong passwords are each answered normally; the sixth attempt is blocked without regard
  // to its password, which is the right one.
  for (int i = 0; i < 5; ++i) {
    HttpReply r = attempt("guess-" + std::to_string(i), "192.0.2.10");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(errorOf(r), "管理者パスワードが違います");
  }
  HttpReply blocked = attempt(kAdmin, "192.0.2.10");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(errorOf(blocked), "試行回数が上限に達しました。60秒後に再試行してください");
  EXPECT_FALSE(blocked.HasHeader("Set-Cookie"));
  EXPECT_EQ(attempt(kAdmin, "192.0.2.11").status, 200) << "another address";
  EXPECT_EQ(attempt(kAdmin, "192.0.2.10").status, 429);
  // The proxy appends the address it saw; what the client wrote before it is no new key.
  EXPECT_EQ(attempt(kAdmin, "192.0.2.77, 192.0.2.10").status, 429);
}

TEST(AdminApiTest, AnswersAreNeverCachedAndCarryTheirHeaders) {
  RoomServer s(adminConfig());
  const std::string cookie = login(s.port);
  struct Case {
    std::string method, target, body;
    bool withCookie;
    int status;
  };
  // A mix of successes and refusals at the guard, the body and the lookup, because an error must
  // carry the same headers as a success. Logging out without a session is not an error.
  const std::vector<Case> json = {
      {"GET", "/api/admin/session", "", false, 200},
      {"GET", "/api/admin/status", "", true, 200},
      {"GET", "/api/admin/status", "", false, 401},
      {"POST", "/api/admin/users/kick", "{}", true, 400},
      {"POST", "/api/admin/users/mute", R"({"id":"u-000000000000"})", true, 404},
      {"POST", "/api/admin/turn-test", "", true, 200},
      {"POST", "/api/admin/login", "{", false, 400},
      {"POST", "/api/admin/logout", "", false, 200},
  };
  for (const auto& c : json) {
    // The administration header goes with every request, the reads included, so no case fails for
    // want of it.
    HeaderList h{{"X-Velmora-Admin", "1"}};
    if (c.withCookie) h.emplace_back("Cookie", cookie);
    HttpReply r = call(s.port, c.method, c.target, c.body, h);
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_TRUE(r.body.ends_with("\n"));
    EXPECT_NO_THROW(boost::json::parse(r.body));
  }
  // What no administration route serves is answered by the router, as plain text.
  struct Plain {
    std::string method, target;
    int status;
    std::string body;
  };
  // 404 means that no route has the path, and a trailing slash already makes it another path. 405
  // means that the path is served, but not for this method. The session and the header are both
  // valid, so neither guard can be the reason.
  for (const Plain& p : {Plain{"GET", "/api/admin/nothing", 404, "404 page not found\n"},
                         Plain{"GET", "/api/admin/status/", 404, "404 page not found\n"},
                         Plain{"GET", "/api/admin/settings/login-screen", 404, "404 page not found\n"},
                         Plain{"POST", "/api/admin/maps", 405, "method not allowed\n"},
                         Plain{"DELETE", "/api/admin/status", 405, "method not allowed\n"}}) {
    HttpReply r = call(s.port, p.method, p.target, "", {{"X-Velmora-Admin", "1"}, {"Cookie", cookie}});
    EXPECT_EQ(r.status, p.status) << p.method << " " << p.target;
    EXPECT_EQ(r.body, p.body) << p.method << " " << p.target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

// Bodies that are refused, and bodies at their limits, through the real server.
TEST(AdminApiTest, BadBodiesGetTheirStatusAndMessage) {
  RoomServer s(adminConfig());
  const std::string cookie = login(s.port);
  const std::string bad = "リクエスト形式が不正です";
  const std::string room = "共通パスワードは8〜128文字で入力してください（前後の空白を除く）";
  const std::string capacity = "参加定員と各発話上限は1〜32767人で指定してください";
  // 300 KiB is more than the server reads of a body. In the "too large" case the text is still
  // open where reading ends, so the JSON is broken and gets 400. In the padding case the object is
  // complete before that point and only spaces follow, so it is accepted.
  const std::string huge(300 * 1024, 'a');
  struct Case {
    std::string note, path, body;
    int status;
    std::string error;  // empty: success
  };
  // The cases share one server and run in order. "TEXT" and "text" are the same key and the later
  // one wins, so the blank value is replaced by "hi". The raw NUL needs the explicit length of 14,
  // or the string would end after the a. In the invalid UTF-8, C3 asks for a continuation byte and
  // 28 is none. Padding does not count: 7 characters with 3 spaces on each side stay 7.
  const std::vector<Case> cases = {
      {"not JSON", "/api/admin/announce", "hello", 400, bad},
      {"empty", "/api/admin/announce", "", 400, bad},
      {"too large", "/api/admin/announce", R"({"text":")" + huge + "\"}", 400, bad},
      {"ends in time, then padding", "/api/admin/announce", R"({"text":"hi"})" + std::string(300 * 1024, ' '), 200, ""},
      {"wrong type", "/api/admin/announce", R"({"text":["hi"]})", 400, bad},
      {"unknown and repeated keys", "/api/admin/announce", R"({"zzz":1,"TEXT":"   ","text":"hi"})", 200, ""},
      {"raw NUL", "/api/admin/announce", std::string("{\"text\":\"a\0b\"}", 14), 400, bad},
      {"invalid UTF-8", "/api/admin/announce", "{\"text\":\"\xc3\x28\"}", 400, bad},
      {"capacity as text", "/api/admin/settings/capacity",
       R"({"max_participants":"5","speaker_limit":1,"podium_limit":1})", 400, capacity},
      {"room password of 129", "/api/admin/settings/room-password",
       R"({"room_password":")" + std::string(129, 'r') + "\"}", 400, room},
      {"room password of 7 padded", "/api/admin/settings/room-password", R"({"room_password":"   1234567   "})", 400,
       room},
      {"room password with escaped NUL", "/api/admin/settings/room-password", R"({"room_password":"pass\u0000word"})",
       200, ""},
      {"room password of 128", "/api/admin/settings/room-password",
       R"({"room_password":")" + std::string(128, 'r') + "\"}", 200, ""},
      {"admin password of 129", "/api/admin/settings/admin-password",
       R"({"current_password":"admin-pass-0001","new_password":")" + std::string(129, 'n') + "\"}", 400,
       "新しい管理者パスワードは8〜128文字で指定してください"},
      {"kick someone who never was", "/api/admin/users/kick", R"({"id":"u-0123456789ab"})", 404,
       "対象の参加者が見つかりません"},
      {"kick with a number", "/api/admin/users/kick", R"({"id":12})", 400, "対象の ID を指定してください"},
  };
  for (const auto& c : cases) {
    HttpReply r = post(s.port, c.path, c.body, cookie);
    SCOPED_TRACE(c.note);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    // A success is checked by its status alone.
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error);
    }
  }
  // The password with a NUL inside was stored and reads back; the last valid one stands.
  auto saved = config::Load(s.dir / "config.yaml");
  ASSERT_TRUE(saved) << saved.error().message;
  // Two room passwords were accepted, the one with the NUL and then the 128 characters, so the
  // file must hold the second. A new accepted case placed after them would change what is expected
  // here.
  EXPECT_EQ(saved->Server.RoomPassword, std::string(128, 'r'));
  EXPECT_EQ(saved->Server.AdminPassword, kAdmin);
}

TEST(AdminApiTest, RoomLeversOnRealParticipants) {
  RoomServer s(adminConfig(), layOpenMap);
  const std::string cookie = login(s.port);
  Joined a = joinMap(s, "あおい", kOpenMapID);
  Joined b = joinMap(s, "ベン", kOpenMapID);
  // Waits until the first participant has heard of the second, so the room is known to hold both
  // before the status is read.
  readThrough(*a.ws, isType("join", b.id));

  auto status = [&] { return boost::json::parse(get(s.port, "/api/admin/status?map=" + std::string(kOpenMapID), cookie).body).as_object(); };
  auto st = status();
  EXPECT_EQ(st.at("user_count"), 2);
  EXPECT_EQ(st.at("map_id"), kOpenMapID);
  // A set, because the order of the users in the status is not part of the test.
  std::set<std::string> ids;
  for (const auto& u : st.at("users").as_array()) {
    ids.insert(str(u.at("id")));
    EXPECT_EQ(u.at("map_id"), kOpenMapID);
    EXPECT_EQ(u.at("ip"), "127.0.0.1");
    // The key is left out while a microphone is not locked; it is not sent as false. The check
    // after the lock relies on the same rule.
    EXPECT_FALSE(u.as_object().contains("mute_locked"));
  }
  EXPECT_EQ(ids, (std::set<std::string>{a.id, b.id}));

  // Lock one microphone: it hears why, the other sees the mute.
  HttpReply muted = post(s.port, "/api/admin/users/mute", R"({"id":)" + jsonString(a.id) + "}", cookie);
  ASSERT_EQ(muted.status, 200) << muted.body;
  EXPECT_EQ(muted.body, "{\"ok\":true}\n");
  // readThrough reads on until a message fits, so other traffic in between does no harm, and the
  // match is the last element.
  auto toA = readThrough(*a.ws, isType("force_mute"));
  EXPECT_EQ(parseObject(toA.back().data).at("locked"), true);
  // The other participant gets no force_mute for this; the mute reaches it as a move message with
  // the id of the muted one.
  readThrough(*b.ws, isType("move", a.id));
  // Kept in a variable, because a loop over part of the temporary returned by status() would read
  // an object already destroyed.
  const auto locked = status();
  for (const auto& u : locked.at("users").as_array())
    EXPECT_EQ(u.as_object().contains("mute_locked"), str(u.at("id")) == a.id);

  // Everyone: only the one not yet locked counts; a second time nobody.
  EXPECT_EQ(post(s.port, "/api/admin/users/mute", R"({"all":true,"release":true})", cookie).body,
            "{\"muted_count\":1,\"ok\":true}\n");
  EXPECT_EQ(post(s.port, "/api/admin/users/mute", R"({"all":true})", cookie).body, "{\"muted_count\":0,\"ok\":true}\n");
  EXPECT_EQ(post(s.port, "/api/admin/users/mute", R"({"id":)" + jsonString(b.id) + R"(,"release":true})", cookie).status, 200);
  // The socket may still hold the force_mute from the lock of everyone, with locked true. The
  // condition skips it and waits for the one that the release sends.
  auto toB = readThrough(*b.ws, [](const WsMessage& m) {
    return isType("force_mute")(m) && parseObject(m.data).at("locked") == false;
  });

  // An announcement reaches both.
  ASSERT_EQ(post(s.port, "/api/admin/announce", R"({"text":"<b>休憩</b>"})", cookie).status, 200);
  for (Joined* j : {&a, &b}) {
    // An announcement arrives as an ordinary chat message, with its markup escaped in the JSON
    // text. The raw data is searched, because parsing would turn the escapes back into < and >.
    auto chat = readThrough(*j->ws, isType("chat"));
    EXPECT_NE(chat.back().data.find("\\u003cb\\u003e休憩"), std::string::npos) << chat.back().data;
  }

  // Kick: the kicked browser is told, the other sees the leave, and the id is gone.
  ASSERT_EQ(post(s.port, "/api/admin/users/kick", R"({"id":)" + jsonString(a.id) + "}", cookie).status, 200);
  // The reason comes as an error message with the code "kicked" on the participant's own socket,
  // while the others see a plain leave.
  auto last = readThrough(*a.ws, isType("error"));
  EXPECT_EQ(parseObject(last.back().data).at("code"), "kicked");
  readThrough(*b.ws, isType("leave", a.id));
  for (const char* path : {"/api/admin/users/kick", "/api/admin/users/mute"}) {
    HttpReply again = post(s.port, path, R"({"id":)" + jsonString(a.id) + "}", cookie);
    EXPECT_EQ(again.status, 404) << path;
    EXPECT_EQ(errorOf(again), "対象の参加者が見つかりません");
  }

  // A participant who just left: once the room has let it go, its id is unknown.
  b.ws->Close();
  // The server notices the closed socket in its own time, so the count is polled every 20 ms for
  // at most 5 seconds. The check after the loop tells a timeout from success; without it the two
  // 404s below could fail merely for being early.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (status().at("user_count") != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(status().at("user_count"), 0);
  EXPECT_EQ(post(s.port, "/api/admin/users/kick", R"({"id":)" + jsonString(b.id) + "}", cookie).status, 404);
  EXPECT_EQ(post(s.port, "/api/admin/users/mute", R"({"id":)" + jsonString(b.id) + "}", cookie).status, 404);
}

TEST(AdminApiTest, SettingsReachTheFileAndTheRoom) {
  // These settings are not touched by any request below. They are there so that a rewrite which
  // drops or reshapes a list, a flag or a number makes the comparison of the whole configuration
  // fail.
  RoomConfig c = adminConfig("  log_retention_days: 9\n  moderation_log: true\n"
                              "  trusted_proxies: [\"::1\", 10.0.0.0/8]\n  client_ip_header: CF-Connecting-IP\n");
  c.map = "  hidden_rooms: [\"05-hall\"]\n";
  RoomServer s(c, layOpenMap);
  const std::string cookie = login(s.port);
  auto before = config::Load(s.dir / "config.yaml");
  ASSERT_TRUE(before);
  // Makes sure the list was really read from the file. If it came out empty both times, the
  // comparison at the end would pass without proving anything.
  ASSERT_EQ(before->Server.TrustedProxies, (std::vector<std::string>{"::1", "10.0.0.0/8"}));
  Joined a = joinMap(s, "あおい", kOpenMapID);

  // The same room password again: nobody leaves.
  ASSERT_EQ(post(s.port, "/api/admin/settings/room-password", R"({"room_password":)" + jsonString(kPassword) + "}", cookie).status, 200);
  // A new one: the shared-password participant is sent away, and the new one works.
  ASSERT_EQ(post(s.port, "/api/admin/settings/room-password", R"({"room_password":"  next-password  "})", cookie).status, 200);
  // Had the unchanged password sent the participant away as well, this could not tell the two
  // apart; it proves only that the kick has come by now.
  auto last = readThrough(*a.ws, isType("error"));
  EXPECT_EQ(parseObject(last.back().data).at("code"), "kicked");
  EXPECT_TRUE(admitted(s.port, "next-password"));
  EXPECT_FALSE(admitted(s.port, kPassword));

  ASSERT_EQ(post(s.port, "/api/admin/settings/capacity", R"({"max_participants":77,"speaker_limit":3,"podium_limit":2})", cookie).status, 200);
  auto after = config::Load(s.dir / "config.yaml");
  ASSERT_TRUE(after) << after.error().message;
  // Starts from the configuration loaded before the changes and alters just the four values that
  // were sent. The room password is expected without the spaces it was sent with.
  config::Config want = *before;
  want.Server.RoomPassword = "next-password";
  want.Server.MaxParticipants = 77;
  want.Server.SpeakerLimit = 3;
  want.Server.PodiumLimit = 2;
  EXPECT_EQ(*after, want) << "every other setting of the file is kept";
  // The mask drops the special bits; of the rest only read and write for the owner may be set, as
  // the file holds passwords.
  EXPECT_EQ(fs::status(s.dir / "config.yaml").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(boost::json::parse(get(s.port, "/api/admin/status", cookie).body).at("max_participants"), 77);

  // The admin password: the old session ends, the new cookie works, the file has it.
  HttpReply changed = post(s.port, "/api/admin/settings/admin-password",
                           R"({"current_password":"admin-pass-0001","new_password":"パスワード変更後の値"})", cookie);
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The answer itself brings the cookie of a new session, so whoever made the change stays logged
  // in while the old cookie gets 401.
  const std::string fresh = cookiePair(changed.Header("Set-Cookie"));
  EXPECT_EQ(get(s.port, "/api/admin/status", cookie).status, 401);
  EXPECT_EQ(get(s.port, "/api/admin/status", fresh).status, 200);
  EXPECT_EQ(config::Load(s.dir / "config.yaml")->Server.AdminPassword, "パスワード変更後の値");
  EXPECT_EQ(s.log().find("パスワード変更後の値"), std::string::npos) << "no password in the process log";
  EXPECT_EQ(s.log().find("next-password"), std::string::npos);
}

// A configuration file in a directory of its own, which the test can take away.
struct OwnDirServer {
  TempDir dir;
  // Chosen once and written into the file, so a restarted server comes back on the same port and
  // the tests can go on using it.
  int port = FreePort();
  std::unique_ptr<ServerProcess> process;
  std::string configPath() const { return dir / "etc/config.yaml"; }
  OwnDirServer() {
    // The file lies in etc, apart from the maps and from the directory the server runs in. That
    // way etc can be renamed without disturbing the rest.
    dir.Write("etc/config.yaml", "server:\n  addr: 127.0.0.1:" + std::to_string(port) + "\n  room_password: " + kPassword +
                                     "\n  admin_password: " + kAdmin + "\n  log_dir: \"\"\nmap:\n  dir: " + dir.str() + "/maps\n");
    start();
  }
  // Also used to start again after a kill. The new process is created before the old object is
  // released, and both want the same port, so the old server must have exited before this is
  // called.
  void start() {
    process = std::make_unique<ServerProcess>(std::vector<std::string>{"-config", configPath()}, dir.str());
    if (!process->WaitForPort(port)) throw std::runtime_error("server did not start: " + process->Stderr());
  }
  // Waits for the end of the server before the members are destroyed, so the directory is not
  // removed under a running process.
  ~OwnDirServer() {
    process->Signal(SIGTERM);
    process->Wait();
  }
};

TEST(AdminApiTest, ASettingThatCannotBeWrittenIsReportedAndNotApplied) {
  OwnDirServer s;
  const std::string cookie = login(s.port);
  const std::string before = ReadAll(s.configPath());
  // Renaming the directory makes every write to the path fail. Taking away write permission would
  // not do so for a test that runs as root.
  fs::rename(s.dir / "etc", s.dir / "etc-away");

  HttpReply cap = post(s.port, "/api/admin/settings/capacity", R"({"max_participants":5,"speaker_limit":5,"podium_limit":5})", cookie);
  EXPECT_EQ(cap.status, 500);
  // The cause comes with it, as with the passwords.
  EXPECT_TRUE(errorOf(cap).starts_with("参加定員を保存できませんでした: ")) << errorOf(cap);
  // The system's own reason is part of the message, so an administrator can see why the save
  // failed.
  EXPECT_NE(errorOf(cap).find("no such file or directory"), std::string::npos) << errorOf(cap);
  HttpReply pw = post(s.port, "/api/admin/settings/room-password", R"({"room_password":"another-password"})", cookie);
  EXPECT_EQ(pw.status, 500);
  EXPECT_TRUE(errorOf(pw).starts_with("設定ファイルの保存に失敗しました: ")) << errorOf(pw);
  // The message may name the cause but must not repeat the password that was sent.
  EXPECT_EQ(errorOf(pw).find("another-password"), std::string::npos);
  // The current password is right, so the 500 can come only from the failed save.
  HttpReply admin = post(s.port, "/api/admin/settings/admin-password",
                         R"({"current_password":"admin-pass-0001","new_password":"another-password"})", cookie);
  EXPECT_EQ(admin.status, 500);

  // The same cookie still works, so the failed change of the admin password has not ended the
  // session. 256 and 4 are the limits from before the attempt with 5.
  auto st = boost::json::parse(get(s.port, "/api/admin/status", cookie).body).as_object();
  EXPECT_EQ(st.at("max_participants"), 256);
  EXPECT_EQ(st.at("speaker_limit"), 4);
  EXPECT_TRUE(admitted(s.port, kPassword)) << "the old room password still admits";
  EXPECT_FALSE(admitted(s.port, "another-password"));
  EXPECT_EQ(login(s.port).empty(), false) << "the old admin password still logs in";
  // Compared byte for byte: the file in the renamed directory was not touched either.
  EXPECT_EQ(ReadAll(s.dir / "etc-away/config.yaml"), before);

  fs::rename(s.dir / "etc-away", s.dir / "etc");
  // The same request succeeds once the directory is back, without a restart, so an earlier failure
  // does not block later saves.
  EXPECT_EQ(post(s.port, "/api/admin/settings/capacity", R"({"max_participants":5,"speaker_limit":5,"podium_limit":5})", cookie).status, 200);
  EXPECT_EQ(config::Load(s.configPath())->Server.MaxParticipants, 5);
}

TEST(AdminApiTest, KilledWhileRewritingTheFile) {
  OwnDirServer s;
  // The fixed seed gives the same row of waits on each run with the same library, while the five
  // rounds still hit the writer at different moments.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> waitMs(20, 300);
  for (int round = 0; round < 5; ++round) {
    // A new login for each round, because the restart at the end of the previous one has ended all
    // sessions.
    const std::string cookie = login(s.port);
    std::atomic<bool> stop{false};
    // Sends changes one after another so that the kill is likely to fall into a rewrite. The
    // status is not checked; the loop ends when the connection fails or when stop is set. The
    // thread uses stop and cookie by reference, so it has to be finished before the round ends.
    auto writer = std::async(std::launch::async, [&] {
      for (int i = 0; !stop; ++i) {
        // Switching between 222 and 111 gives each request a new value to save, and both differ
        // from the initial 256.
        const int n = i % 2 ? 111 : 222;
        try {
          post(s.port, "/api/admin/settings/capacity",
               "{\"max_participants\":" + std::to_string(n) + ",\"speaker_limit\":1,\"podium_limit\":1}", cookie);
        } catch (...) {
          return;  // the server is gone
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs(rng)));
    s.process->Signal(SIGKILL);
    // SIGKILL is 9, so this is 137, the way a shell reports a process ended by a signal. The wait
    // also makes sure that nothing writes to the file any more when it is loaded below.
    EXPECT_EQ(s.process->Wait(), 128 + SIGKILL);
    stop = true;
    writer.get();
    auto loaded = config::Load(s.configPath());
    // A file that was cut short or half replaced would fail here; the round number tells which
    // wait led to it.
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message;
    const int n = loaded->Server.MaxParticipants;
    // Either the old or the new state is right, depending on when the kill came. 256 can remain
    // only as long as no change has been saved yet.
    EXPECT_TRUE(n == 256 || n == 111 || n == 222) << n;
    EXPECT_EQ(loaded->Server.AdminPassword, kAdmin);
    // The restart shows that the server accepts the file it left behind. It is done after the last
    // round too, so the destructor has a running process to stop.
    s.start();
  }
}

}  // namespace
}  // namespace velmora::testing
