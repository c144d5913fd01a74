// The guards of every route, the login with its failure limit, sessions and their cookie.
#include <gtest/gtest.h>

#include "admin_env.h"

namespace velmora::admin {
namespace {

using namespace std::chrono_literals;

// One row of the table that the guard tests loop over. csrf marks a route that wants the
// X-Velmora-Admin header and auth one that wants a live session; the tests also use csrf to choose
// between a POST and a GET. A route missing from the table is silently skipped by those loops, so
// a new route needs its row here, with both flags set to match its guards.
struct Route {
  const char* method;
  const char* path;
  bool csrf;
  bool auth;
};

// The routes this handler registers today, with their guards.
const std::vector<Route> kRoutes = {
    {"GET", "/api/admin/session", false, false},
    {"POST", "/api/admin/login", true, false},
    {"POST", "/api/admin/logout", true, false},
    {"GET", "/api/admin/status", false, true},
    {"POST", "/api/admin/turn-test", true, true},
    {"POST", "/api/admin/users/mute", true, true},
    {"POST", "/api/admin/users/kick", true, true},
    {"POST", "/api/admin/announce", true, true},
    {"POST", "/api/admin/settings/capacity", true, true},
    {"POST", "/api/admin/settings/auth-mode", true, true},
    {"POST", "/api/admin/settings/room-password", true, true},
    {"POST", "/api/admin/settings/admin-password", true, true},
};

// Runs with the admin pages enabled and disabled, because the header check has to win over both
// later answers: the 403 for disabled pages, which has another message, and the 401 for a missing
// session. Comparing the message as well as the status is what tells the two 403s apart.
TEST(AdminGuardsTest, RequestHeaderComesFirstAndMustBeExactlyOne) {
  for (bool enabled : {false, true}) {
    Env env({.adminPassword = enabled ? kAdminPassword : ""});
    const std::string cookie = enabled ? env.login() : "";
    const std::vector<std::vector<std::pair<std::string, std::string>>> refused = {
        {},
        {{"X-Velmora-Admin", "true"}},
        {{"X-Velmora-Admin", " 1"}},
        {{"X-Velmora-Admin", "1 "}},
        {{"X-Velmora-Admin", ""}},
        {{"X-Velmora-Admin", "01"}},
        {{"X-Velmora-Admin", "0"}, {"X-Velmora-Admin", "1"}},  // the first value counts
        {{"X-Velmora-Admin-X", "1"}},
    };
    for (const Route& r : kRoutes) {
      if (!r.csrf) continue;
      // Each header list is taken by value since the cookie is appended to it. With a live session
      // and the right password in the request, only the header is left as a reason to refuse.
      for (auto headers : refused) {
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        Reply reply = env.call(r.method, r.path, R"({"password":"admin-secret-42"})", headers);
        SCOPED_TRACE(std::string(r.path) + (enabled ? " enabled" : " disabled") + " headers " + std::to_string(headers.size()));
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.error(), "不正なリクエストヘッダーです");
      }
    }
    // The header name matches in any letter case.
    Reply lower = env.call("POST", "/api/admin/logout", "", {{"x-velmora-admin", "1"}});
    // Logout suits this check in both passes: it needs no session and works while the admin pages
    // are disabled, so the header alone decides between 200 and 403.
    EXPECT_EQ(lower.status, 200) << lower.body;
  }
}

TEST(AdminGuardsTest, DisabledWithoutAnAdminPassword) {
  Env env({.adminPassword = ""});
  for (const Route& r : kRoutes) {
    if (!r.auth) continue;
    // No cookie is passed, yet the answer is 403 and not 401: the check for disabled pages runs
    // before the session check.
    Reply reply = r.csrf ? env.post(r.path, "{}") : env.get(r.path);
    EXPECT_EQ(reply.status, 403) << r.path;
    EXPECT_EQ(reply.error(), "管理画面は無効化されています") << r.path;
  }
  // Login reports the disabled state with a message of its own, different from the one the guarded
  // routes share.
  Reply login = env.post("/api/admin/login", R"({"password":""})");
  EXPECT_EQ(login.status, 403);
  EXPECT_EQ(login.error(), "server.admin_password が未設定のため管理画面は無効です");
  // The session route has neither guard, so it answers 200 even when disabled and puts the state
  // in the body.
  Reply session = env.get("/api/admin/session");
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.body, "{\"authenticated\":false,\"enabled\":false}\n");
}

TEST(AdminGuardsTest, EveryGuardedRouteNeedsALiveSession) {
  Env env;
  // The third value has the length and alphabet of a real token but was never issued, so the
  // format alone must not let a request in.
  const std::vector<std::string> cookies = {"", "velmora_admin_session=", "velmora_admin_session=" + std::string(64, 'a'),
                                            "other=1"};
  for (const Route& r : kRoutes) {
    if (!r.auth) continue;
    for (const auto& cookie : cookies) {
      Reply reply = r.csrf ? env.post(r.path, "{}", cookie) : env.get(r.path, cookie);
      EXPECT_EQ(reply.status, 401) << r.path << " [" << cookie << "]";
      EXPECT_EQ(reply.error(), "管理者ログインが必要です") << r.path;
    }
  }
  const std::string cookie = env.login();
  EXPECT_EQ(env.get("/api/admin/status", cookie).status, 200);
  // The first cookie of that name decides.
  EXPECT_EQ(env.get("/api/admin/status", "velmora_admin_session=nope; " + cookie).status, 401);
  EXPECT_EQ(env.get("/api/admin/status", cookie + "; velmora_admin_session=nope").status, 200);
  EXPECT_EQ(env.get("/api/admin/session", cookie).body, "{\"authenticated\":true,\"enabled\":true}\n");
  // The answer describes the caller and not the handler: a session is live at this point, but this
  // request does not present it.
  EXPECT_EQ(env.get("/api/admin/session").body, "{\"authenticated\":false,\"enabled\":true}\n");
}

// The limit is five failures per address within 60 seconds. Four wrong passwords in the loop and a
// fifth after it still get 401; from the sixth try on the answer is 429. The clock then moves to
// 59 s, still blocked, and to 61 s, where the right password works. The try refused at 59 s
// therefore does not restart the wait.
TEST(AdminLoginTest, FailuresAreLimitedPerAddress) {
  Env env;
  const std::string other = "203.0.113.9:1000";
  auto attempt = [&](const std::string& body, const std::string& remote = kRemote) {
    return env.call("POST", "/api/admin/login", body, {{"X-Velmora-Admin", "1"}}, remote);
  };
  // Undecodable bodies are no attempts.
  for (int i = 0; i < 6; ++i) {
    // Six tries are one more than the limit, so if these counted as failures the last would get
    // 429 instead of 400.
    Reply bad = attempt("{\"password\":");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.error(), "リクエスト形式が不正です");
  }
  // null and {} are an empty password: wrong, and counted.
  for (const char* body : {"null", "{}", R"({"password":"wrong"})", R"({"password":"ADMIN-SECRET-42"})"}) {
    Reply r = attempt(body);
    EXPECT_EQ(r.status, 401) << body;
    EXPECT_EQ(r.error(), "管理者パスワードが違います");
  }
  Reply fifth = attempt(R"({"password":"admin-secret-4"})");
  EXPECT_EQ(fifth.status, 401);
  // Blocked: the right password is refused and the body is not even read.
  for (const char* body : {R"({"password":"admin-secret-42"})", "not json"}) {
    Reply blocked = attempt(body);
    EXPECT_EQ(blocked.status, 429) << body;
    EXPECT_EQ(blocked.error(), "試行回数が上限に達しました。60秒後に再試行してください");
    EXPECT_TRUE(blocked.sessionCookie().empty());
  }
  // Another address is unaffected, and a success does not clear its count.
  EXPECT_EQ(attempt(R"({"password":"admin-secret-42"})", other).status, 200);
  env.clock += 59s;
  EXPECT_EQ(attempt(R"({"password":"admin-secret-42"})").status, 429);
  env.clock += 2s;
  Reply after = attempt(R"({"password":"admin-secret-42"})");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_FALSE(after.sessionCookie().empty());
}

// Five wrong logins each name a different forwarded address, then a sixth address sends the right
// password. If the headers count, each address has one failure at most and the login gives 200. If
// they do not, all five failures fall on kRemote and the login gives 429.
TEST(AdminLoginTest, AddressesComeFromProxyHeadersOnlyWhenTrusted) {
  struct Case {
    std::string name;
    bool trust;
    std::vector<std::string> proxies;  // the connection comes from kRemote
    // Expected status of the login that follows the five failures.
    int next;
  };
  // The first case lists the same proxy range as the second, which shows that the range has no
  // effect while the switch is off.
  const std::vector<Case> cases = {
      {"switch off", false, {"198.51.100.0/24"}, 429},
      {"peer is a trusted proxy", true, {"198.51.100.0/24"}, 200},
      {"peer is no trusted proxy", true, {"127.0.0.0/8", "::1"}, 429},
  };
  for (const auto& c : cases) {
    Env env({.tweak = [&c](config::Config& cfg) {
      cfg.Server.TrustProxyHeaders = c.trust;
      cfg.Server.TrustedProxies = c.proxies;
    }});
    for (int i = 0; i < 5; ++i) {
      env.call("POST", "/api/admin/login", R"({"password":"x"})",
               {{"X-Velmora-Admin", "1"}, {"X-Forwarded-For", "192.0.2." + std::to_string(i)}});
    }
    // Where the headers do not count, all five came from the connection's address, which
    // is now blocked.
    Reply next = env.call("POST", "/api/admin/login", R"({"password":"admin-secret-42"})",
                          {{"X-Velmora-Admin", "1"}, {"X-Forwarded-For", "192.0.2.99"}});
    EXPECT_EQ(next.status, c.next) << c.name;
  }
}

// Secure is expected when the connection itself uses TLS or when X-Forwarded-Proto is exactly
// https in any letter case. A padded value or a list does not match, even if https comes first in
// it.
TEST(AdminSessionTest, CookieAttributes) {
  Env env;
  struct Case {
    std::string note;
    HeaderList headers;
    bool tls;
    bool secure;
  };
  const std::vector<Case> cases = {
      {"plain", {}, false, false},
      {"tls", {}, true, true},
      {"proxy https", {{"X-Forwarded-Proto", "https"}}, false, true},
      {"proxy HTTPS", {{"X-Forwarded-Proto", "HtTpS"}}, false, true},
      {"proxy http", {{"X-Forwarded-Proto", "http"}}, false, false},
      {"proxy padded", {{"X-Forwarded-Proto", " https"}}, false, false},
      {"proxy list", {{"X-Forwarded-Proto", "https, http"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    HeaderList h = c.headers;
    h.emplace_back("X-Velmora-Admin", "1");
    Reply in = env.call("POST", "/api/admin/login", R"({"password":"admin-secret-42"})", h, kRemote, c.tls);
    ASSERT_EQ(in.status, 200);
    EXPECT_EQ(in.body, "{\"ok\":true}\n");
    auto cookies = in.headers.Values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    // sessionCookie() gives name=token, so the cut skips the name and one more character for the
    // equals sign.
    const std::string token = in.sessionCookie().substr(std::string(kSessionCookie).size() + 1);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    // The whole string is compared, so the order of the attributes matters too. Max-Age is 12 *
    // 3600 = 43200 seconds, the same twelve hours for which the handler keeps a session.
    EXPECT_EQ(cookies[0], "velmora_admin_session=" + token + "; Path=/api/admin; Max-Age=43200; HttpOnly" +
                              (c.secure ? "; Secure" : "") + "; SameSite=Strict");

    HeaderList out = c.headers;
    out.emplace_back("X-Velmora-Admin", "1");
    out.emplace_back("Cookie", in.sessionCookie());
    Reply gone = env.call("POST", "/api/admin/logout", "", out, kRemote, c.tls);
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body, "{\"ok\":true}\n");
    // A browser replaces a cookie only if name and path match, so the deleting cookie must repeat
    // the Path used at login; Max-Age=0 then makes it expire at once.
    EXPECT_EQ(gone.headers.Get("Set-Cookie"), std::string("velmora_admin_session=; Path=/api/admin; Max-Age=0; HttpOnly") +
                                                   (c.secure ? "; Secure" : "") + "; SameSite=Strict");
    // The old cookie is sent again on purpose: the session must end in the handler, not just in
    // the browser.
    EXPECT_EQ(env.get("/api/admin/status", in.sessionCookie()).status, 401) << "logout ends the session";
  }
}

// Timeline: the first login is at 0 h and the second at 6 h. At 12 h the first still works, and
// one second later it is refused while the second is about 6 h old. Seven hours on, the second is
// 13 h old, so the next login sweeps it and only the new session is counted.
TEST(AdminSessionTest, SessionsLastTwelveHoursFromLogin) {
  Env env;
  const std::string first = env.login();
  env.clock += 6h;
  const std::string second = env.login();
  EXPECT_EQ(env.handler->SessionCount(), 2u);
  env.clock += 6h;  // first: exactly 12 h old, still live; use does not extend it
  EXPECT_EQ(env.get("/api/admin/status", first).status, 200);
  env.clock += 1s;
  Reply late = env.get("/api/admin/status", first);
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(late.error(), "管理者ログインが必要です");
  EXPECT_EQ(env.handler->SessionCount(), 1u) << "an expired session is removed when presented";
  EXPECT_EQ(env.get("/api/admin/status", second).status, 200);
  // Expired sessions that nobody presents are swept when the next one is issued.
  env.clock += 7h;
  env.login();
  EXPECT_EQ(env.handler->SessionCount(), 1u);
}

// Logout needs the request header but no session: it succeeds and sends the deleting cookie
// whatever the request presents, and removes only a session that the cookie names.
TEST(AdminSessionTest, LogoutWithoutOrWithAnUnknownCookie) {
  Env env;
  const std::string live = env.login();
  for (const std::string cookie : {"", "velmora_admin_session=", "velmora_admin_session=unknown"}) {
    Reply r = env.post("/api/admin/logout", "this body is not read", cookie);
    EXPECT_EQ(r.status, 200) << cookie;
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    EXPECT_EQ(r.headers.Get("Set-Cookie"), "velmora_admin_session=; Path=/api/admin; Max-Age=0; HttpOnly; SameSite=Strict");
  }
  EXPECT_EQ(env.get("/api/admin/status", live).status, 200) << "other sessions stay";
}

// The password is right, so the 500 comes from making the token. A failed login must leave nothing
// behind, neither a cookie nor a stored session.
TEST(AdminSessionTest, RandomSourceFailureIssuesNoSession) {
  Env env;
  env.randomFails = true;
  Reply r = env.post("/api/admin/login", R"({"password":"admin-secret-42"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error(), "セッション発行に失敗しました");
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));
  EXPECT_EQ(env.handler->SessionCount(), 0u);
}

// IsAdmin looks only at the session cookie. The check for disabled pages belongs to the routes, so
// a caller that needs it must make it separately.
TEST(AdminSessionTest, IsAdminIgnoresWhetherThePasswordIsStillSet) {
  Env env;
  const std::string cookie = env.login();
  http::Request req;
  req.headers.Add("Cookie", cookie);
  EXPECT_TRUE(env.handler->IsAdmin(req));
  env.cfg.Server.AdminPassword.clear();  // nothing else runs meanwhile
  EXPECT_TRUE(env.handler->IsAdmin(req));
  http::Request none;
  EXPECT_FALSE(env.handler->IsAdmin(none));
}

// These requests carry a live session, so the 404 cannot come from a guard. Routes match the whole
// path: a trailing slash or an extra segment is a different path.
TEST(AdminRoutesTest, UnregisteredPathsAndMethodsAreLeftToTheRouter) {
  Env env;
  const std::string cookie = env.login();
  // Paths of screens that are not part of this handler yet, and sub-paths of real ones.
  for (const char* path : {"/api/admin/settings/login-screen", "/api/admin/maps", "/api/admin/status/x",
                           "/api/admin/login/", "/login-art/a.png"}) {
    Reply r = env.post(path, "{}", cookie);
    EXPECT_EQ(r.status, 404) << path;
  }
  // The path exists but only for POST, so the router answers 405 and names the allowed method,
  // before the header guard could give its 403.
  Reply wrongMethod = env.call("GET", "/api/admin/login");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.headers.Get("Allow"), "POST");
}

}  // namespace
}  // namespace velmora::admin
