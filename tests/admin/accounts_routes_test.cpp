// The account routes in-process, on a real SQLite file: listing, creating and updating with
// map lists, issued passwords that work (and are shown only once), resets, deletion, the CSV
// import with its refusals, the export and its way back in, and the answers without a
// store or with a store that fails. Whether a connected participant is re-checked is
// the subject of the end-to-end tests in tests/app.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "accounts/csv_reader.h"
#include "accounts/import_jobs.h"
#include "accounts/store.h"
#include "admin_env.h"
#include "config/map_spec.h"

namespace velmora::admin {
namespace {

namespace json = boost::json;

// The three bytes of the UTF-8 byte order mark. An export begins with them, an import accepts
// them, and readCSV removes exactly three.
constexpr const char* kBOM = "\xEF\xBB\xBF";
constexpr const char* kBadRequest = "リクエスト形式が不正です";
constexpr const char* kNoStore = "SQLite ユーザーストアが未初期化です";
constexpr const char* kIDRule = "ユーザーIDは半角英数字・記号（._@-）1〜64文字で指定してください";
constexpr const char* kNameRule = "表示名は1〜20文字で指定してください";
constexpr const char* kUnknownID = "指定されたユーザーIDが見つかりません";

// Yields a quoted and escaped JSON string, so that CSV text with quotes and line breaks can be
// pasted into a request body built by hand.
std::string jsonText(const std::string& s) { return json::serialize(json::value(s)); }

// An environment with an account store (bcrypt at its lowest cost) and two loaded maps.
struct AccountsEnv {
  AccountsEnv() : store(openStore(db)), env({.store = store.get()}) {
    for (const char* id : {"01-round", "02-hall"}) {
      auto spec = config::ParseMapSpec(
          R"({"name":"M","background":"bg.png","width":800,"height":600,"spawn":{"x":10,"y":10},"zones":[]})");
      if (!spec) throw std::runtime_error(spec.error().message);
      // The routes accept only map ids the room knows, so both ids have to be loaded before a test
      // sends a map list. The two maps share one minimal spec, as only their ids matter here.
      env.room->UpdateRoom(id, &*spec);
    }
    // One login serves the whole test: post and get below send this cookie with each request.
    cookie = env.login();
  }

  static std::unique_ptr<accounts::Store> openStore(const velmora::testing::TempDir& dir) {
    auto s = accounts::Store::Open(dir / "users.db", {.hashWorkers = 2, .hashCost = 4});
    if (!s) throw std::runtime_error(s.error().message);
    return std::move(*s);
  }

  Reply post(const std::string& path, const std::string& body) { return env.post(path, body, cookie); }
  Reply get(const std::string& path) { return env.get(path, cookie); }
  // Throws instead of using an assertion, because it returns a value and is called inside other
  // expressions. A failed listing then ends the test with the server's answer in the message.
  json::array accounts() {
    Reply r = get("/api/admin/accounts");
    if (r.status != 200) throw std::runtime_error("list: " + r.body);
    return r.json().at("accounts").as_array();
  }
  // Ids are compared exactly, so callers pass the stored, lower-case form. A missing account
  // throws, which keeps a check from running against an empty object.
  json::object account(const std::string& id) {
    for (const auto& a : accounts())
      if (a.at("login_id") == id.c_str()) return a.as_object();
    throw std::runtime_error("no account " + id);
  }

  // The order of these members is needed: the directory must exist before the database is opened
  // in it, and env holds a plain pointer to the store. Destruction runs the other way, so env goes
  // first and the directory last.
  velmora::testing::TempDir db;
  std::unique_ptr<accounts::Store> store;
  Env env;
  std::string cookie;
};

// Matches the whole string: 26 characters from the 32 of the Base32 alphabet, which is 26 * 5 =
// 130 bits.
bool issuedForm(const std::string& password) { return std::regex_match(password, std::regex("[A-Z2-7]{26}")); }

// Sends requests that lack one condition at a time: the session, the API being enabled, the
// request header. The answers also show the order of the checks, since the disabled API is asked
// without a session and still says 403, not 401.
TEST(AdminAccountsTest, GuardsOfEveryRoute) {
  struct Route {
    std::string method, path;
  };
  const std::vector<Route> routes = {
      {"GET", "/api/admin/accounts"},         {"POST", "/api/admin/accounts"},
      {"POST", "/api/admin/accounts/import"}, {"POST", "/api/admin/accounts/reset-password"},
      {"POST", "/api/admin/accounts/delete"}, {"GET", "/api/admin/accounts/export"},
      {"POST", "/api/admin/accounts/import/start"}, {"GET", "/api/admin/accounts/import/status"},
      {"POST", "/api/admin/accounts/import/cancel"},
  };
  AccountsEnv a;
  // Shares the store with the first environment, so a change let through by either one would show
  // up in the listing at the end.
  Env disabled({.adminPassword = "", .store = a.store.get()});
  for (const Route& r : routes) {
    SCOPED_TRACE(r.path);
    const bool isPost = r.method == "POST";
    // No session.
    Reply anonymous = isPost ? a.env.post(r.path, R"({"login_id":"x","display_name":"X"})") : a.env.get(r.path);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.error(), "管理者ログインが必要です");
    // The API switched off.
    Reply off = isPost ? disabled.post(r.path, "{}") : disabled.get(r.path);
    EXPECT_EQ(off.status, 403);
    EXPECT_EQ(off.error(), "管理画面は無効化されています");
    // The header check is tried on the POST routes only, as these are the ones that change
    // something.
    if (!isPost) continue;
    // A session without the request header changes nothing.
    for (const char* value : {"", "true", " 1"}) {
      HeaderList h{{"Cookie", a.cookie}};
      // The empty entry sends no header at all; the other two send a wrong value, so the mere
      // presence of the header is not enough.
      if (*value) h.emplace_back("X-Velmora-Admin", value);
      // Uses call rather than post because it takes the header list as given here.
      Reply refused = a.env.call("POST", r.path, R"({"login_id":"x","display_name":"X","csv":"x,X"})", h);
      EXPECT_EQ(refused.status, 403);
      EXPECT_EQ(refused.error(), "不正なリクエストヘッダーです");
    }
  }
  // The refused bodies describe a valid account x, so a route that acted before its guard would
  // have left it in the store.
  EXPECT_TRUE(a.accounts().empty());
}

// Without a store the routes differ on purpose: the listing is an empty success, the export is a
// plain-text 404, and the changes are refused with a 503 in JSON.
TEST(AdminAccountsTest, WithoutAStore) {
  Env env;
  const std::string cookie = env.login();
  Reply list = env.get("/api/admin/accounts", cookie);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"accounts\":[]}\n");
  Reply exported = env.get("/api/admin/accounts/export", cookie);
  EXPECT_EQ(exported.status, 404);
  EXPECT_EQ(exported.body, "user store disabled\n");
  EXPECT_EQ(exported.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(exported.headers.Get("X-Content-Type-Options"), "nosniff");
  // Every change answers 503 before its body is read: a broken body makes no difference.
  for (const char* path : {"/api/admin/accounts", "/api/admin/accounts/import", "/api/admin/accounts/reset-password",
                           "/api/admin/accounts/delete", "/api/admin/accounts/import/start",
                           "/api/admin/accounts/import/cancel"}) {
    // A valid body and one that is not JSON must get the same answer; a 400 for the second would
    // mean that the body was looked at first.
    for (const char* body : {"{\"login_id\":\"a\",\"display_name\":\"A\"}", "not json"}) {
      Reply r = env.post(path, body, cookie);
      EXPECT_EQ(r.status, 503) << path;
      EXPECT_EQ(r.error(), kNoStore) << path;
    }
  }
}

TEST(AdminAccountsTest, CreateReturnsTheIssuedPasswordOnceThenUpdates) {
  AccountsEnv a;
  // The id is trimmed and lower-cased, "  Taro.Yamada " becoming "taro.yamada". The name is
  // trimmed at its ends only, so the blank inside it stays.
  Reply created =
      a.post("/api/admin/accounts", R"({"login_id":"  Taro.Yamada ","display_name":" 山田 太郎 ","note":"n"})");
  ASSERT_EQ(created.status, 200) << created.body;
  // The answer carries a password in clear text, so it must not be kept in a cache.
  EXPECT_EQ(created.headers.Get("Cache-Control"), "no-store");
  const json::object issued = created.json().at("issued").as_object();
  const std::string password(issued.at("initial_password").as_string());
  EXPECT_TRUE(issuedForm(password)) << password;
  // Compared as text, not as parsed JSON, which also fixes the order of the members and the
  // newline at the end.
  EXPECT_EQ(created.body, R"({"issued":{"login_id":"taro.yamada","initial_password":")" + password +
                              R"("},"ok":true})"
                              "\n");
  // The password is the account's: it signs in (and must then be changed).
  auto signedIn = a.store->Authenticate("taro.yamada", password);
  ASSERT_TRUE(signedIn);
  // An issued password is good for signing in, but the account is marked until its owner replaces
  // it.
  EXPECT_TRUE(signedIn->MustChange);

  json::object listed = a.account("taro.yamada");
  std::vector<std::string> keys;
  for (const auto& kv : listed) keys.emplace_back(kv.key());
  // A Boost.JSON object keeps the order in which its members were parsed, so this checks the order
  // sent as well as the names. An added member, for instance one holding a hash, would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"must_change_password", "maps", "login_id", "display_name", "enabled",
                                            "note", "created_at", "updated_at", "last_login_at"}));
  EXPECT_EQ(listed.at("display_name"), "山田 太郎");
  EXPECT_EQ(listed.at("enabled"), true);
  EXPECT_EQ(listed.at("maps"), nullptr);
  EXPECT_EQ(listed.at("must_change_password"), true);
  // The listing never carries a password or a hash.
  Reply list = a.get("/api/admin/accounts");
  EXPECT_EQ(list.body.find(password), std::string::npos);
  // A bcrypt hash begins with "$2", so this finds a hash under whatever member name it might be
  // sent.
  EXPECT_EQ(list.body.find("$2"), std::string::npos);
  EXPECT_EQ(list.body.find("hash"), std::string::npos);

  // The same request again is an update: no password, the old one still works.
  Reply again = a.post("/api/admin/accounts", R"({"login_id":"taro.yamada","display_name":"タロウ"})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "{\"issued\":null,\"ok\":true}\n");
  // The password from the first request still signs in, which shows that an update leaves the
  // stored hash alone.
  EXPECT_TRUE(a.store->Authenticate("taro.yamada", password));
  EXPECT_EQ(a.account("taro.yamada").at("display_name"), "タロウ");
  EXPECT_EQ(a.account("taro.yamada").at("note"), "") << "the note is replaced, also by nothing";

  // "enabled": given changes the state, absent keeps it.
  ASSERT_EQ(a.post("/api/admin/accounts", R"({"login_id":"taro.yamada","display_name":"T","enabled":false})").status,
            200);
  EXPECT_EQ(a.account("taro.yamada").at("enabled"), false);
  // The password is the right one; the state alone makes the sign-in fail.
  EXPECT_FALSE(a.store->Authenticate("taro.yamada", password)) << "a disabled account cannot sign in";
  ASSERT_EQ(a.post("/api/admin/accounts", R"({"login_id":"taro.yamada","display_name":"T"})").status, 200);
  EXPECT_EQ(a.account("taro.yamada").at("enabled"), false);
  // Member names are matched without regard to case, so these spellings address the same three
  // fields.
  ASSERT_EQ(a.post("/api/admin/accounts", R"({"LOGIN_ID":"taro.yamada","Display_Name":"T","ENABLED":true})").status,
            200);
  EXPECT_EQ(a.account("taro.yamada").at("enabled"), true);
  // A new account given "enabled": false starts disabled, with its password all the same.
  Reply off = a.post("/api/admin/accounts", R"({"login_id":"off","display_name":"Off","enabled":false})");
  ASSERT_EQ(off.status, 200);
  // Being disabled does not hold back the password, which is shown just this once and works as
  // soon as the account is enabled.
  EXPECT_TRUE(off.json().at("issued").is_object());
  EXPECT_EQ(a.account("off").at("enabled"), false);
}

// Sends each field at its limit and just past it, then checks the store as a whole, so a request
// that was answered with an error but stored all the same would be noticed.
TEST(AdminAccountsTest, FieldsAtAndPastTheirLimits) {
  AccountsEnv a;
  const std::string id64(64, 'a');
  // Twenty characters but 60 bytes in UTF-8, so a limit counted in bytes would refuse it. The case
  // for 21 characters adds one more to this text.
  const std::string name20 = "あいうえおかきくけこさしすせそたちつてと";
  const std::string note130(130, 'n');
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"64-character id, 20-character name", R"({"login_id":")" + id64 + R"(","display_name":")" + name20 + "\"}", 200,
       ""},
      {"id of every allowed kind", R"({"login_id":"A.b_c@d-9","display_name":"x"})", 200, ""},
      {"65-character id", R"({"login_id":")" + id64 + R"(a","display_name":"x"})", 400, kIDRule},
      {"blank inside the id", R"({"login_id":"a b","display_name":"x"})", 400, kIDRule},
      {"plus sign", R"({"login_id":"a+b","display_name":"x"})", 400, kIDRule},
      {"NUL byte in the id", R"({"login_id":"a\u0000b","display_name":"x"})", 400, kIDRule},
      {"non-ASCII id", R"({"login_id":"たろう","display_name":"x"})", 400, kIDRule},
      {"no id", R"({"display_name":"x"})", 400, kIDRule},
      {"21-character name", R"({"login_id":"n21","display_name":")" + name20 + "な\"}", 400, kNameRule},
      {"blank name", R"({"login_id":"blank","display_name":"   "})", 400, kNameRule},
      {"no name", R"({"login_id":"noname"})", 400, kNameRule},
      // Passwords are never chosen by the administrator, whatever they look like.
      {"a password", R"({"login_id":"pw","display_name":"x","password":"correct-horse-battery"})", 400,
       "初期パスワードは自動発行されます"},
      {"a blank password", R"({"login_id":"pw","display_name":"x","password":" "})", 400,
       "初期パスワードは自動発行されます"},
      {"a NUL password", R"({"login_id":"pw","display_name":"x","password":"\u0000"})", 400,
       "初期パスワードは自動発行されます"},
      {"a 73-byte password", R"({"login_id":"pw","display_name":"x","password":")" + std::string(73, 'p') + "\"}", 400,
       "初期パスワードは自動発行されます"},
      {"an empty password", R"({"login_id":"pw","display_name":"x","password":""})", 200, ""},
      {"password of the wrong type", R"({"login_id":"pw2","display_name":"x","password":1})", 400, kBadRequest},
      {"invalid UTF-8", "{\"login_id\":\"u\xff\",\"display_name\":\"x\"}", 400, kBadRequest},
      {"lone surrogate", R"({"login_id":"u","display_name":"\udc00"})", 400, kBadRequest},
      {"not JSON", "login_id=x", 400, kBadRequest},
      {"empty body", "", 400, kBadRequest},
      {"an array", R"(["x","X"])", 400, kBadRequest},
      {"enabled as text", R"({"login_id":"t","display_name":"x","enabled":"true"})", 400, kBadRequest},
      {"a body cut off at 256 KiB",
       R"({"login_id":"big","display_name":"x","note":")" + std::string(300 * 1024, 'n') + "\"}", 400, kBadRequest},
  };
  std::set<std::string> created;
  for (const Case& c : cases) {
    Reply r = a.post("/api/admin/accounts", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      // "issued" is an object only for a new account and null for an update, so this line also
      // demands that each accepted case created its account.
      created.insert(std::string(r.json().at("issued").at("login_id").as_string()));
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  // Only the accepted requests created anything.
  std::set<std::string> stored;
  for (const auto& acc : a.accounts()) stored.insert(std::string(acc.at("login_id").as_string()));
  EXPECT_EQ(stored, created);
  // The first comparison sets the store against the answers; this one sets it against fixed ids,
  // among them "A.b_c@d-9" in lower case.
  EXPECT_EQ(stored, (std::set<std::string>{id64, "a.b_c@d-9", "pw"}));
  EXPECT_EQ(a.account(id64).at("display_name"), name20.c_str());

  // A note is trimmed and cut to its first 120 characters; a JSON document after the body
  // is not read.
  ASSERT_EQ(
      a.post("/api/admin/accounts", R"({"login_id":"pw","display_name":"x","note":"  )" + note130 + R"(  "} {"x":)")
          .status,
      200);
  // Trimming has to come before cutting. Cut first, the two leading blanks would use up two of the
  // 120 places and leave 118 letters. The text after the body is broken JSON, so reading on would
  // have given a 400.
  EXPECT_EQ(a.account("pw").at("note"), std::string(120, 'n').c_str());
  // Within the limit, a long body is fine (the value ends inside the first 256 KiB).
  ASSERT_EQ(a.post("/api/admin/accounts",
                   R"({"login_id":"pw","display_name":"x","note":"short"})" + std::string(300 * 1024, ' '))
                .status,
            200);
  // Only blanks fall behind the 256 KiB mark here, so cutting the body there loses nothing that
  // belongs to the value.
  EXPECT_EQ(a.account("pw").at("note"), "short");
}

// A map list has three distinct meanings: null lets the account into every map, an empty array
// into none, and a filled array into the maps named. An absent member is a fourth case and leaves
// the stored value as it was.
TEST(AdminAccountsTest, MapLists) {
  AccountsEnv a;
  ASSERT_EQ(a.post("/api/admin/accounts", R"({"login_id":"m","display_name":"M","maps":["01-round"]})").status, 200);
  EXPECT_EQ(a.account("m").at("maps"), json::array({"01-round"}));

  struct Case {
    std::string maps;  // the member's JSON, or empty for no member
    int status;
    std::string error;
    json::value stored;  // after the request
  };
  // The cases run in order on one account, so each expected value is what the last accepted
  // request left. The eight refused ones therefore repeat the list stored before them. That list
  // also shows that the order sent is kept, not sorted. A wrong JSON type and an unknown id have
  // different messages.
  const std::vector<Case> cases = {
      {"", 200, "", json::array({"01-round"})},  // absent: unchanged
      {R"(["02-hall","01-round"])", 200, "", json::array({"02-hall", "01-round"})},
      {R"("01-round")", 400, "マップ指定が不正です", json::array({"02-hall", "01-round"})},
      {R"([1])", 400, "マップ指定が不正です", json::array({"02-hall", "01-round"})},
      {R"(["01-round",null])", 400, "マップ指定が不正です", json::array({"02-hall", "01-round"})},
      {R"({"id":"01-round"})", 400, "マップ指定が不正です", json::array({"02-hall", "01-round"})},
      {R"(true)", 400, "マップ指定が不正です", json::array({"02-hall", "01-round"})},
      {R"(["nope"])", 400, "不明なマップです", json::array({"02-hall", "01-round"})},
      {R"(["01-round","nope"])", 400, "不明なマップです", json::array({"02-hall", "01-round"})},
      {R"([""])", 400, "不明なマップです", json::array({"02-hall", "01-round"})},
      {R"([])", 200, "", json::array()},  // may enter no map
      {R"(["01-round"])", 200, "", json::array({"01-round"})},
      {R"(null)", 200, "", nullptr},  // null: no restriction, every map
      {R"([])", 200, "", json::array()},
      {R"(null)", 200, "", nullptr},
  };
  for (const Case& c : cases) {
    std::string body = R"({"login_id":"m","display_name":"M")";
    // The capital letter is deliberate: the member is found without regard to case here too.
    if (!c.maps.empty()) body += R"(,"Maps":)" + c.maps;
    body += "}";
    Reply r = a.post("/api/admin/accounts", body);
    EXPECT_EQ(r.status, c.status) << body;
    if (c.status != 200) {
      EXPECT_EQ(r.error(), c.error) << body;
    }
    // Read back after refused requests as well, so a list that was half applied would show, as
    // with ["01-round","nope"].
    EXPECT_EQ(a.account("m").at("maps"), c.stored) << body;
  }
  // A refused map list creates nothing, also for a new id, and comes before the password.
  Reply refused =
      a.post("/api/admin/accounts", R"({"login_id":"new","display_name":"N","maps":["nope"],"password":"x"})");
  EXPECT_EQ(refused.error(), "不明なマップです");
  // Only "m" exists; the refused "new" left no account behind.
  EXPECT_EQ(a.accounts().size(), 1u);
}

// Follows one account through its life: issued password, password of its own, reset, deletion and
// creation anew. Each step checks what carries over and what does not.
TEST(AdminAccountsTest, ResetIssuesANewPasswordAndDeleteRemoves) {
  AccountsEnv a;
  Reply created = a.post("/api/admin/accounts", R"({"login_id":"hanako","display_name":"花子","maps":["02-hall"]})");
  ASSERT_EQ(created.status, 200);
  const std::string first(created.json().at("issued").at("initial_password").as_string());
  auto signedIn = a.store->Authenticate("hanako", first);
  ASSERT_TRUE(signedIn);
  // The sign-in result is handed over together with the new password, so the account must have
  // been authenticated first.
  ASSERT_TRUE(a.store->ChangePassword("a-chosen-password", *signedIn));
  // The mark has to be cleared at this point, otherwise the check after the reset could not tell
  // that the reset sets it again.
  EXPECT_EQ(a.account("hanako").at("must_change_password"), false);

  // The id is trimmed and lower-cased here as it is on creation.
  Reply reset = a.post("/api/admin/accounts/reset-password", R"({"login_id":" HANAKO "})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  const std::string second(reset.json().at("issued").at("initial_password").as_string());
  EXPECT_TRUE(issuedForm(second));
  EXPECT_NE(second, first);
  // A reset answers with "issued" alone; the "ok" member of the create answer is absent.
  EXPECT_EQ(reset.body, R"({"issued":{"login_id":"hanako","initial_password":")" + second +
                            R"("}})"
                            "\n");
  // A reset also ends a password that the owner chose, not just one that was issued.
  EXPECT_FALSE(a.store->Authenticate("hanako", "a-chosen-password"));
  EXPECT_TRUE(a.store->Authenticate("hanako", second));
  const json::object after = a.account("hanako");
  EXPECT_EQ(after.at("must_change_password"), true);
  EXPECT_EQ(after.at("maps"), json::array({"02-hall"})) << "a reset leaves the map list alone";

  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  const std::vector<Case> refused = {
      // An unknown id: a refused reset (400), but an object not found for a deletion (404).
      {"/api/admin/accounts/reset-password", R"({"login_id":"nobody"})", 400, kUnknownID},
      {"/api/admin/accounts/delete", R"({"login_id":"nobody"})", 404, kUnknownID},
      {"/api/admin/accounts/reset-password", R"({"login_id":"no body"})", 400, kIDRule},
      {"/api/admin/accounts/delete", R"({"login_id":"no body"})", 400, kIDRule},
      {"/api/admin/accounts/reset-password", R"({"login_id":"a\u0000"})", 400, kIDRule},
      {"/api/admin/accounts/delete", R"({"login_id":"hanako\u0000"})", 400, kIDRule},
      {"/api/admin/accounts/reset-password", "{}", 400, kIDRule},
      {"/api/admin/accounts/delete", "null", 400, kIDRule},
      {"/api/admin/accounts/reset-password", R"({"login_id":["hanako"]})", 400, kBadRequest},
      {"/api/admin/accounts/delete", "{\"login_id\":\"hanako\xc3\"}", 400, kBadRequest},
  };
  for (const Case& c : refused) {
    Reply r = a.post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.error(), c.error) << c.path << " " << c.body;
  }
  EXPECT_TRUE(a.store->Authenticate("hanako", second)) << "nothing above touched the account";

  // Another mix of cases, to show that the deletion normalises the id as well.
  Reply deleted = a.post("/api/admin/accounts/delete", R"({"login_id":"Hanako"})");
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"ok\":true}\n");
  EXPECT_TRUE(a.accounts().empty());
  // Deleting the same id twice is an error the second time, not a silent success.
  Reply again = a.post("/api/admin/accounts/delete", R"({"login_id":"hanako"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.error(), kUnknownID);
  // Created again, the id starts without the old map list.
  ASSERT_EQ(a.post("/api/admin/accounts", R"({"login_id":"hanako","display_name":"花子"})").status, 200);
  // Null and not ["02-hall"]: the map list was deleted with the account and is not found again by
  // the id.
  EXPECT_EQ(a.account("hanako").at("maps"), nullptr);
}

TEST(AdminAccountsTest, ImportReportsTheIssuedPasswordsOnce) {
  AccountsEnv a;
  // taro starts disabled and with an empty map list, both different from what a new account gets,
  // so the checks below can tell an update from a replacement.
  ASSERT_EQ(
      a.post("/api/admin/accounts", R"({"login_id":"taro","display_name":"Old","maps":[],"enabled":false})").status,
      200);
  // Combines the byte order mark, CRLF line ends, a blank line and an id with a capital letter.
  // Neither the heading nor the blank line counts, so three rows are imported.
  const std::string csv =
      std::string(kBOM) + "login_id,display_name\r\ntaro,山田 太郎\r\n\r\nhanako,佐藤 花子\r\nJiro,次郎\r\n";
  Reply r = a.post("/api/admin/accounts/import", R"({"csv":)" + jsonText(csv) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object report = r.json();
  std::vector<std::string> keys;
  for (const auto& kv : report) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"imported", "issued", "ok"}));
  EXPECT_EQ(report.at("imported"), 3);
  EXPECT_EQ(report.at("ok"), true);
  // Passwords for the new accounts only, in row order, each one working.
  const json::array& issued = report.at("issued").as_array();
  // Two passwords for three rows, because taro existed already. "Jiro" is reported in its stored
  // form, "jiro".
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(issued[0].at("login_id"), "hanako");
  EXPECT_EQ(issued[1].at("login_id"), "jiro");
  for (const auto& i : issued) {
    const std::string password(i.at("initial_password").as_string());
    EXPECT_TRUE(issuedForm(password));
    EXPECT_TRUE(a.store->Authenticate(std::string(i.at("login_id").as_string()), password));
  }
  // The existing account got its new name and kept its state and map list.
  const json::object taro = a.account("taro");
  EXPECT_EQ(taro.at("display_name"), "山田 太郎");
  EXPECT_EQ(taro.at("enabled"), false);
  EXPECT_EQ(taro.at("maps"), json::array());
  EXPECT_EQ(a.account("hanako").at("maps"), nullptr);

  // The same file again: every row is an update, and no password is shown again.
  Reply again = a.post("/api/admin/accounts/import", R"({"csv":)" + jsonText(csv) + "}");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "{\"imported\":3,\"issued\":[],\"ok\":true}\n");
  // Checks that the passwords from the first import do not turn up in the account listing either.
  for (const auto& i : issued)
    EXPECT_EQ(a.get("/api/admin/accounts").body.find(i.at("initial_password").as_string()), std::string::npos);
}

// An import is all or nothing: one refused row stops the whole file. Several cases put a good row
// before the bad one, and the listing at the end must still be empty.
TEST(AdminAccountsTest, ImportsThatAreRefusedStoreNothing) {
  AccountsEnv a;
  // Grows past 300 KiB, more than a request body may hold. The ids contain the current length and
  // so differ from each other, which leaves the size as the reason for the refusal.
  std::string huge = "login_id,display_name\n";
  while (huge.size() <= 300 * 1024) huge += "user" + std::to_string(huge.size()) + ",Name\n";
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // the whole message, or its start when it ends with ": "
  };
  auto csvBody = [](const std::string& csv) { return R"({"csv":)" + jsonText(csv) + "}"; };
  // The row number in a message is the line in the file, heading included. After a heading the
  // second account is on row 3; in a file without one it is on row 2. A third column is accepted
  // only under a heading that names it as a note.
  const std::vector<Case> cases = {
      {"empty text", csvBody(""), "インポート対象の行がありません"},
      {"no csv member", "{}", "インポート対象の行がありません"},
      {"blank lines only", csvBody("\n\r\n\n"), "インポート対象の行がありません"},
      {"a heading only", csvBody("ユーザーID,表示名,メモ\n"), "インポート対象の行がありません"},
      {"a stray quote", csvBody("taro,ta\"ro\n"), "CSVの解析に失敗しました: "},
      {"JSON instead of CSV", csvBody(R"({"login_id":"taro","display_name":"Taro"})"), "CSVの解析に失敗しました: "},
      {"one column", csvBody("taro\n"), "1行目: ユーザーID,表示名の2列を指定してください"},
      {"a note without a note heading", csvBody("taro,Taro,note\n"), "1行目: ユーザーID,表示名の2列を指定してください"},
      {"a password column", csvBody("login_id,display_name,password\ntaro,Taro,secret-pass\n"),
       "CSVからパスワード列を除いてください"},
      {"an exported file", csvBody("login_id,display_name,enabled,note,last_login_at,created_at\ntaro,T,1,,,\n"),
       "CSVからパスワード列を除いてください"},
      {"a bad id on row 3", csvBody("login_id,display_name\ntaro,Taro\nha nako,花子\n"),
       std::string("3行目: ") + kIDRule},
      {"a NUL in an id", csvBody("taro,Taro\nji" + std::string(1, '\0') + "ro,Jiro\n"),
       std::string("2行目: ") + kIDRule},
      {"a name too long", csvBody("taro,あいうえおかきくけこさしすせそたちつてとな\n"),
       std::string("1行目: ") + kNameRule},
      {"a blank name", csvBody("taro,  \n"), std::string("1行目: ") + kNameRule},
      {"csv of the wrong type", R"({"csv":["taro,Taro"]})", kBadRequest},
      {"invalid UTF-8", "{\"csv\":\"taro,\xe3\x81\"}", kBadRequest},
      {"larger than a request may be", csvBody(huge), kBadRequest},
  };
  for (const Case& c : cases) {
    Reply r = a.post("/api/admin/accounts/import", c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    // For these messages the parser adds its own cause after the colon. The test demands that one
    // is there but does not fix its wording.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
      EXPECT_GT(r.error().size(), c.error.size()) << c.name << ": the cause follows";
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(a.accounts().empty()) << "not even the rows before a refused one";
}

TEST(AdminAccountsTest, ALargeImportIssuesAPasswordForEveryRow) {
  AccountsEnv a;
  std::string csv = "ユーザーID,表示名,メモ\n";
  constexpr int kRows = 1500;
  // The note is quoted because it contains a comma; read wrongly it would split into a fourth
  // column.
  for (int i = 0; i < kRows; ++i) csv += "member" + std::to_string(i) + ",会員" + std::to_string(i) + ",\"a, b\"\n";
  // A row takes at most 29 bytes, so 1500 rows come to about 43 KB. The check keeps the body limit
  // from being the cause if the row count is raised later.
  ASSERT_LT(csv.size(), kMaxBodyBytes);
  Reply r = a.post("/api/admin/accounts/import", R"({"csv":)" + jsonText(csv) + "}");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  const json::object report = r.json();
  EXPECT_EQ(report.at("imported"), kRows);
  std::set<std::string> passwords;
  for (const auto& i : report.at("issued").as_array())
    passwords.insert(std::string(i.at("initial_password").as_string()));
  // The set drops duplicates, so a password issued twice would make it smaller than the number of
  // rows.
  EXPECT_EQ(passwords.size(), static_cast<std::size_t>(kRows)) << "every password is different";
  const json::array listed = a.accounts();
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(a.account("member1499").at("note"), "a, b");
}

// The status of the import as the screen polls it, until `until` holds (or a minute passed).
json::object importStatus(Env& env, const std::string& cookie, const std::function<bool(const json::object&)>& until) {
  // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    Reply r = env.get("/api/admin/accounts/import/status", cookie);
    if (r.status != 200) throw std::runtime_error("import status: " + r.body);
    json::object s = r.json();
    // Returns the very status that met the condition. The caller must use this object and not ask
    // again, because the passwords are in it only once. When time runs out the latest status comes
    // back instead, so the caller still has to check its state.
    if (until(s) || std::chrono::steady_clock::now() > deadline) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Names the three running states and treats the rest as ended. That includes "idle", so it is
// meant for use after a start has been accepted.
bool importEnded(const json::object& s) {
  const json::string& state = s.at("state").as_string();
  return state != "checking" && state != "hashing" && state != "saving";
}

TEST(AdminAccountsTest, ABackgroundImportIsFollowedToItsEndAndShowsItsPasswordsOnce) {
  AccountsEnv a;
  Reply idle = a.get("/api/admin/accounts/import/status");
  ASSERT_EQ(idle.status, 200);
  // The resting status has neither "issued" nor "imported"; those belong to an import that has
  // run.
  EXPECT_EQ(idle.body, "{\"cancel_requested\":false,\"done\":0,\"rows\":0,\"state\":\"idle\",\"total\":0}\n");

  std::string csv = "login_id,display_name\n";
  // All rows share one display name, which is allowed: only the ids have to differ.
  for (int i = 0; i < 40; ++i) csv += "member" + std::to_string(i) + ",会員\n";
  Reply started = a.post("/api/admin/accounts/import/start", R"({"csv":)" + jsonText(csv) + "}");
  ASSERT_EQ(started.status, 200) << started.body;
  // The heading is not counted, so 40 rows are reported for a file of 41 lines.
  EXPECT_EQ(started.json().at("rows"), 40);
  EXPECT_EQ(started.json().at("total"), 40);

  const json::object last = importStatus(a.env, a.cookie, importEnded);
  ASSERT_EQ(last.at("state"), "done") << json::serialize(last);
  EXPECT_EQ(last.at("done"), 40);
  EXPECT_EQ(last.at("imported"), 40);
  const json::array& issued = last.at("issued").as_array();
  ASSERT_EQ(issued.size(), 40u);
  // The passwords come in row order, so the first one belongs to member0, the first row after the
  // heading.
  EXPECT_TRUE(a.store->Authenticate("member0", std::string(issued[0].at("initial_password").as_string())));
  EXPECT_EQ(a.accounts().size(), 40u);

  Reply later = a.get("/api/admin/accounts/import/status");
  // The first status that showed the passwords used them up; the number of imported rows stays
  // readable afterwards.
  EXPECT_EQ(later.json().at("issued"), nullptr) << "shown once";
  EXPECT_EQ(later.json().at("imported"), 40);

  // A file that is refused is answered at once, like the waiting import's refusals.
  Reply refused = a.post("/api/admin/accounts/import/start", R"({"csv":"taro,Taro\nha nako,花子"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), std::string("2行目: ") + kIDRule);
  // The wrong type gets the same message as in the waiting form of the import.
  EXPECT_EQ(a.post("/api/admin/accounts/import/start", R"({"csv":[]})").error(), kBadRequest);
}

// Needs an import that is still running while other requests come in, which is why it opens its
// own store instead of using AccountsEnv with its cheap hashing.
TEST(AdminAccountsTest, OneImportAtATimeAndTheAdministratorMayCancelIt) {
  // bcrypt at the server's cost: the import below hashes for many seconds unless cancelled.
  velmora::testing::TempDir db;
  auto opened = accounts::Store::Open(db / "users.db", {.hashWorkers = 1});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // Declared before env, which keeps a plain pointer to the store, so env is destroyed first.
  std::unique_ptr<accounts::Store> store = std::move(*opened);
  Env env({.store = store.get()});
  const std::string cookie = env.login();

  std::string csv = "login_id,display_name\n";
  for (int i = 0; i < 300; ++i) csv += "member" + std::to_string(i) + ",会員\n";
  Reply started = env.post("/api/admin/accounts/import/start", R"({"csv":)" + jsonText(csv) + "}", cookie);
  ASSERT_EQ(started.status, 200) << started.body;
  // The file has been checked by the time the start is answered. The import is already hashing, so
  // the requests that follow do meet a running one.
  ASSERT_EQ(started.json().at("state"), "hashing");

  // Both forms of a second import are refused with the usual error answer.
  for (const char* path : {"/api/admin/accounts/import/start", "/api/admin/accounts/import"}) {
    Reply busy = env.post(path, R"({"csv":"taro,Taro"})", cookie);
    EXPECT_EQ(busy.status, 409) << path;
    EXPECT_EQ(busy.body, json::serialize(json::object{{"error", accounts::kImportBusy}, {"ok", false}}) + "\n") << path;
  }
  Reply running = env.get("/api/admin/accounts/import/status", cookie);
  EXPECT_EQ(running.json().at("state"), "hashing");
  EXPECT_EQ(running.json().at("total"), 300);

  // The cancel answers with the request noted, not with the import ended; the end has to be polled
  // for.
  Reply cancel = env.post("/api/admin/accounts/import/cancel", "{}", cookie);
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(cancel.json().at("cancel_requested"), true);
  const json::object last = importStatus(env, cookie, importEnded);
  EXPECT_EQ(last.at("state"), "cancelled");
  EXPECT_EQ(last.at("error"), json::value(accounts::kImportCancelled));
  // The member is absent here, whereas a finished import has it, first filled and later null. A
  // cancelled import has no passwords to show, as no account was stored.
  EXPECT_FALSE(last.contains("issued"));
  EXPECT_EQ(env.get("/api/admin/accounts", cookie).body, "{\"accounts\":[]}\n") << "nothing was stored";

  // Once the import has ended there is nothing to cancel, which is a conflict (409) just like
  // starting a second one.
  Reply nothing = env.post("/api/admin/accounts/import/cancel", "{}", cookie);
  EXPECT_EQ(nothing.status, 409);
  EXPECT_EQ(nothing.error(), accounts::kImportNotRunning);
  // The waiting form works again at once.
  Reply after = env.post("/api/admin/accounts/import", R"({"csv":"taro,Taro"})", cookie);
  // Succeeding here shows that the cancelled import no longer holds the place of the one import
  // allowed.
  EXPECT_EQ(after.status, 200) << after.body;
}

// The CSV fields of an export line, as the import reads them (leading blanks dropped).
std::vector<accounts::csvread::Row> readCSV(std::string text) {
  // The text is taken by value, so the mark can be cut off without touching the caller's copy.
  if (text.starts_with(kBOM)) text.erase(0, 3);
  auto rows = accounts::csvread::ReadAll(text);
  if (!rows) throw std::runtime_error(rows.error().message);
  return *rows;
}

// Writes one CSV field that is quoted in all cases, with inner quotes doubled: a"b becomes "a""b".
// Commas and line breaks then stay inside the field. Going byte by byte is fine for UTF-8, as no
// byte of a multi-byte character equals a quote.
std::string quoted(const std::string& field) {
  std::string out = "\"";
  for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

TEST(AdminAccountsTest, ExportAndItsWayBackIn) {
  AccountsEnv a;
  // The first body needs the delimiter j because its text contains )" after SUM(1, which would end
  // a plain raw string. The four accounts cover a leading formula sign, quotes with a comma and a
  // line break, a full-width sign, and harmless text.
  for (const char* body : {
           R"j({"login_id":"formula","display_name":"=cmd|' /C calc'!A0","note":"+SUM(1)"})j",
           R"({"login_id":"quote","display_name":"say \"hi\", ok","note":"line\nbreak","enabled":false})",
           R"({"login_id":"wide","display_name":"＠全角","note":" -5","maps":["01-round"]})",
           R"({"login_id":"plain","display_name":"田中","note":"a=b"})",
       }) {
    ASSERT_EQ(a.post("/api/admin/accounts", body).status, 200) << body;
  }
  Reply exported = a.get("/api/admin/accounts/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(exported.headers.Get("Content-Disposition"), "attachment; filename=\"velmora-accounts.csv\"");
  // The account list stays out of the browser's cache, like every other answer here.
  EXPECT_EQ(exported.headers.Get("Cache-Control"), "private, no-store");
  ASSERT_TRUE(
      exported.body.starts_with(std::string(kBOM) + "login_id,display_name,enabled,note,last_login_at,created_at\n"))
      << exported.body;
  // Formulas are neutralised with a tab and quoted; other text stays as it is.
  EXPECT_NE(exported.body.find("formula,\"\t=cmd|' /C calc'!A0\",1,\"\t+SUM(1)\","), std::string::npos)
      << exported.body;
  // A field with a quote, a comma or a line break is quoted, and the disabled account shows 0 in
  // its third column.
  EXPECT_NE(exported.body.find("quote,\"say \"\"hi\"\", ok\",0,\"line\nbreak\","), std::string::npos) << exported.body;
  // The full-width ＠ is treated like the plain sign. The note was sent as " -5" and stored
  // trimmed, so its minus sign is now in front and gets the tab.
  EXPECT_NE(exported.body.find("wide,\"\t＠全角\",1,\"\t-5\","), std::string::npos) << exported.body;
  // The equals sign in "a=b" is not the first character, so the field needs neither tab nor
  // quotes.
  EXPECT_NE(exported.body.find("plain,田中,1,a=b,"), std::string::npos) << exported.body;
  const auto rows = readCSV(exported.body);
  // One heading and four accounts. The line break inside the quoted note must not produce a sixth
  // row.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1][0], "formula") << "ascending login ids";

  // As it is, the export is refused by the import (six columns)...
  Reply asIs = a.post("/api/admin/accounts/import", R"({"csv":)" + jsonText(exported.body) + "}");
  EXPECT_EQ(asIs.status, 400);
  EXPECT_EQ(asIs.error(), "CSVからパスワード列を除いてください");
  // ...its id, name and note columns go back in.
  std::string back = "login_id,display_name,note\n";
  // Starts at 1 to skip the heading. Column 3 is the note, since column 2 holds the enabled state,
  // which an import does not take.
  for (std::size_t i = 1; i < rows.size(); ++i)
    back += rows[i][0] + "," + quoted(rows[i][1]) + "," + quoted(rows[i][3]) + "\n";
  const json::array before = a.accounts();
  Reply same = a.post("/api/admin/accounts/import", R"({"csv":)" + jsonText(back) + "}");
  ASSERT_EQ(same.status, 200) << same.body;
  // Four rows were imported and no password issued, so they were all updates of existing accounts.
  EXPECT_EQ(same.body, "{\"imported\":4,\"issued\":[],\"ok\":true}\n");
  json::array after = a.accounts();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    // Equal names and notes show that the tab placed before formulas is not stored on the way
    // back. updated_at is left out of the comparison, as an import writes to the account.
    for (const char* key :
         {"login_id", "display_name", "note", "enabled", "maps", "must_change_password", "created_at"}) {
      EXPECT_EQ(after[i].at(key), before[i].at(key)) << after[i].at("login_id") << " " << key;
    }
  }
  // Into an empty store the same file recreates the accounts, with new passwords.
  for (const auto& acc : before) {
    // Serializing the value puts the id in quotes, ready to stand in the body.
    ASSERT_EQ(
        a.post("/api/admin/accounts/delete", R"({"login_id":)" + json::serialize(acc.at("login_id")) + "}").status,
        200);
  }
  Reply recreated = a.post("/api/admin/accounts/import", R"({"csv":)" + jsonText(back) + "}");
  ASSERT_EQ(recreated.status, 200);
  EXPECT_EQ(recreated.json().at("issued").as_array().size(), 4u);
  after = a.accounts();
  // Compares by position, which relies on the listing having the same order both times. Only name
  // and note are checked, because the file carries neither the enabled state of "quote" nor the
  // map list of "wide".
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].at("display_name"), before[i].at("display_name"));
    EXPECT_EQ(after[i].at("note"), before[i].at("note"));
  }
}

// Reads and changes report a failing store differently: listing and export answer 500, while the
// changes answer 400 with the cause in the message.
TEST(AdminAccountsTest, AStoreThatFails) {
  AccountsEnv a;
  ASSERT_EQ(a.post("/api/admin/accounts", R"({"login_id":"x","display_name":"X"})").status, 200);
  // The environment keeps its pointer to the store, so the routes run as usual and meet the closed
  // database. This differs from having no store, which gives 503.
  a.store->Close();
  Reply list = a.get("/api/admin/accounts");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.error(), "sqlite: database is closed");
  Reply exported = a.get("/api/admin/accounts/export");
  EXPECT_EQ(exported.status, 500);
  // The export reports its errors as plain text with a newline, not as the JSON object used by the
  // other routes.
  EXPECT_EQ(exported.body, "sqlite: database is closed\n");
  EXPECT_EQ(exported.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  struct Case {
    std::string path, body;
  };
  for (const Case& c : std::vector<Case>{{"/api/admin/accounts", R"({"login_id":"y","display_name":"Y"})"},
                                         {"/api/admin/accounts/reset-password", R"({"login_id":"x"})"},
                                         {"/api/admin/accounts/delete", R"({"login_id":"x"})"},
                                         {"/api/admin/accounts/import", R"({"csv":"y,Y"})"},
                                         {"/api/admin/accounts/import/start", R"({"csv":"y,Y"})"}}) {
    Reply r = a.post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path;
    // Searches for the cause inside the message, since a route may put its own words around it.
    EXPECT_NE(r.error().find("database is closed"), std::string::npos) << c.path << ": " << r.error();
  }
}

}  // namespace
}  // namespace velmora::admin
