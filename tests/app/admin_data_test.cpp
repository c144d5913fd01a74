// The administrator's accounts and activity log on the running server: accounts created,
// changed, reset and deleted from the screens reach the participants who are in the room;
// a CSV import reports its issued passwords once and they sign in; the export goes back in;
// the day's log is read with filters and a limit and downloaded as CSV and JSON lines; a
// shorter retention prunes at once; the moderation switch decides what chat is recorded;
// and a day that cannot be read to its end breaks its download off.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "base/jst_time.h"
#include "config/config.h"
#include "room_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

// The same string goes into the server's config through adminConfig and into the sign-in request
// through login, so the two cannot drift apart.
constexpr const char* kAdmin = "admin-pass-0001";
// firstJoin and the map-choice test swap the issued password for this one. Later sign-ins with it
// show whether an account still has the password its owner chose.
constexpr const char* kChosen = "violet-harbour-lantern";
// The UTF-8 byte order mark is three bytes long, which the export parsing below relies on when it
// skips it with substr(3).
constexpr const char* kBOM = "\xEF\xBB\xBF";

// The text in `more` is appended as it stands to the server section of the YAML, so each line in
// it needs the same two-space indent as admin_password and its own line break at the end.
RoomConfig adminConfig(std::string more = "") {
  RoomConfig c;
  c.server = "  admin_password: " + std::string(kAdmin) + "\n" + more;
  return c;
}

// Sends the X-Velmora-Admin header and a JSON content type with the session cookie. login passes
// an empty cookie because no session exists yet.
HttpReply post(int port, const std::string& target, const std::string& body, const std::string& cookie) {
  return Http(
      port,
      HttpCall{
          "POST", target, {{"X-Velmora-Admin", "1"}, {"Cookie", cookie}, {"Content-Type", "application/json"}}, body});
}

// Reads carry the session cookie alone, without the X-Velmora-Admin header that post adds.
HttpReply get(int port, const std::string& target, const std::string& cookie) {
  return Http(port, HttpCall{"GET", target, {{"Cookie", cookie}}, ""});
}

// A reply without an "error" member comes back as its whole body behind a marker, so a failed
// comparison prints what the server really said instead of ending in an exception.
std::string errorOf(const HttpReply& r) {
  auto o = parseObject(r.body);
  return o.contains("error") ? str(o.at("error")) : "(no error) " + r.body;
}

// Throws on failure because GoogleTest's ASSERT macros need a function returning void, and this
// one returns the cookie that the later admin requests carry.
std::string login(int port) {
  HttpReply r = post(port, "/api/admin/login", R"({"password":)" + jsonString(kAdmin) + "}", "");
  if (r.status != 200) throw std::runtime_error("login: " + r.body);
  return cookiePair(r.Header("Set-Cookie"));
}

std::string today() { return jst::FormatDate(std::chrono::system_clock::now()); }
// Steps back in blocks of 24 hours. Japan has no daylight saving time, so n blocks land exactly n
// calendar days earlier, at the same time of day.
std::string daysAgo(int n) { return jst::FormatDate(std::chrono::system_clock::now() - std::chrono::hours(24 * n)); }

// --- accounts in the room

// The first answer to a sign-in on the map-list endpoint, and the browser cookie it used.
struct SignIn {
  // Has type "maps" with the map list and a grant when the sign-in succeeds, or a "code" such as
  // bad_password when it is refused.
  json::object answer;
  // Belongs with the grant in `answer`: firstJoin hands both to openJoin. Empty if the handshake
  // set no cookie.
  std::string cookie;
};

// Uses a connection of its own that closes on return, so what survives is the first answer and the
// cookie taken from the handshake. A refusal is returned like a success and left for the caller to
// judge; only a connection that ends without an answer throws.
SignIn signIn(const RoomServer& s, const std::string& loginID, const std::string& password) {
  WsClient ws(s.port, "/ws?list=1", s.origin());
  SignIn out;
  out.cookie = setCookieOf(ws.SetCookies()).value_or("");
  ws.SendText(joinMessage({{"login_id", jsonString(loginID)}, {"password", jsonString(password)}}));
  auto m = ws.Read();
  if (!m) throw std::runtime_error("no answer to the sign-in of " + loginID);
  out.answer = parseObject(m->data);
  return out;
}

// A first sign-in with an issued password: the password is replaced, then the map joined.
Joined firstJoin(const RoomServer& s, const std::string& loginID, const std::string& issued, const std::string& map) {
  // The change runs on its own endpoint and connection. Its answer is just the confirmation, with
  // no use made of it for joining, which is why a normal sign-in follows.
  WsClient change(s.port, "/ws?action=change-password", s.origin());
  change.SendText(joinMessage(
      {{"login_id", jsonString(loginID)}, {"password", jsonString(issued)}, {"new_password", jsonString(kChosen)}}));
  auto changed = change.Read();
  if (!changed || parseObject(changed->data).at("type") != "password_changed")
    throw std::runtime_error("password change of " + loginID + ": " + (changed ? changed->data : "(closed)"));
  // Signing in again proves that the new password works and fetches the grant. The cookie from
  // this second connection has to be the one passed on, since it came with that grant.
  SignIn in = signIn(s, loginID, kChosen);
  if (in.answer.at("type") != "maps")
    throw std::runtime_error("sign-in of " + loginID + ": " + json::serialize(in.answer));
  return welcomeOf(s, openJoin(s, map, in.cookie, str(in.answer.at("grant"))), in.cookie, loginID);
}

// Returns the password the server issued. boost::json's at() throws on a missing key, so a reply
// that issues no password ends the test here instead of handing an empty password to the sign-in.
std::string createAccount(const RoomServer& s, const std::string& cookie, const std::string& body) {
  HttpReply r = post(s.port, "/api/admin/accounts", body, cookie);
  if (r.status != 200) throw std::runtime_error("create: " + r.body);
  return str(parseObject(r.body).at("issued").at("initial_password"));
}

// Takes the ids of the people in the room from the status reply, in the server's order, so that a
// test can compare the whole list and notice an extra participant as well as a missing one.
std::vector<std::string> userIDs(const RoomServer& s, const std::string& cookie) {
  std::vector<std::string> ids;
  const json::object status = parseObject(get(s.port, "/api/admin/status", cookie).body);
  for (const auto& u : status.at("users").as_array()) ids.push_back(str(u.at("id")));
  return ids;
}

TEST(AdminDataTest, AccountChangesReachTheParticipantsInTheRoom) {
  RoomServer s(adminConfig("  auth_mode: account\n"), layOpenMap);
  const std::string cookie = login(s.port);
  struct Case {
    std::string login;
    std::string path;  // the change made while the participant is in the room
    std::string body;
    // True if the change must throw the participant out with a "kicked" error; false if the
    // connection must survive it.
    bool leaves;
  };
  // JSON text for a list holding just the open map, pasted unquoted into the request bodies.
  const std::string open = std::string("[\"") + kOpenMapID + "\"]";
  // Alice is disabled, bob loses the map he is on, carol's password is reset and dave is deleted.
  // Carol's id is sent in capitals and dave's with spaces around it, so these two also check that
  // the server tidies an id before looking it up. Erin must stay last, because joined.back()
  // stands for her below.
  const std::vector<Case> cases = {
      {"alice", "/api/admin/accounts", R"({"login_id":"alice","display_name":"A","enabled":false})", true},
      {"bob", "/api/admin/accounts", R"({"login_id":"bob","display_name":"B","maps":["01-round"]})", true},
      {"carol", "/api/admin/accounts/reset-password", R"({"login_id":"CAROL"})", true},
      {"dave", "/api/admin/accounts/delete", R"({"login_id":" dave "})", true},
      // A change that leaves the account its map and its password: it stays.
      {"erin", "/api/admin/accounts",
       R"({"login_id":"erin","display_name":"E","note":"moved desks","maps":)" + open + "}", false},
  };
  // Runs parallel to `cases` by index and keeps the connections open; a participant whose Joined
  // were dropped here would leave the room for the wrong reason.
  std::vector<Joined> joined;
  // Everybody joins before the first change is made, so a change that threw out the wrong person
  // would show up in the final list of users.
  for (const Case& c : cases) {
    const std::string issued = createAccount(
        s, cookie, R"({"login_id":)" + jsonString(c.login) + R"(,"display_name":"N","maps":)" + open + "}");
    // The alphabet is that of Base32, at 5 bits a character, so 26 characters carry 130 bits.
    EXPECT_TRUE(std::regex_match(issued, std::regex("[A-Z2-7]{26}")));
    joined.push_back(firstJoin(s, c.login, issued, kOpenMapID));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.login);
    HttpReply r = post(s.port, c.path, c.body, cookie);
    ASSERT_EQ(r.status, 200) << r.body;
    if (c.leaves) {
      // Reads past whatever the room sent in the meantime, such as news of the others joining and
      // leaving, until an error message arrives; that message is the last element.
      auto last = readThrough(*joined[i].ws, isType("error"));
      EXPECT_EQ(parseObject(last.back().data).at("code"), "kicked");
    }
  }
  EXPECT_EQ(userIDs(s, cookie), std::vector<std::string>{joined.back().id}) << "only erin is still in the room";

  // What each account can do now.
  EXPECT_EQ(signIn(s, "alice", kChosen).answer.at("code"), "bad_password") << "disabled";
  // Only bob's map list was edited, so his chosen password still works and the sign-in shows the
  // new list.
  auto bob = signIn(s, "bob", kChosen).answer;
  ASSERT_EQ(bob.at("type"), "maps");
  std::vector<std::string> bobMaps;
  for (const auto& m : bob.at("maps").as_array()) bobMaps.push_back(str(m.at("id")));
  EXPECT_EQ(bobMaps, std::vector<std::string>{"01-round"});
  EXPECT_EQ(signIn(s, "carol", kChosen).answer.at("code"), "bad_password") << "the chosen password is gone";
  // A deleted account gets the same code as a disabled one and as a wrong password, so the answer
  // does not tell which of them it was.
  EXPECT_EQ(signIn(s, "dave", kChosen).answer.at("code"), "bad_password");

  // The list shows what the screens changed, and no password.
  HttpReply list = get(s.port, "/api/admin/accounts", cookie);
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> ids;
  const json::object listed = parseObject(list.body);
  for (const auto& a : listed.at("accounts").as_array()) ids.push_back(str(a.at("login_id")));
  EXPECT_EQ(ids, (std::vector<std::string>{"alice", "bob", "carol", "erin"}));
  // "$2" is how a bcrypt hash begins, so this looks for a leaked hash and not just for a plain
  // password.
  EXPECT_EQ(list.body.find("$2"), std::string::npos);
  EXPECT_EQ(list.Header("Cache-Control"), "no-store");

  // Ids that no account has.
  struct Unknown {
    std::string path;
    // The two endpoints word the error alike but differ in status: 400 for the reset, 404 for the
    // deletion.
    int status;
  };
  for (const Unknown& u :
       {Unknown{"/api/admin/accounts/reset-password", 400}, Unknown{"/api/admin/accounts/delete", 404}}) {
    // Dave was deleted by the loop above, so an id that once existed must be treated like one that
    // never did.
    for (const char* id : {"dave", "nobody", "u-0123456789ab"}) {
      HttpReply r = post(s.port, u.path, R"({"login_id":)" + jsonString(id) + "}", cookie);
      EXPECT_EQ(r.status, u.status) << u.path << " " << id;
      EXPECT_EQ(errorOf(r), "指定されたユーザーIDが見つかりません") << u.path << " " << id;
    }
  }
  // The administrator may not pick the first password: a body that carries one is refused
  // outright, not accepted with the field ignored.
  HttpReply password = post(s.port, "/api/admin/accounts",
                            R"({"login_id":"frank","display_name":"F","password":"frank-password-1"})", cookie);
  EXPECT_EQ(password.status, 400);
  EXPECT_EQ(errorOf(password), "初期パスワードは自動発行されます");
}

// The map choice of the account dialog as the screen sends it: "all maps" is null, and a
// newcomer created that way sees every map once signed in, as does an account whose
// list is lifted again; only an empty list leaves no map.
TEST(AdminDataTest, TheMapChoiceOfTheScreenDecidesWhatANewcomerSees) {
  RoomServer s(adminConfig("  auth_mode: account\n"), layOpenMap);
  const std::string cookie = login(s.port);
  // Works on the status reply and on a sign-in answer, as both hold a "maps" array of objects with
  // an "id". Sorting makes the comparison independent of the order in which the server lists them.
  auto mapsOf = [&](const json::object& answer) {
    std::vector<std::string> ids;
    for (const auto& m : answer.at("maps").as_array()) ids.push_back(str(m.at("id")));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::string kOnly = std::string("[\"") + kOpenMapID + "\"]";
  struct Case {
    std::string name;
    std::string createMaps;  // "maps" of the creating request
    // The text "null" is not empty, so it does send an edit, one that lifts the restriction; an
    // empty string sends none.
    std::string laterMaps;   // "maps" of an edit after the first sign-in, or empty
    bool everyMap;           // else exactly what the last list says
    // Compared only if everyMap is false; the rows that expect all maps leave it empty.
    std::vector<std::string> listed;
  };
  // Take "one map, then all": the account is created with the open map alone, the edit sends null,
  // and the sign-in after it must show the full list. "No map" and "all maps" differ only in []
  // against null, which the server must not confuse.
  const std::vector<Case> cases = {
      {"all maps", "null", "", true, {}},
      {"one map", kOnly, "", false, {kOpenMapID}},
      {"no map", "[]", "", false, {}},
      {"one map, then all", kOnly, "null", true, {}},
      {"all, then none", "null", "[]", false, {}},
  };
  // Every loaded map, as the administrator sees them (none is hidden here).
  const std::vector<std::string> every = mapsOf(parseObject(get(s.port, "/api/admin/status", cookie).body));
  // With a single map loaded, "all maps" and "one map" would give the same list and the cases
  // would prove nothing.
  ASSERT_GT(every.size(), 1u);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "newcomer" + std::to_string(n++);
    const std::string issued = createAccount(
        s, cookie, R"({"login_id":")" + id + R"(","display_name":"新人","maps":)" + c.createMaps + "}");
    const json::object listed = parseObject(get(s.port, "/api/admin/accounts", cookie).body);
    for (const auto& a : listed.at("accounts").as_array()) {
      if (a.at("login_id") == id.c_str()) {
        // Compares parsed JSON, which keeps null and an empty array apart.
        EXPECT_EQ(a.at("maps"), json::parse(c.createMaps)) << "the list shows what was sent";
      }
    }
    // The first sign-in replaces the issued password; the next one lists the maps.
    WsClient change(s.port, "/ws?action=change-password", s.origin());
    change.SendText(joinMessage(
        {{"login_id", jsonString(id)}, {"password", jsonString(issued)}, {"new_password", jsonString(kChosen)}}));
    auto changed = change.Read();
    ASSERT_TRUE(changed && parseObject(changed->data).at("type") == "password_changed")
        << (changed ? changed->data : "(closed)");
    // The edit goes to the same endpoint as the creation; the login_id that already exists makes
    // it a change. It has to come before the sign-in below, whose answer is then expected to
    // follow the later list.
    if (!c.laterMaps.empty()) {
      HttpReply edited = post(
          s.port, "/api/admin/accounts",
          R"({"login_id":")" + id + R"(","display_name":"新人","maps":)" + c.laterMaps + "}", cookie);
      ASSERT_EQ(edited.status, 200) << edited.body;
    }
    const json::object answer = signIn(s, id, kChosen).answer;
    // An account without maps still signs in: the answer is of type "maps" with an empty array,
    // not an error.
    ASSERT_EQ(answer.at("type"), "maps") << json::serialize(answer);
    if (c.everyMap) {
      EXPECT_EQ(mapsOf(answer), every);
    } else {
      EXPECT_EQ(mapsOf(answer), c.listed);
    }
  }
}

TEST(AdminDataTest, ImportReportsItsPasswordsOnceAndTheExportGoesBackIn) {
  RoomServer s(adminConfig("  auth_mode: account\n"), layOpenMap);
  const std::string cookie = login(s.port);
  // Wraps the CSV text as a JSON string and waits for the import to finish, so the reply is the
  // final report.
  auto importCSV = [&](const std::string& csv) {
    return post(s.port, "/api/admin/accounts/import", R"({"csv":)" + jsonString(csv) + "}", cookie);
  };
  // One upload covers several forms at once: a byte order mark, Japanese column names, CRLF line
  // ends, an id with a capital letter, a quoted note that looks like a formula, and a row that
  // stops before the note.
  const std::string csv =
      std::string(kBOM) + "ユーザーID,表示名,メモ\r\nTaro,山田 太郎,\"=1+1\"\r\nhanako,佐藤 花子\r\njiro,次郎,2F\r\n";
  HttpReply first = importCSV(csv);
  ASSERT_EQ(first.status, 200) << first.body;
  const json::object report = parseObject(first.body);
  EXPECT_EQ(report.at("imported"), 3);
  // A reference into `report`, which must stay alive while it is used. The entries follow the rows
  // of the file, so taro comes first here although he is last in the export.
  const json::array& issued = report.at("issued").as_array();
  ASSERT_EQ(issued.size(), 3u);
  EXPECT_EQ(issued[0].at("login_id"), "taro");
  // An issued password is the account's: it signs in, and must be changed first.
  const std::string taroPassword = str(issued[0].at("initial_password"));
  // The issued password is accepted as correct, yet the sign-in gives no maps until it has been
  // replaced.
  EXPECT_EQ(signIn(s, "taro", taroPassword).answer.at("code"), "password_change_required");
  // Taro stays connected from here on; the check after the second import needs him in the room.
  Joined taro = firstJoin(s, "taro", taroPassword, kOpenMapID);
  EXPECT_EQ(userIn(taro.welcome, taro.id).at("name"), "山田 太郎");

  // Imported again: nothing new, so no password is shown again.
  HttpReply again = importCSV(csv);
  ASSERT_EQ(again.status, 200);
  // "imported" counts the rows taken in, not the accounts created, so it is 3 again while "issued"
  // is empty.
  EXPECT_EQ(again.body, "{\"imported\":3,\"issued\":[],\"ok\":true}\n");
  EXPECT_EQ(userIDs(s, cookie), std::vector<std::string>{taro.id}) << "an import re-checks nobody";

  // Uploads that are refused store nothing.
  std::string huge = "login_id,display_name\n";
  while (huge.size() < 400 * 1024) huge += "member" + std::to_string(huge.size()) + ",Name\n";
  struct Refused {
    std::string name;
    std::string body;  // the raw request body
    // Left empty if the message ends in the parser's own wording; then only its fixed beginning is
    // compared.
    std::string error;
  };
  const std::vector<Refused> refused = {
      {"empty", R"({"csv":""})", "インポート対象の行がありません"},
      {"larger than a request may be", R"({"csv":)" + jsonString(huge) + "}", "リクエスト形式が不正です"},
      {"not CSV", R"({"csv":)" + jsonString("<?xml version=\"1.0\"?>\n<users/>") + "}", ""},
      {"invalid UTF-8", "{\"csv\":\"newbie,\xff\xfe\"}", "リクエスト形式が不正です"},
      {"a password column", R"({"csv":"login_id,display_name,password\nnewbie,N,secret"})",
       "CSVからパスワード列を除いてください"},
      {"a bad row after good ones", R"({"csv":"newbie,N\nnew bie,N"})",
       "2行目: ユーザーIDは半角英数字・記号（._@-）1〜64文字で指定してください"},
  };
  for (const Refused& r : refused) {
    HttpReply answer = post(s.port, "/api/admin/accounts/import", r.body, cookie);
    EXPECT_EQ(answer.status, 400) << r.name << ": " << answer.body;
    if (r.error.empty()) {
      EXPECT_TRUE(errorOf(answer).starts_with("CSVの解析に失敗しました: ")) << r.name << ": " << answer.body;
    } else {
      EXPECT_EQ(errorOf(answer), r.error) << r.name;
    }
  }

  // The export, and its id, name and note columns back in as an import.
  HttpReply exported = get(s.port, "/api/admin/accounts/export", cookie);
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(exported.Header("Content-Disposition"), "attachment; filename=\"velmora-accounts.csv\"");
  EXPECT_EQ(exported.Header("Cache-Control"), "private, no-store");
  ASSERT_TRUE(
      exported.body.starts_with(std::string(kBOM) + "login_id,display_name,enabled,note,last_login_at,created_at\n"));
  std::vector<std::vector<std::string>> rows;
  {
    std::string line;
    // Skips the byte order mark and cuts at line breaks. A row is stored when its line break is
    // met, so the last one counts only because the export ends with a line break.
    for (char c : exported.body.substr(3)) {
      if (c != '\n') {
        line += c;
        continue;
      }
      // Starts with one empty field so that fields.back() is valid before the first character.
      std::vector<std::string> fields(1);
      bool inQuotes = false;
      // Quotes are dropped and merely switch whether a comma separates, so "\t=1+1" in quotes
      // comes out as a tab followed by =1+1. That is enough for this data, which has no quotes or
      // line breaks inside a field.
      for (char f : line) {
        if (f == '"')
          inQuotes = !inQuotes;
        else if (f == ',' && !inQuotes)
          fields.emplace_back();
        else
          fields.back() += f;
      }
      rows.push_back(fields);
      line.clear();
    }
  }
  // The header and three accounts. A fourth account would mean that one of the refused uploads,
  // such as the one with "newbie", had left something behind.
  ASSERT_EQ(rows.size(), 4u) << exported.body;
  // The two timestamps cannot be predicted, so they are compared with themselves; the line still
  // fixes the number of columns and the other values. The note gained a tab in front because it
  // begins with "=", which a spreadsheet would otherwise take for a formula.
  EXPECT_EQ(rows[3], (std::vector<std::string>{"taro", "山田 太郎", "1", "\t=1+1", rows[3][4], rows[3][5]}));
  EXPECT_FALSE(rows[3][4].empty()) << "taro has signed in";
  // The export with all its columns is not a valid import, so the way back below builds a CSV from
  // three of them.
  HttpReply asIs = importCSV(exported.body);
  EXPECT_EQ(asIs.status, 400);
  EXPECT_EQ(errorOf(asIs), "CSVからパスワード列を除いてください");
  // Picks fields 0, 1 and 3 of each row and starts at 1 to leave out the old header. The note is
  // quoted again and keeps its tab, so the import has to remove it.
  std::string back = "login_id,display_name,note\n";
  for (std::size_t i = 1; i < rows.size(); ++i) back += rows[i][0] + "," + rows[i][1] + ",\"" + rows[i][3] + "\"\n";
  // Taken before the import, as the state that the accounts must still have afterwards.
  const std::string listBefore = get(s.port, "/api/admin/accounts", cookie).body;
  HttpReply roundTrip = importCSV(back);
  ASSERT_EQ(roundTrip.status, 200) << roundTrip.body;
  EXPECT_EQ(roundTrip.body, "{\"imported\":3,\"issued\":[],\"ok\":true}\n");
  const json::array before = parseObject(listBefore).at("accounts").as_array();
  const json::array after = parseObject(get(s.port, "/api/admin/accounts", cookie).body).at("accounts").as_array();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    // The uploaded CSV has no columns for enabled, maps or last_login_at, so comparing them shows
    // that an import leaves alone what it does not mention.
    for (const char* key : {"login_id", "display_name", "note", "enabled", "maps", "last_login_at"})
      EXPECT_EQ(after[i].at(key), before[i].at(key)) << key;
  }
  // The list has no header row, so taro is at index 2 here but was at 3 in the export.
  EXPECT_EQ(after[2].at("note"), "=1+1") << "the guard's tab is gone again";
}

// A large import on the running server: the hashing runs on the import's own threads,
// so while it runs the other requests are answered, further imports are refused at once
// (never queued behind it), and the administrator's cancel leaves no account behind.
TEST(AdminDataTest, ALargeImportLeavesTheServerFreeAndCanBeCancelled) {
  RoomServer s(adminConfig("  auth_mode: account\n"), layOpenMap);
  const std::string cookie = login(s.port);
  std::string csv = "login_id,display_name\n";
  // Three thousand passwords to hash keep the import busy long enough for the requests below to be
  // made while it runs.
  for (int i = 0; i < 3000; ++i) csv += "bulk" + std::to_string(i) + ",会員" + std::to_string(i) + "\n";
  auto importStatus = [&] { return parseObject(get(s.port, "/api/admin/accounts/import/status", cookie).body); };

  // The waiting form, as a script would call it.
  auto bulk = std::async(std::launch::async, [&] {
    // Runs on another thread and uses csv, cookie and the server by reference. The future from
    // std::async waits in its destructor, so they outlive the request even if an ASSERT leaves the
    // test early.
    return post(s.port, "/api/admin/accounts/import", R"({"csv":)" + jsonString(csv) + "}", cookie);
  });
  json::object running;
  // Waits until at least one password is hashed, not just until the state changes. With 30000
  // rounds of 2 ms it gives up after a minute or somewhat more, and the ASSERT below then shows
  // the last state.
  for (int i = 0; i < 30000; ++i) {
    running = importStatus();
    if (running.at("state") == "hashing" && running.at("done").as_int64() > 0) break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(running.at("state"), "hashing") << json::serialize(running);
  EXPECT_EQ(running.at("total"), 3000);

  // More imports than the server has threads for its blocking requests: each is refused.
  std::vector<std::future<HttpReply>> more;
  for (int i = 0; i < 6; ++i) {
    // The number is captured by value because the loop moves on while the thread runs; everything
    // else outlives the futures.
    more.push_back(std::async(std::launch::async, [&, i] {
      return post(s.port, "/api/admin/accounts/import",
                  R"({"csv":"extra)" + std::to_string(i) + R"(,Extra"})", cookie);
    }));
  }
  for (auto& f : more) {
    HttpReply r = f.get();
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(errorOf(r), "別のCSVインポートを実行中です。完了するか中止されてから、もう一度お試しください");
  }
  HttpReply status = get(s.port, "/api/admin/status", cookie);
  EXPECT_EQ(status.status, 200);
  HttpReply list = get(s.port, "/api/admin/accounts", cookie);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(importStatus().at("state"), "hashing") << "all of that was answered while the import ran";

  // The cancel has to come before bulk.get(), which would otherwise wait for the whole import to
  // finish.
  HttpReply cancel = post(s.port, "/api/admin/accounts/import/cancel", "{}", cookie);
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  HttpReply answer = bulk.get();
  // The waiting request is answered with the same 409 status as the refused imports, so the
  // message is what tells a cancelled import from a busy server.
  EXPECT_EQ(answer.status, 409) << answer.body;
  EXPECT_EQ(errorOf(answer), "CSVインポートを中止しました。アカウントは登録されていません");
  EXPECT_EQ(importStatus().at("state"), "cancelled");
  // An empty list also shows that none of the six refused imports was carried out later.
  EXPECT_EQ(get(s.port, "/api/admin/accounts", cookie).body, "{\"accounts\":[]}\n");
}

// --- the activity log

// The log view, polled until `until` holds (the room hands its records to a writer thread).
json::object logView(const RoomServer& s, const std::string& cookie, const std::string& query,
                     const std::function<bool(const json::object&)>& until) {
  json::object view;
  // A steady clock keeps the wait at five seconds even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    HttpReply r = get(s.port, "/api/admin/logs" + query, cookie);
    if (r.status != 200) throw std::runtime_error("log view: " + r.body);
    view = parseObject(r.body);
    // The condition is tested after each request, so at least one is made. On a timeout the last
    // view is returned instead of an exception, and the caller's comparison can show what was in
    // it.
    if (until(view) || std::chrono::steady_clock::now() > deadline) return view;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> eventsOf(const json::object& view) {
  std::vector<std::string> out;
  // A view without entries may hold null instead of an array, on which as_array() would throw.
  if (view.at("entries").is_null()) return out;
  for (const auto& e : view.at("entries").as_array()) out.push_back(str(e.at("event")));
  return out;
}

std::function<bool(const json::object&)> hasEntries(std::size_t n) {
  // Captures n by value because the function returned outlives this call.
  return [n](const json::object& v) { return eventsOf(v).size() >= n; };
}

TEST(AdminDataTest, TheDayOfTheRoomReadAndDownloaded) {
  RoomServer s(adminConfig(), layOpenMap);
  const std::string cookie = login(s.port);
  Joined a = joinMap(s, "あおい", kOpenMapID);
  Joined b = joinMap(s, "=ゆうき", kOpenMapID);
  ASSERT_EQ(post(s.port, "/api/admin/users/mute", R"({"id":)" + jsonString(b.id) + "}", cookie).status, 200);
  ASSERT_EQ(post(s.port, "/api/admin/users/kick", R"({"id":)" + jsonString(b.id) + "}", cookie).status, 200);
  // Closed last, so this is the final event of the day, with nobody left in the room: the CSV
  // check below expects a count of 0 beside it.
  a.ws->Close();

  const json::object all = logView(s, cookie, "", hasEntries(5));
  // Only one "leave" is expected for two departures: the kick stands for the second participant's
  // and is not followed by a leave of its own.
  EXPECT_EQ(eventsOf(all), (std::vector<std::string>{"join", "join", "force_mute", "kick", "leave"}));
  EXPECT_EQ(all.at("dates").as_array().front(), today().c_str());
  const json::object& summary = all.at("summary").as_object();
  EXPECT_EQ(summary.at("date"), today().c_str());
  EXPECT_EQ(summary.at("peak_users"), 2);
  EXPECT_EQ(summary.at("join_count"), 2);
  EXPECT_EQ(summary.at("total_events"), 5);
  // Entries run from oldest to newest, so index 1 is the second join.
  const json::object& joinedB = all.at("entries").as_array()[1].as_object();
  EXPECT_EQ(joinedB.at("user_id"), b.id.c_str());
  EXPECT_EQ(joinedB.at("name"), "=ゆうき");
  EXPECT_EQ(joinedB.at("ip"), "127.0.0.1");

  struct Case {
    std::string query;
    std::vector<std::string> events;
  };
  // The presence filter drops the force_mute. A limit keeps the newest entries but leaves them in
  // time order, so limit=2 gives kick, then leave; limit=0 gives all five.
  const std::vector<Case> cases = {
      {"?type=presence", {"join", "join", "kick", "leave"}},
      {"?type=presence&limit=2", {"kick", "leave"}},
      {"?date=" + today() + "&limit=1", {"leave"}},
      {"?type=moderation", {}},
      {"?type=chat", {}},
      {"?limit=0", {"join", "join", "force_mute", "kick", "leave"}},
  };
  for (const Case& c : cases) {
    // Needs no waiting: the five records were already seen above, so the first answer is complete.
    json::object view = logView(s, cookie, c.query, [](const json::object&) { return true; });
    EXPECT_EQ(eventsOf(view), c.events) << c.query;
    // The summary covers the whole day whatever the filter: the chat query returns no entries and
    // still reports 5.
    EXPECT_EQ(view.at("summary").at("total_events"), 5) << c.query;
  }
  HttpReply bad = get(s.port, "/api/admin/logs?date=2024-1-5", cookie);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "日付形式は YYYY-MM-DD で指定してください");

  // The same day as CSV and as JSON lines.
  HttpReply csv = get(s.port, "/api/admin/logs/download?type=presence", cookie);
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"velmora-log-" + today() + ".csv\"");
  EXPECT_EQ(csv.Header("Cache-Control"), "private, no-store");
  EXPECT_EQ(csv.Header("Content-Length"), std::to_string(csv.body.size()));
  ASSERT_TRUE(csv.body.starts_with(std::string(kBOM) +
                                   "日時,種別,同時参加者数,ログインID,名前,セッションID,滞在秒数,接続元IP,理由\n"));
  std::vector<std::string> lines;
  // Steps from one line break to the next, with `at` as the start of the current line; text after
  // the last line break would be left out.
  for (std::size_t at = 0, nl; (nl = csv.body.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(csv.body.substr(at, nl - at));
  // The header and the four presence events; the force_mute is filtered out.
  ASSERT_EQ(lines.size(), 5u) << csv.body;
  // Read by column: a join, 2 people present, no login id because this room has no accounts, the
  // name guarded with a tab and quoted, the session id, no length of stay yet, and the address.
  EXPECT_NE(lines[2].find(",入室,2,,\"\t=ゆうき\"," + b.id + ",,127.0.0.1,"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(",強制退室,"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find(",退室,0,,あおい,"), std::string::npos) << lines[4];

  // The format is given in capitals and must be accepted all the same. Without a type filter the
  // download has to contain the same five events as the unfiltered view.
  HttpReply jsonl = get(s.port, "/api/admin/logs/download?format=JSONL&date=" + today(), cookie);
  ASSERT_EQ(jsonl.status, 200);
  EXPECT_EQ(jsonl.Header("Content-Type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(jsonl.Header("Content-Disposition"), "attachment; filename=\"velmora-log-" + today() + ".jsonl\"");
  std::vector<std::string> events;
  for (std::size_t at = 0, nl; (nl = jsonl.body.find('\n', at)) != std::string::npos; at = nl + 1)
    events.push_back(str(parseObject(jsonl.body.substr(at, nl - at)).at("event")));
  EXPECT_EQ(events, eventsOf(all));

  HttpReply badDownload = get(s.port, "/api/admin/logs/download?date=2025/04/01", cookie);
  EXPECT_EQ(badDownload.status, 400);
  // The download endpoint reports errors as plain text, not as JSON, so the body is compared
  // directly and not through errorOf.
  EXPECT_EQ(badDownload.body, "日付形式は YYYY-MM-DD で指定してください\n");
  EXPECT_EQ(badDownload.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(AdminDataTest, RetentionPrunesAndTheModerationSwitchDecidesWhatIsRecorded) {
  // Retention starts at 0 and is set to 5 further down, so the change of the setting is what has
  // to remove the old file.
  RoomServer s(adminConfig("  log_retention_days: 0\n"), layOpenMap);
  const std::string cookie = login(s.port);
  const std::string logs = s.dir / "logs";
  // The ages 1, 4 and 10 lie on both sides of the later limit of 5 days. The records are written
  // straight into the log directory under the name the server uses for a day's file.
  for (int n : {1, 4, 10})
    s.dir.Write("logs/room-" + daysAgo(n) + ".jsonl", R"({"ts":")" + daysAgo(n) +
                                                          R"(T10:00:00+09:00","event":"join","user_count":1})"
                                                          "\n");

  // The number is sent as a string, which must be refused and not converted.
  HttpReply refused = post(s.port, "/api/admin/settings/log-retention", R"({"days":"5"})", cookie);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused), "ログ保存日数は0以上の整数で指定してください");
  HttpReply five = post(s.port, "/api/admin/settings/log-retention", R"({"days":5})", cookie);
  ASSERT_EQ(five.status, 200);
  EXPECT_EQ(five.body, "{\"days\":5}\n");
  // Checked straight after the reply without any waiting, so the pruning must be finished before
  // the server answers.
  EXPECT_FALSE(fs::exists(logs + "/room-" + daysAgo(10) + ".jsonl"));
  EXPECT_TRUE(fs::exists(logs + "/room-" + daysAgo(4) + ".jsonl"));
  // Reads the file from disk again to show that the setting was saved and not just applied in
  // memory.
  EXPECT_EQ(config::Load(s.dir / "config.yaml")->Server.LogRetentionDays, 5);
  json::array dates = parseObject(get(s.port, "/api/admin/logs", cookie).body).at("dates").as_array();
  // Today heads the list although nobody has joined yet; the other days follow from newest to
  // oldest.
  EXPECT_EQ(dates, json::array({today().c_str(), daysAgo(1).c_str(), daysAgo(4).c_str()}));
  EXPECT_EQ(parseObject(get(s.port, "/api/admin/status", cookie).body).at("log_retention_days"), 5);

  // Chat that matches a rule is recorded only while the switch is on. A kick after each
  // message is the marker: the room records in order, so a message not recorded before
  // its kick was not recorded at all.
  auto chatThenKick = [&](const std::string& text) {
    Joined j = joinMap(s, "みどり", kOpenMapID);
    j.ws->SendText(R"({"type":"chat","text":)" + jsonString(text) + "}");
    j.ws->SendText(R"({"type":"reaction","reaction":"clap"})");
    // Waits for the participant's own reaction to come back. It was sent after the chat on the
    // same connection, so by then the room has dealt with the chat and the kick cannot overtake
    // it.
    readThrough(*j.ws, isType("reaction", j.id));
    EXPECT_EQ(post(s.port, "/api/admin/users/kick", R"({"id":)" + jsonString(j.id) + "}", cookie).status, 200);
    return j.id;
  };
  auto kicked = [&](const std::string& id) {
    // The id is captured by value since the lambda outlives the call. Matching on the id keeps the
    // kick of an earlier round, with the same name, from ending the wait too soon.
    return [id](const json::object& v) {
      if (v.at("entries").is_null()) return false;
      for (const auto& e : v.at("entries").as_array())
        if (e.at("event") == "kick" && e.at("user_id") == id.c_str()) return true;
      return false;
    };
  };
  const std::string off1 = chatThenKick("ＳＥＮＤ ＭＥ ＮＵＤＥＳ (off)");
  // Waits for the kick to be in the log before the switch is turned, so this message is over and
  // done with under the old setting.
  logView(s, cookie, "?type=presence", kicked(off1));

  // A missing value and one of the wrong type are both refused; neither is taken to mean on or
  // off.
  for (const char* body : {R"({})", R"({"enabled":"yes"})"}) {
    HttpReply r = post(s.port, "/api/admin/settings/moderation-log", body, cookie);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), "要確認の投稿を記録するか指定してください");
  }
  HttpReply on = post(s.port, "/api/admin/settings/moderation-log", R"({"enabled":true})", cookie);
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "{\"enabled\":true}\n");
  EXPECT_TRUE(config::Load(s.dir / "config.yaml")->Server.ModerationLog);
  const std::string onID = chatThenKick("みんなで無視しよう (on)");
  logView(s, cookie, "?type=presence", kicked(onID));

  ASSERT_EQ(post(s.port, "/api/admin/settings/moderation-log", R"({"enabled":false})", cookie).status, 200);
  EXPECT_FALSE(config::Load(s.dir / "config.yaml")->Server.ModerationLog);
  const std::string off2 = chatThenKick("kill yourself (off again)");
  logView(s, cookie, "?type=presence", kicked(off2));

  // The last kick has already been seen in the log, so the first answer is final and no polling is
  // needed.
  json::object flagged = logView(s, cookie, "?type=moderation", [](const json::object&) { return true; });
  // Three messages were sent and just the middle one, posted with the switch on, may appear.
  ASSERT_EQ(eventsOf(flagged).size(), 1u) << json::serialize(flagged);
  const json::object& entry = flagged.at("entries").as_array()[0].as_object();
  EXPECT_EQ(entry.at("user_id"), onID.c_str());
  EXPECT_EQ(entry.at("moderation").at("categories"), json::array({"bullying"}));
  EXPECT_EQ(entry.at("moderation").at("message"), "みんなで無視しよう (on)");
  HttpReply csv = get(s.port, "/api/admin/logs/download?type=moderation", cookie);
  EXPECT_NE(csv.body.find(",要確認の投稿,"), std::string::npos) << csv.body;
  EXPECT_NE(csv.body.find(",bullying,みんなで無視しよう (on)\n"), std::string::npos) << csv.body;
}

TEST(AdminDataTest, ALineTooLongIsSkippedByTheDownloadAndTheView) {
  RoomServer s(adminConfig("  log_retention_days: 0\n"));
  const std::string cookie = login(s.port);
  const std::string date = daysAgo(2);
  std::string day;
  // The running user_count tells the records apart: finding 1999 later shows that the last one
  // before the long line got through.
  for (int i = 0; i < 2000; ++i)
    day += R"({"ts":")" + date + R"(T10:00:00+09:00","event":"join","user_count":)" + std::to_string(i) + "}\n";
  // One line of 600 KiB that is not JSON either, placed between good records so that the reader
  // must find its way back to the next line.
  day += std::string(600 * 1024, 'x') + "\n";
  // 4321 lies outside the 0 to 1999 used above, so it can come only from this record after the
  // long line.
  day += R"({"ts":")" + date + R"(T11:00:00+09:00","event":"leave","user_count":4321})" "\n";
  s.dir.Write("logs/room-" + date + ".jsonl", day);

  for (const char* format : {"csv", "jsonl"}) {
    SCOPED_TRACE(format);
    // Talks to the server in raw bytes, so the announced length can be held against what really
    // arrived.
    const std::string raw = RawExchange(s.port,
                                        "GET /api/admin/logs/download?format=" + std::string(format) + "&date=" + date +
                                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n",
                                        5000);
    const std::size_t headEnd = raw.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << raw.substr(0, 300);
    const std::string head = raw.substr(0, headEnd);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(head, m, std::regex("Content-Length: (\\d+)"))) << head;
    // Starts after the four bytes of the blank line. If the skipped line were counted in the
    // announced length but left out of the body, the two sizes would differ.
    const std::string body = raw.substr(headEnd + 4);
    // Whole, with the records before and after the long line.
    EXPECT_EQ(body.size(), std::stoul(m[1]));
    // Wrapping the format in std::string compares the text; == between two char pointers would
    // compare addresses.
    EXPECT_NE(body.find(std::string(format) == "csv" ? ",入室,1999," : R"("user_count":1999)"), std::string::npos);
    EXPECT_NE(body.find(std::string(format) == "csv" ? ",退室,4321," : R"("user_count":4321)"), std::string::npos);
  }
  // limit=1 asks for the newest record, the one behind the long line, so the view has to get past
  // that line too.
  HttpReply view = get(s.port, "/api/admin/logs?date=" + date + "&limit=1", cookie);
  EXPECT_EQ(view.status, 200);
  EXPECT_NE(view.body.find(R"("user_count":4321)"), std::string::npos) << view.body;
}

}  // namespace
}  // namespace velmora::testing
