// The room in the account mode, from the outside: accounts live in the SQLite file that
// the server opens, a browser signs in with its login id, replaces the issued password at
// the first sign-in, sees only its permitted maps, and every entry and exit lands in the
// day's activity log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "accounts/store.h"
#include "room_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// 22 ASCII characters, so it meets the rule the refusal messages below state: at least 12
// characters and at most 72 bytes in UTF-8.
constexpr const char* kNewPassword = "violet-harbour-lantern";

// `more` is pasted straight after the two fixed lines, so it must be whole lines with the same
// two-space indent and a final newline.
RoomConfig accountConfig(std::string more = "") {
  RoomConfig c;
  c.server = "  auth_mode: account\n  moderation_log: true\n" + more;
  return c;
}

// Throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
// value. Tests call it both in the setup callback and later on the file of a running server, which
// then has a second user of the same database.
std::unique_ptr<accounts::Store> openStore(const std::string& path) {
  auto store = accounts::Store::Open(path);
  if (!store) throw std::runtime_error("open store: " + store.error().message);
  return std::move(*store);
}

// Creates an account and returns its issued password.
std::string createAccount(accounts::Store& store, const std::string& id, const std::string& name,
                          std::optional<accounts::MapAccess> maps = std::nullopt) {
  // Two layers are checked: the call can fail, and it can succeed without handing back an issued
  // password. Either case throws, so the double dereference in the return is valid.
  auto issued = store.Upsert(id, name, "", std::nullopt, maps);
  if (!issued || !*issued) throw std::runtime_error("create " + id);
  return (*issued)->Password;
}

// The first answer of a connection that sends one join message.
boost::json::object firstAnswer(const RoomServer& s, const std::string& target, const std::string& message,
                                const std::string& cookie = "") {
  // The connection lives only as long as this call. A message that carries a grant needs the
  // cookie of the list connection that got the grant; password messages go without one.
  WsClient ws(s.port, target, s.origin(), cookieHeader(cookie));
  ws.SendText(message);
  auto m = ws.Read();
  if (!m) throw std::runtime_error("no answer on " + target + ": " + ws.ReadFailure());
  return parseObject(m->data);
}

// An empty name is left out of the message altogether rather than sent as an empty string; that is
// the case in which the server uses the account's display name.
std::string signIn(const std::string& login, const std::string& password, const std::string& name = "") {
  std::vector<std::pair<std::string, std::string>> members{{"login_id", jsonString(login)},
                                                           {"password", jsonString(password)}};
  if (!name.empty()) members.emplace_back("name", jsonString(name));
  return joinMessage(members);
}

// The answer is either the map list with its grant or an error object, so callers look at its type
// or code first. The cookie belongs with the grant: a later join sends both.
struct AccountList {
  boost::json::object answer;
  std::string cookie;
};

// The cookie is taken from the upgrade response, before any message is sent, so it is filled in
// even when the sign-in is then refused. It is empty if the server set none.
AccountList listAs(const RoomServer& s, const std::string& login, const std::string& password,
                   const std::string& name = "") {
  WsClient ws(s.port, "/ws?list=1", s.origin());
  AccountList out;
  out.cookie = setCookieOf(ws.SetCookies()).value_or("");
  ws.SendText(signIn(login, password, name));
  auto m = ws.Read();
  if (!m) throw std::runtime_error("no answer to the account list");
  out.answer = parseObject(m->data);
  return out;
}

// Entering takes two connections: the first trades the password for a grant and a cookie, the
// second joins with those two and never sends the password. A refused sign-in throws with the
// server's answer in the text.
Joined joinAs(const RoomServer& s, const std::string& login, const std::string& password, const std::string& map,
              const std::string& name = "") {
  AccountList list = listAs(s, login, password, name);
  if (list.answer.at("type") != "maps") throw std::runtime_error("list refused: " + boost::json::serialize(list.answer));
  return welcomeOf(s, openJoin(s, map, list.cookie, str(list.answer.at("grant"))), list.cookie, login);
}

// Keeps the order of the answer, so comparing the result with a vector checks the order of the
// maps as well as their ids.
std::vector<std::string> mapIDs(const boost::json::object& maps) {
  std::vector<std::string> ids;
  for (const auto& m : maps.at("maps").as_array()) ids.push_back(str(m.as_object().at("id")));
  return ids;
}

// Every record of every day file, in file order; waits until `until` holds (the room hands
// its records to a writer thread).
std::vector<boost::json::object> logRecords(const RoomServer& s,
                                            const std::function<bool(const std::vector<boost::json::object>&)>& until,
                                            std::chrono::milliseconds wait = 5s) {
  std::vector<boost::json::object> records;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Each pass reads all the files again from the start; without the clear, records from the pass
    // before would be counted twice.
    records.clear();
    // With an error code, a log directory that does not exist yet gives an empty loop instead of
    // an exception, and the next pass tries again.
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(s.dir / "logs", ec)) {
      if (f.path().filename().string().rfind("room-", 0) != 0) continue;
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) records.push_back(parseObject(line));
    }
    // The condition is tested before the clock, so there is at least one full read. On timeout the
    // records found so far are returned without an error; callers must check for what they need.
    if (until(records) || std::chrono::steady_clock::now() > deadline) return records;
    std::this_thread::sleep_for(20ms);
  }
}

// The lambda copies both strings, since it is called after the arguments are gone. Records without
// a user_id are passed over, because at() would throw on the missing member.
std::function<bool(const std::vector<boost::json::object>&)> hasEvent(const std::string& event, const std::string& user) {
  return [=](const std::vector<boost::json::object>& records) {
    for (const auto& r : records)
      if (r.at("event") == event.c_str() && r.contains("user_id") && r.at("user_id") == user.c_str()) return true;
    return false;
  };
}

// Returns the first match as a pointer into the caller's vector, so it is valid only while that
// vector lives unchanged; null when nothing matches.
const boost::json::object* findEvent(const std::vector<boost::json::object>& records, const std::string& event,
                                     const std::string& user) {
  for (const auto& r : records)
    if (r.at("event") == event.c_str() && r.contains("user_id") && r.at("user_id") == user.c_str()) return &r;
  return nullptr;
}

TEST(RoomAccountsTest, FirstSignInReplacesTheIssuedPasswordThenJoinsAndIsLogged) {
  // Filled in by the setup callback, which captures it by reference, so it has to be declared
  // before the server.
  std::string issued;
  RoomServer s(accountConfig(), [&](const TempDir& dir) {
    layOpenMap(dir);
    auto store = openStore(dir / "users.db");
    issued = createAccount(*store, "Alice", "アリス");
  });

  // The account was created as "Alice"; surrounding spaces and letter case make no difference at
  // sign-in. The issued password is correct here, yet the answer is a demand to change it instead
  // of a map list.
  auto first = listAs(s, "  ALICE ", issued);
  EXPECT_EQ(first.answer.at("code"), "password_change_required");
  EXPECT_EQ(first.answer.at("message"), "初期パスワードを変更してください");

  struct Change {
    const char* name;
    std::string old;
    std::string next;
    std::string code;
    std::string message;
  };
  // The lengths sit just outside the limits: "short-pw-11" has 11 characters against a minimum of
  // 12, and 73 bytes is one over 72. The last row offers a valid new password, so only the wrong
  // current one can be the cause.
  const Change refused[] = {
      {"eleven characters", issued, "short-pw-11", "password_change_failed",
       "新しいパスワードは12文字以上、UTF-8で72バイト以内にしてください"},
      {"73 bytes", issued, std::string(73, 'x'), "password_change_failed",
       "新しいパスワードは12文字以上、UTF-8で72バイト以内にしてください"},
      {"the issued password again", issued, issued, "password_change_failed", "現在とは異なるパスワードを指定してください"},
      {"wrong current password", "not-the-issued-one", kNewPassword, "bad_password",
       "ユーザーIDまたはパスワードが違います"},
  };
  for (const Change& c : refused) {
    auto answer = firstAnswer(s, "/ws?action=change-password",
                              joinMessage({{"login_id", jsonString("alice")},
                                           {"password", jsonString(c.old)},
                                           {"new_password", jsonString(c.next)}}));
    EXPECT_EQ(str(answer.at("code")), c.code) << c.name;
    EXPECT_EQ(str(answer.at("message")), c.message) << c.name;
  }

  // This also shows that the refusals above changed nothing: the issued password still works as
  // the current one.
  auto changed = firstAnswer(s, "/ws?action=change-password",
                             joinMessage({{"login_id", jsonString("alice")},
                                          {"password", jsonString(issued)},
                                          {"new_password", jsonString(kNewPassword)}}));
  EXPECT_EQ(changed.at("type"), "password_changed");
  EXPECT_EQ(listAs(s, "alice", issued).answer.at("code"), "bad_password");

  // Without a nickname the display name is used; the grant carries it into the join.
  Joined a = joinAs(s, "alice", kNewPassword, kOpenMapID);
  EXPECT_EQ(userIn(a.welcome, a.id).at("name"), "アリス");
  Joined b = joinAs(s, "alice", kNewPassword, kOpenMapID, "ありす");  // the same account again
  EXPECT_EQ(userIn(b.welcome, b.id).at("name"), "ありす");

  // The second session replaced the first.
  auto ended = a.ws->ReadUntil("session_replaced");
  // ReadUntil may come back empty, so this has to stop the test before the result is dereferenced.
  ASSERT_TRUE(ended) << a.ws->ReadFailure();
  EXPECT_NE(ended->find("同じユーザーIDで別の端末またはタブから入室したため、この画面は退室しました。"), std::string::npos);

  b.ws->Close();
  // Waits for the last event of the test, so that the earlier joins and the replaced session's
  // exit can be looked up in the same snapshot.
  auto records = logRecords(s, hasEvent("leave", b.id));
  const auto* joinedA = findEvent(records, "join", a.id);
  ASSERT_TRUE(joinedA) << s.log();
  EXPECT_EQ(joinedA->at("login_id"), "alice");
  EXPECT_EQ(joinedA->at("name"), "アリス");
  EXPECT_EQ(joinedA->at("ip"), "127.0.0.1");
  // The count includes the person who just entered; for an exit it is taken after leaving, hence 0
  // for the last one below.
  EXPECT_EQ(joinedA->at("user_count"), 1);
  const auto* replaced = findEvent(records, "leave", a.id);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->at("reason"), "session_replaced");
  const auto* left = findEvent(records, "leave", b.id);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->at("user_count"), 0);
  // An exit by simply closing the connection carries no reason member at all, unlike the replaced
  // session.
  EXPECT_FALSE(left->contains("reason"));
  // Replaced, then joined: the order in which the room saw them.
  auto at = [&](const boost::json::object* r) { return r - records.data(); };
  // Both pointers lead into the same vector, so subtracting its start gives their positions. With
  // the records join a, leave a, join b, leave b the check is 1 < 2.
  EXPECT_LT(at(replaced), at(findEvent(records, "join", b.id)));
}

TEST(RoomAccountsTest, SignInFailuresLookTheSameAndNothingIsLogged) {
  RoomServer s(accountConfig(), [&](const TempDir& dir) {
    auto store = openStore(dir / "users.db");
    createAccount(*store, "alice", "アリス");
    createAccount(*store, "bob", "ボブ");
    ASSERT_TRUE(store->Upsert("bob", "ボブ", "", false, std::nullopt));  // disabled
  });
  struct Case {
    const char* name;
    std::string login;
  };
  // The NUL case needs the explicit length of 7 (five letters, the NUL and "x"); built from the
  // bare literal, the string would end at "alice", which is a real account.
  const Case cases[] = {
      {"unknown id", "nobody"},
      {"disabled account", "bob"},
      {"quote", "alice'"},
      {"SQL fragment", "x' OR '1'='1"},
      {"statement", "alice; DROP TABLE users; --"},
      {"NUL byte", std::string("alice\0x", 7)},
      {"empty", ""},
      {"65 characters", std::string(65, 'a')},
  };
  for (const Case& c : cases) {
    // Code and message must be identical in every row, so that the answer does not tell an unknown
    // id from a disabled account.
    auto answer = listAs(s, c.login, "whatever-password-1").answer;
    EXPECT_EQ(answer.at("code"), "bad_password") << c.name;
    EXPECT_EQ(answer.at("message"), "ユーザーIDまたはパスワードが違います") << c.name;
  }
  // The accounts are all still there.
  auto store = openStore(s.dir / "users.db");
  auto all = store->List();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // A condition that never holds makes the helper wait out the whole 300 ms. Stopping at the first
  // empty read would prove nothing, since records are written with a delay.
  EXPECT_TRUE(logRecords(s, [](const auto&) { return false; }, 300ms).empty());
}

TEST(RoomAccountsTest, PermittedMapsShapeTheListAndTheJoin) {
  std::string issued;
  RoomServer s(accountConfig(), [&](const TempDir& dir) {
    layOpenMap(dir);
    auto store = openStore(dir / "users.db");
    issued = createAccount(*store, "carol", "キャロル", accounts::MapAccess(std::vector<std::string>{kOpenMapID}));
  });
  auto store = openStore(s.dir / "users.db");
  // The issued password only gets the demand for a change, so it must be replaced before the
  // account can receive a map list and a grant.
  auto changed = firstAnswer(s, "/ws?action=change-password",
                             joinMessage({{"login_id", jsonString("carol")},
                                          {"password", jsonString(issued)},
                                          {"new_password", jsonString(kNewPassword)}}));
  ASSERT_EQ(changed.at("type"), "password_changed");

  auto list = listAs(s, "carol", kNewPassword);
  ASSERT_EQ(list.answer.at("type"), "maps");
  EXPECT_EQ(mapIDs(list.answer), std::vector<std::string>{kOpenMapID});

  // A stock map outside the list: refused by the final check, even with a valid grant.
  auto refused = firstAnswer(s, "/ws?map=01-round", joinMessage({{"grant", jsonString(str(list.answer.at("grant")))}}),
                             list.cookie);
  EXPECT_EQ(refused.at("code"), "forbidden");
  EXPECT_EQ(refused.at("message"), "このマップへの入室権限がありません");

  // An administrator's reset makes the grant stale: the join is refused without a password.
  ASSERT_TRUE(store->ResetPassword("carol"));
  // This join names the permitted map, so the permission check that refused the one before cannot
  // explain the refusal. The grant and cookie are the same as before the reset.
  auto stale = firstAnswer(s, std::string("/ws?map=") + kOpenMapID,
                           joinMessage({{"grant", jsonString(str(list.answer.at("grant")))}}), list.cookie);
  EXPECT_EQ(stale.at("code"), "expired");
}

TEST(RoomAccountsTest, FlaggedChatIsLoggedAsSentOnlyWhenARuleMatches) {
  std::string issued;
  RoomServer s(accountConfig(), [&](const TempDir& dir) {
    layOpenMap(dir);
    auto store = openStore(dir / "users.db");
    issued = createAccount(*store, "dave", "デイヴ");
  });
  // The answer is not checked here: had the change failed, the sign-in in joinAs would be refused
  // and throw.
  firstAnswer(s, "/ws?action=change-password",
              joinMessage({{"login_id", jsonString("dave")},
                           {"password", jsonString(issued)},
                           {"new_password", jsonString(kNewPassword)}}));
  Joined d = joinAs(s, "dave", kNewPassword, kOpenMapID);
  // The harmless line goes first, so a record of it would be expected ahead of the flagged one
  // that the test waits for.
  d.ws->SendText(R"({"type":"chat","text":"おはようございます"})");
  d.ws->SendText(R"({"type":"chat","text":"ＳＥＮＤ ＭＥ ＮＵＤＥＳ"})");
  auto records = logRecords(s, hasEvent("flagged_chat", d.id));
  std::vector<const boost::json::object*> flagged;
  for (const auto& r : records)
    if (r.at("event") == "flagged_chat") flagged.push_back(&r);
  // The filter above looks at the event alone, not at the user, so a flagged record for anybody
  // would raise the count.
  ASSERT_EQ(flagged.size(), 1u) << s.log();
  EXPECT_EQ(flagged[0]->at("login_id"), "dave");
  const auto& moderation = flagged[0]->at("moderation").as_object();
  EXPECT_EQ(moderation.at("categories"), boost::json::array({"sexual"}));
  // The rule matches although the letters are full-width, and the log keeps the text as it was
  // typed, not a converted form.
  EXPECT_EQ(moderation.at("message"), "ＳＥＮＤ ＭＥ ＮＵＤＥＳ");
}

TEST(RoomAccountsTest, SharedModeLogsEntriesAndExitsWithTheStay) {
  RoomServer s({.server = "  log_retention_days: 7\n"}, layOpenMap);
  Joined a = joinMap(s, "あおい", kOpenMapID);
  // The stay is checked as a whole number of seconds: 1.1 s gives 1 even when the fraction is
  // dropped, whereas closing at once could give 0.
  std::this_thread::sleep_for(1100ms);
  a.ws->Close();
  auto records = logRecords(s, hasEvent("leave", a.id));
  const auto* joined = findEvent(records, "join", a.id);
  const auto* left = findEvent(records, "leave", a.id);
  ASSERT_TRUE(joined && left) << s.log();
  EXPECT_FALSE(joined->contains("login_id"));
  EXPECT_EQ(joined->at("name"), "あおい");
  EXPECT_GE(left->at("stay_seconds").as_int64(), 1);
  // Day file: named by today's date in JST, private to the server's user.
  auto logs = s.dir / "logs";
  // The mask keeps only the nine read, write and execute bits, so special bits do not disturb the
  // comparison. The directory must be 0700, and each file in it 0600.
  EXPECT_EQ(std::filesystem::status(logs).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  for (const auto& f : std::filesystem::directory_iterator(logs)) {
    EXPECT_EQ(std::filesystem::status(f).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::string name = f.path().filename().string();
    EXPECT_TRUE(name.starts_with("room-") && name.ends_with(".jsonl")) << name;
    // Skips the five characters of "room-" and takes the ten of the date, so room-YYYY-MM-DD.jsonl
    // gives YYYY-MM-DD, which must equal the first ten characters of the record's timestamp.
    EXPECT_EQ(str(joined->at("ts")).substr(0, 10), name.substr(5, 10));
    EXPECT_TRUE(str(joined->at("ts")).ends_with("+09:00"));
  }
}

}  // namespace
}  // namespace velmora::testing
