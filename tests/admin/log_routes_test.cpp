// The activity log routes in-process, on real day files: the day view with its filters,
// limit and summary, the downloads (CSV and JSON lines, and a download that breaks off),
// the retention period with its pruning and write-back, and the moderation switch; and
// what each one does when logging is off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "activity/logger.h"
#include "admin_env.h"
#include "support/small_disk.h"
#include "base/jst_time.h"

namespace velmora::admin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using activity::Entry;

// The UTF-8 byte order mark, which the CSV downloads put before the heading.
constexpr const char* kBOM = "\xEF\xBB\xBF";
// Must name the same day as the fixed clock in LogEnv::newLogger, since the default date of the
// view and the downloads comes from that clock.
constexpr const char* kToday = "2025-04-02";
constexpr const char* kDateRule = "日付形式は YYYY-MM-DD で指定してください";
constexpr const char* kRetentionRule = "ログ保存日数は0以上の整数で指定してください";
constexpr const char* kSwitchRule = "要確認の投稿を記録するか指定してください";
constexpr const char* kCSVHeading = "日時,種別,同時参加者数,ログインID,名前,セッションID,滞在秒数,接続元IP,理由";

// Takes well-formed RFC 3339 text, because the parse result is dereferenced directly.
activity::Clock::time_point at(std::string_view rfc3339) { return *jst::ParseRFC3339(rfc3339); }

// Members that are not passed keep the defaults of Entry, so a test that needs a login name, a
// stay or a reason sets them on the result.
Entry event(std::string name, int users, std::string ts, std::string user = "") {
  Entry e;
  e.Timestamp = std::move(ts);
  e.Event = std::move(name);
  e.UserCount = users;
  e.UserID = std::move(user);
  return e;
}

// The moderation member is what sets this apart from a bare flagged_chat event; layDay also writes
// one without it, which the routes pass over.
Entry flagged(int users, std::string ts, std::vector<std::string> categories, std::string message) {
  Entry e = event("flagged_chat", users, std::move(ts), "u-00000000000f");
  e.Moderation = activity::ModerationMatch{std::move(categories), std::move(message)};
  return e;
}

// What a download gave: the status, the headers, the bytes the answer holds, and whether
// it holds as many as it promises (a broken download promises more).
struct Download {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool complete = true;
};

// The logger's clock stands at noon on 2025-04-02 (JST).
struct LogEnv {
  // The logger's directory and the logger itself come first, then the environment that is handed
  // the raw logger pointer, then the login. With withFile false the environment has no
  // configuration file, so settings can change in memory alone.
  explicit LogEnv(bool withFile = true)
      : logger(newLogger(logs.str())), env({.writeFile = withFile, .logger = logger.get()}) {
    cookie = env.login();
  }

  // Static, so that a test can build a logger with the same clock on a directory of its own, as
  // the full-disk test does.
  static std::unique_ptr<activity::Logger> newLogger(const std::string& dir) {
    auto made = activity::Logger::New(dir, {.now = [] { return at("2025-04-02T12:00:00+09:00"); }});
    // Both layers are checked, as the result can be an error or hold a null pointer. It throws
    // because it runs inside the constructor's initializer list, where a fatal gtest assertion
    // cannot be used.
    if (!made || !*made) throw std::runtime_error("no logger");
    return std::move(*made);
  }

  // Writes the day file directly instead of going through the logger, so a test can choose the
  // date and lay down lines the logger would not produce. The extra text goes in unchanged after
  // the entries and has to bring its own line feeds.
  void writeDay(const std::string& date, const std::vector<Entry>& entries, const std::string& extra = "") {
    std::string text;
    for (const Entry& e : entries) text += e.ToJSON() + "\n";
    logs.Write("room-" + date + ".jsonl", text + extra);
  }

  Reply view(const std::string& query = "") { return env.get("/api/admin/logs" + query, cookie); }

  // A download through the router; a file body is read the way the server sends it.
  Download download(const std::string& query) {
    http::Request req;
    req.method = "GET";
    req.target = "/api/admin/logs/download" + query;
    req.path = req.rawPath = "/api/admin/logs/download";
    // The raw query excludes the question mark: "?format=jsonl" gives "format=jsonl". With an
    // empty query there is nothing to cut and it stays empty.
    if (auto q = query.find('?'); q != std::string::npos) req.rawQuery = query.substr(q + 1);
    req.headers.Add("Cookie", cookie);
    req.remoteAddr = kRemote;
    http::Response resp;
    env.router.Serve(req, resp);
    // Has to run between Serve and the reading of the response: the body is examined after this
    // call has returned.
    http::RunBlocking(req, resp);
    Download d{resp.status, resp.headers, "", true};
    // A body held as a string is whole by definition, so `complete` keeps its initial true. The
    // file branch has to compare lengths instead.
    if (auto* s = std::get_if<std::string>(&resp.body)) {
      d.body = *s;
    } else if (auto* f = std::get_if<http::FileSlice>(&resp.body)) {
      d.body.resize(f->length);
      // The buffer first gets the promised length and is then cut to what pread delivered. If 100
      // bytes are promised and 60 arrive, the body holds 60 and `complete` is false. A closed
      // descriptor or a read error counts as zero bytes. pread leaves the file position alone.
      ssize_t n = *f->fd < 0 ? -1 : ::pread(*f->fd, d.body.data(), f->length, static_cast<off_t>(f->offset));
      d.body.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
      d.complete = d.body.size() == f->length;
    } else {
      ADD_FAILURE() << "unexpected body kind";
    }
    return d;
  }

  // These helpers send the login cookie through Env::post. GuardsOfEveryRoute uses Env::call to
  // build a request with the cookie and nothing else, which the settings routes answer with 403.
  Reply retention(const std::string& body) { return env.post("/api/admin/settings/log-retention", body, cookie); }
  Reply moderation(const std::string& body) { return env.post("/api/admin/settings/moderation-log", body, cookie); }

  // The order of these members matters: the logger opens a directory inside logs and env keeps a
  // raw pointer to the logger. They are built from top to bottom and destroyed in reverse, so env
  // goes before the logger and the logger before its directory.
  velmora::testing::TempDir logs;
  std::unique_ptr<activity::Logger> logger;
  Env env;
  std::string cookie;
};

std::vector<std::string> eventsOf(const json::value& entries) {
  std::vector<std::string> out;
  // The day view answers null instead of an empty array when nothing matches, and as_array would
  // throw on it.
  if (entries.is_null()) return out;
  for (const auto& e : entries.as_array()) out.emplace_back(e.at("event").as_string());
  return out;
}

// A day of every kind of line: seven operational records, one flagged chat, and lines that
// are never counted.
void layDay(LogEnv& l) {
  // The expected summary follows from these lines: three joins, a peak of 5 and seven records
  // without the flagged chat. The two well-formed lines in the extra text carry a user count of 9,
  // so counting either by mistake would show up as a peak of 9.
  l.writeDay("2025-04-01",
             {event("join", 3, "2025-04-01T09:00:00+09:00", "u-000000000001"),
              event("join", 5, "2025-04-01T09:01:00+09:00", "u-000000000002"),
              flagged(5, "2025-04-01T09:02:00+09:00", {"crime", "bullying"}, "=お前 殺してやる"),
              event("force_mute", 5, "2025-04-01T09:03:00+09:00", "u-000000000002"),
              event("release_mute", 5, "2025-04-01T09:04:00+09:00", "u-000000000002"),
              event("join", 4, "2025-04-01T09:05:00+09:00", "u-000000000003"),
              event("kick", 3, "2025-04-01T09:06:00+09:00", "u-000000000003"),
              event("leave", 2, "2025-04-01T09:07:00+09:00", "u-000000000001")},
             "{broken json\n"
             R"({"ts":"2025-04-01T09:08:00+09:00","event":"chat","user_count":9})"
             "\n"
             R"({"ts":"2025-04-01T09:09:00+09:00","event":"flagged_chat","user_count":9})"
             "\n");
}

TEST(AdminLogsTest, GuardsOfEveryRoute) {
  LogEnv l;
  for (const char* path : {"/api/admin/logs", "/api/admin/logs/download"}) {
    Reply r = l.env.get(path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.error(), "管理者ログインが必要です");
  }
  for (const char* path : {"/api/admin/settings/log-retention", "/api/admin/settings/moderation-log"}) {
    // One body serves both routes, since each ignores the key it does not know. It is valid for
    // both, so the refusal comes from the missing login and not from the content.
    Reply anonymous = l.env.post(path, R"({"days":1,"enabled":true})");
    EXPECT_EQ(anonymous.status, 401) << path;
    Reply noHeader = l.env.call("POST", path, R"({"days":1,"enabled":true})", {{"Cookie", l.cookie}});
    EXPECT_EQ(noHeader.status, 403) << path;
    EXPECT_EQ(noHeader.error(), "不正なリクエストヘッダーです");
  }
  // The refused requests asked for 1 day and for the switch to be on, so the old values show that
  // none of them got through to the configuration or the logger.
  EXPECT_EQ(l.env.cfg.Server.LogRetentionDays, 30);
  EXPECT_FALSE(l.logger->ModerationEnabled());
}

TEST(AdminLogsTest, ADayWithItsSummaryFiltersAndLimit) {
  LogEnv l;
  layDay(l);
  // A second, older day gives the date list something to sort and the repeated date parameter
  // something to choose between.
  l.writeDay("2025-03-30", {event("join", 1, "2025-03-30T10:00:00+09:00")});
  const std::vector<std::string> operational = {"join", "join", "force_mute", "release_mute", "join", "kick", "leave"};
  struct Case {
    std::string query;
    std::vector<std::string> events;
  };
  // The limit applies after the filter and keeps the newest records: presence leaves join, join,
  // join, kick, leave, and a limit of 3 leaves join, kick, leave. A plus sign in the query decodes
  // to a blank, which is trimmed from the type. Letter case is not folded, so "Presence" selects
  // the same as no filter.
  const std::vector<Case> cases = {
      {"?date=2025-04-01", operational},
      {"?date=%202025-04-01%20&type=all", operational},
      {"?date=2025-04-01&type=presence", {"join", "join", "join", "kick", "leave"}},
      {"?date=2025-04-01&type=+presence+", {"join", "join", "join", "kick", "leave"}},
      {"?date=2025-04-01&type=moderation", {"flagged_chat"}},
      {"?date=2025-04-01&type=chat", {}},
      {"?date=2025-04-01&type=Presence", operational},  // not a filter name: all
      {"?date=2025-04-01&limit=2", {"kick", "leave"}},
      {"?date=2025-04-01&type=presence&limit=3&limit=1", {"join", "kick", "leave"}},  // the first value counts
      {"?type=presence&date=2025-04-01&date=2025-03-30", {"join", "join", "join", "kick", "leave"}},
  };
  for (const Case& c : cases) {
    Reply r = l.view(c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    const json::object o = r.json();
    EXPECT_EQ(eventsOf(o.at("entries")), c.events) << c.query;
    if (c.events.empty()) {
      EXPECT_TRUE(o.at("entries").is_null()) << c.query << ": an empty result is null";
    }
    // The summary covers the whole day, whatever the filter.
    EXPECT_NE(r.body.find(R"("summary":{"date":"2025-04-01","peak_users":5,"join_count":3,"total_events":7}})"),
              std::string::npos)
        << c.query << ": " << r.body;
    // Today comes first although nothing was written today.
    EXPECT_TRUE(r.body.starts_with(R"({"dates":["2025-04-02","2025-04-01","2025-03-30"],"entries":)")) << r.body;
  }
  // Entries carry the record's members as written.
  Reply flaggedOnly = l.view("?date=2025-04-01&type=moderation");
  // Searching the raw body instead of the parsed JSON also pins the order of the members and the
  // unescaped Japanese text.
  EXPECT_NE(flaggedOnly.body.find(R"({"ts":"2025-04-01T09:02:00+09:00","event":"flagged_chat","user_count":5,)"
                                  R"("user_id":"u-00000000000f","moderation":{"categories":["crime","bullying"],)"
                                  R"("message":"=お前 殺してやる"}})"),
            std::string::npos)
      << flaggedOnly.body;
  EXPECT_EQ(flaggedOnly.headers.Get("Cache-Control"), "no-store");
}

TEST(AdminLogsTest, TodayMissingDaysAndMalformedDates) {
  LogEnv l;
  // Nothing written at all: today, with zero counts.
  Reply today = l.view();
  ASSERT_EQ(today.status, 200);
  EXPECT_EQ(
      today.body,
      R"({"dates":["2025-04-02"],"entries":null,"summary":{"date":"2025-04-02","peak_users":0,"join_count":0,"total_events":0}})"
      "\n");
  // A day with a file is not listed twice.
  l.writeDay(kToday, {event("join", 1, "2025-04-02T08:00:00+09:00")});
  EXPECT_TRUE(l.view().body.starts_with(R"({"dates":["2025-04-02"],"entries":[{"ts":"2025-04-02T08:00:00+09:00")"))
      << l.view().body;
  // A well-formed date without a file is an empty day of that date.
  Reply empty = l.view("?date=2024-02-30");
  ASSERT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find(R"("summary":{"date":"2024-02-30","peak_users":0,"join_count":0,"total_events":0})"),
            std::string::npos);
  // The rejected forms include missing zeros, other separators, trailing text, a relative path and
  // a full-width digit two. The accepted date becomes part of a file name, so the pattern has to
  // match the whole value.
  for (const char* query : {"?date=2024-1-5", "?date=2025/04/01", "?date=yesterday", "?date=2025-04-01x",
                            "?date=../room-2025-04-01", "?date=%EF%BC%92025-04-01"}) {
    Reply r = l.view(query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.error(), kDateRule) << query;
    // The download route applies the same rule but answers in plain text with a line feed, where
    // the view answers with a JSON error. Without Content-Disposition the message is not offered
    // as a log file.
    Download d = l.download(query);
    EXPECT_EQ(d.status, 400) << query;
    EXPECT_EQ(d.body, std::string(kDateRule) + "\n");
    EXPECT_EQ(d.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(d.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(d.headers.Has("Content-Disposition"));
  }
}

TEST(AdminLogsTest, TheLimitAndItsFallback) {
  LogEnv l;
  // Three more than the largest accepted limit, so a limit of 5000 still has to drop records. The
  // user count doubles as the record's position, which lets the test see which ones were kept.
  constexpr int kRecords = 5003;
  std::vector<Entry> many;
  for (int i = 1; i <= kRecords; ++i) many.push_back(event("join", i, "2025-04-01T10:00:00+09:00"));
  l.writeDay("2025-04-01", many);
  struct Case {
    std::string limit;  // the query value, escaped
    int count;
  };
  // Anything but a whole number from 1 to 5000 falls back to 500. Blanks are not trimmed here,
  // unlike in the type: "%2B7" decodes to "+7" and gives 7, while "+7" decodes to a blank and a 7
  // and gives 500. A leading zero does not mean octal, so "010" is 10.
  const std::vector<Case> cases = {
      {"", 500},
      {"&limit=", 500},
      {"&limit=0", 500},
      {"&limit=5001", 500},
      {"&limit=abc", 500},
      {"&limit=%2010", 500},
      {"&limit=10%20", 500},
      {"&limit=-3", 500},
      {"&limit=2.5", 500},
      {"&limit=1e3", 500},
      {"&limit=99999999999999999999", 500},
      {"&limit=5000", 5000},
      {"&limit=1", 1},
      {"&limit=%2B7", 7},
      {"&limit=+7", 500},
      {"&limit=010", 10},
  };
  for (const Case& c : cases) {
    Reply r = l.view("?date=2025-04-01" + c.limit);
    ASSERT_EQ(r.status, 200) << c.limit;
    const json::array entries = r.json().at("entries").as_array();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(c.count)) << c.limit;
    // The last records of the day, oldest first.
    EXPECT_EQ(entries.front().at("user_count"), kRecords - c.count + 1) << c.limit;
    EXPECT_EQ(entries.back().at("user_count"), kRecords) << c.limit;
  }
}

TEST(AdminLogsTest, DownloadsAsCSVOrJSONLines) {
  LogEnv l;
  layDay(l);
  // Fills the columns that layDay leaves empty, with a name that starts with an equals sign and
  // holds quotes, and a reason that holds a comma.
  Entry named = event("leave", 1, "2025-04-01T09:10:00+09:00", "u-000000000009");
  named.LoginID = "taro";
  named.Name = "=HYPERLINK(\"x\")";
  named.StaySeconds = 42;
  named.IP = "192.0.2.1";
  named.Reason = "a, b";
  std::string extra = named.ToJSON() + "\n";
  // The file is written again as its old content plus the new line, so this record stands behind
  // the lines that are passed over and shows that reading goes on after them.
  l.logs.Write("room-2025-04-01.jsonl", velmora::testing::ReadAll(l.logs / "room-2025-04-01.jsonl") + extra);

  struct Case {
    std::string query;
    bool jsonl;
    std::string type;
  };
  // An unknown format falls back to CSV. The format is trimmed and its letter case ignored,
  // whereas the type is case-sensitive. The third member repeats the filter from the query,
  // because the CSV heading depends on it.
  const std::vector<Case> cases = {
      {"?date=2025-04-01", false, ""},
      {"?date=2025-04-01&format=csv", false, ""},
      {"?date=2025-04-01&format=xml", false, ""},
      {"?date=2025-04-01&format=JSONL", true, ""},
      {"?date=2025-04-01&format=%20jsonl%20", true, ""},
      {"?date=2025-04-01&format=jsonl&type=presence", true, "presence"},
      {"?date=2025-04-01&format=jsonl&type=moderation", true, "moderation"},
      {"?date=2025-04-01&type=presence", false, "presence"},
      {"?date=2025-04-01&type=moderation", false, "moderation"},
      {"?date=2025-04-01&type=chat", false, "chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Download d = l.download(c.query);
    ASSERT_EQ(d.status, 200) << d.body;
    EXPECT_TRUE(d.complete);
    EXPECT_EQ(d.headers.Get("Cache-Control"), "private, no-store");
    // What the day view selects is what the download holds, in the same order.
    Reply view = l.view(c.query + "&limit=5000");
    const std::vector<std::string> selected = eventsOf(view.json().at("entries"));
    if (c.jsonl) {
      EXPECT_EQ(d.headers.Get("Content-Type"), "application/x-ndjson; charset=utf-8");
      EXPECT_EQ(d.headers.Get("Content-Disposition"), "attachment; filename=\"velmora-log-2025-04-01.jsonl\"");
      std::string expected;
      const json::object shown = view.json();
      if (!shown.at("entries").is_null()) {
        // Boost.JSON keeps members in the order they were parsed, so serializing the view's
        // entries again gives lines that can be compared with the download byte for byte. A null
        // result leaves the expected text empty.
        for (const auto& e : shown.at("entries").as_array()) expected += json::serialize(e) + "\n";
      }
      EXPECT_EQ(d.body, expected);
      continue;
    }
    EXPECT_EQ(d.headers.Get("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(d.headers.Get("Content-Disposition"), "attachment; filename=\"velmora-log-2025-04-01.csv\"");
    const std::string heading =
        std::string(kBOM) + kCSVHeading + (c.type == "moderation" ? ",判定区分,投稿本文\n" : "\n");
    ASSERT_TRUE(d.body.starts_with(heading)) << d.body;
    std::size_t rows = 0;
    // Counting line feeds counts rows here because none of the test's field values contains a line
    // break.
    for (char ch : d.body.substr(heading.size())) rows += ch == '\n';
    EXPECT_EQ(rows, selected.size());
  }
  // The fields of the CSV: labels, guarded and quoted text, an empty stay of 0 seconds.
  Download all = l.download("?date=2025-04-01");
  // The leading line feed ties the match to the start of a row; for the first record it is the one
  // that ends the heading. The three commas at the end are the empty stay, address and reason.
  EXPECT_NE(all.body.find("\n2025-04-01T09:00:00+09:00,入室,3,,,u-000000000001,,,\n"), std::string::npos) << all.body;
  EXPECT_NE(all.body.find("\n2025-04-01T09:03:00+09:00,強制ミュート,5,"), std::string::npos);
  EXPECT_NE(all.body.find("\n2025-04-01T09:04:00+09:00,発言制限を解除,5,"), std::string::npos);
  EXPECT_NE(all.body.find("\n2025-04-01T09:06:00+09:00,強制退室,3,"), std::string::npos);
  // Text that begins with an equals sign gets a tab in front, so that a spreadsheet shows it as
  // text instead of running it as a formula. The field is then quoted and its inner quotes
  // doubled. The reason is quoted because of its comma.
  EXPECT_NE(
      all.body.find(
          "\n2025-04-01T09:10:00+09:00,退室,1,taro,\"\t=HYPERLINK(\"\"x\"\")\",u-000000000009,42,192.0.2.1,\"a, b\"\n"),
      std::string::npos)
      << all.body;
  Download moderation = l.download("?date=2025-04-01&type=moderation");
  // The categories share one column, joined with a comma and a blank, which is why that field is
  // quoted.
  EXPECT_EQ(
      moderation.body,
      std::string(kBOM) + kCSVHeading + ",判定区分,投稿本文\n" +
          "2025-04-01T09:02:00+09:00,要確認の投稿,5,,,u-00000000000f,,,,\"crime, bullying\",\"\t=お前 殺してやる\"\n");

  // Without a date: today, whose file does not exist yet.
  Download csv = l.download("");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers.Get("Content-Disposition"), "attachment; filename=\"velmora-log-2025-04-02.csv\"");
  EXPECT_EQ(csv.body, std::string(kBOM) + kCSVHeading + "\n");
  // An empty date parameter means the same as none at all.
  Download jsonl = l.download("?format=jsonl&date=");
  EXPECT_EQ(jsonl.headers.Get("Content-Disposition"), "attachment; filename=\"velmora-log-2025-04-02.jsonl\"");
  EXPECT_EQ(jsonl.body, "");
  EXPECT_TRUE(jsonl.complete);
  // The spool leaves nothing behind in the log directory.
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(l.logs.path())) names.push_back(f.path().filename().string());
  // This also shows that asking for today did not create today's file.
  EXPECT_EQ(names, (std::vector<std::string>{"room-2025-04-01.jsonl"}));
}

TEST(AdminLogsTest, ALineTooLongIsSkippedAndTheDayReadOn) {
  LogEnv l;
  // Two records, then a line longer than a day file may hold, then one more record.
  l.writeDay("2025-04-01",
             {event("join", 1, "2025-04-01T09:00:00+09:00"), event("join", 2, "2025-04-01T09:01:00+09:00")},
             std::string(600 * 1024, 'x') + "\n" + event("leave", 1, "2025-04-01T09:02:00+09:00").ToJSON() + "\n");
  // The 614400 bytes of x stand between valid records: a reader that gave up there would lose the
  // leave event, and one that failed outright would not answer 200.
  Reply r = l.view("?date=2025-04-01");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(eventsOf(r.json().at("entries")), (std::vector<std::string>{"join", "join", "leave"}));
  for (const char* query : {"?date=2025-04-01", "?date=2025-04-01&format=jsonl"}) {
    Download d = l.download(query);
    EXPECT_EQ(d.status, 200) << query;
    EXPECT_TRUE(d.complete) << query;
    EXPECT_NE(d.body.find("2025-04-01T09:01:00+09:00"), std::string::npos) << query;
    EXPECT_NE(d.body.find("2025-04-01T09:02:00+09:00"), std::string::npos) << query;
  }
}

// A download is spooled on the log disk. When that disk is full or read-only, or the day
// cannot be read, the answer is an error that says why, not a download without content.
TEST(AdminLogsTest, ADownloadThatCannotBePreparedSaysWhy) {
  // Each case breaks the disk in its own way and names the system error expected at the end of the
  // message.
  struct Case {
    const char* name;
    std::function<bool(velmora::testing::SmallDisk&)> fail;
    const char* cause;
  };
  const Case cases[] = {
      {"a full log disk", [](auto& d) { return d.Fill() > 0; }, ": no space left on device"},
      {"a read-only log disk", [](auto& d) { return d.SetReadOnly(true); }, ": read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::SmallDisk disk(1 << 20);
    // Without the small file system neither failure can be produced, so the whole test is skipped
    // with the reason.
    if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
    // The logger is declared after the disk and before the environment. At the end of each round
    // the environment is destroyed first, then the logger, and the disk last.
    auto logger = LogEnv::newLogger(disk / "logs");
    Env env({.logger = logger.get()});
    const std::string cookie = env.login();
    // The records have to be written before the disk fails, as the logger writes to that same
    // disk.
    for (int i = 0; i < 50; ++i) logger->Record(event("join", i, "2025-04-01T09:00:00+09:00"));
    ASSERT_TRUE(c.fail(disk));
    for (const char* format : {"csv", "jsonl"}) {
      Reply r = env.get("/api/admin/logs/download?date=2025-04-01&format=" + std::string(format), cookie);
      EXPECT_EQ(r.status, 500) << format;
      EXPECT_TRUE(r.body.starts_with("ログのダウンロードを用意できませんでした: ")) << r.body;
      // The answer is plain text made of a fixed opening and a closing cause; the part between
      // them is not checked.
      EXPECT_TRUE(r.body.ends_with(std::string(c.cause) + "\n")) << r.body;
      EXPECT_FALSE(r.headers.Has("Content-Disposition")) << format;
    }
    // The day view needs no spool.
    Reply view = env.get("/api/admin/logs?date=2025-04-01", cookie);
    EXPECT_EQ(view.status, 200);
  }
}

TEST(AdminLogsTest, RetentionIsWrittenBackAndPrunes) {
  LogEnv l;
  // Four day files around today, including one dated tomorrow, plus the notes file below make five
  // files, which is the count expected after a retention of 0.
  for (const char* date : {"2025-03-31", "2025-04-01", kToday, "2025-04-03"}) {
    l.writeDay(date, {event("join", 1, std::string(date) + "T10:00:00+09:00")});
  }
  l.logs.Write("room-notes.jsonl", "x\n");
  // A missing or null value is refused even though decoding accepts it, because 0 is a real
  // setting that keeps everything. 7.0 and 1e3 are whole in value but not written as integers, and
  // 3000000000 does not fit into 32 bits.
  for (const char* body : {R"({"days":-1})", R"({"days":1.5})", R"({"days":"7"})", R"({"days":true})",
                           R"({"days":[7]})", R"({"days":null})", R"({})", "null", R"({"days":1e3})", R"({"days":7.0})",
                           R"({"days":3000000000})", R"({"days":-0.5})", "oops", "", R"({"dayz":7})"}) {
    Reply r = l.retention(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.error(), kRetentionRule) << body;
  }
  EXPECT_EQ(l.env.fileConfig().Server.LogRetentionDays, 30);
  // The logger starts at 0 although the configuration says 30: it was built without the
  // configuration, and a refused request does not pass a value on.
  EXPECT_EQ(l.logger->RetentionDays(), 0);

  // 0 keeps every file.
  Reply keep = l.retention(R"({"days":0})");
  ASSERT_EQ(keep.status, 200) << keep.body;
  EXPECT_EQ(keep.body, "{\"days\":0}\n");
  EXPECT_EQ(l.env.cfg.Server.LogRetentionDays, 0);
  EXPECT_EQ(l.env.fileConfig().Server.LogRetentionDays, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(l.logs.path()), {}), 5);

  // 2 keeps today and yesterday; the day before goes at once. Other names stay.
  Reply two = l.retention(R"({"DAYS":2})");
  // With today at 2 April, 2 days keep 1 and 2 April, so the file of 31 March is removed within
  // the request itself. The file dated 3 April lies ahead of the clock and stays, and
  // room-notes.jsonl does not carry a date.
  ASSERT_EQ(two.status, 200);
  EXPECT_EQ(two.body, "{\"days\":2}\n");
  EXPECT_EQ(l.env.fileConfig().Server.LogRetentionDays, 2);
  EXPECT_EQ(l.logger->RetentionDays(), 2);
  EXPECT_FALSE(fs::exists(l.logs / "room-2025-03-31.jsonl"));
  for (const char* kept :
       {"room-2025-04-01.jsonl", "room-2025-04-02.jsonl", "room-2025-04-03.jsonl", "room-notes.jsonl"}) {
    EXPECT_TRUE(fs::exists(l.logs / kept)) << kept;
  }
  // 1: yesterday goes too.
  ASSERT_EQ(l.retention(R"({"days":1})").status, 200);
  EXPECT_FALSE(fs::exists(l.logs / "room-2025-04-01.jsonl"));
  EXPECT_TRUE(fs::exists(l.logs / "room-2025-04-02.jsonl"));
  // The list runs from the newest date down, so a file from the future stands before today.
  EXPECT_EQ(l.view().json().at("dates"), json::array({"2025-04-03", "2025-04-02"}));
}

TEST(AdminLogsTest, RetentionWhenFilesOrTheConfigurationCannotBeWritten) {
  LogEnv l;
  l.writeDay("2025-03-01", {event("join", 1, "2025-03-01T10:00:00+09:00")});
  // The configuration file's directory goes away: nothing changes, nothing is pruned.
  fs::rename(l.env.dir / "etc", l.env.dir / "etc-away");
  Reply failed = l.retention(R"({"days":1})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.error().starts_with("ログの保存期間を保存できませんでした: open " + (l.env.dir / "etc/.tmp-")))
      << failed.error();
  EXPECT_TRUE(failed.error().ends_with(": no such file or directory")) << failed.error();
  EXPECT_EQ(l.env.cfg.Server.LogRetentionDays, 30);
  EXPECT_EQ(l.logger->RetentionDays(), 0);
  EXPECT_TRUE(fs::exists(l.logs / "room-2025-03-01.jsonl"));
  fs::rename(l.env.dir / "etc-away", l.env.dir / "etc");

  // The log directory is gone: the setting is saved all the same, with a warning.
  fs::remove_all(l.logs.path());
  Reply warned = l.retention(R"({"days":3})");
  ASSERT_EQ(warned.status, 200);
  EXPECT_EQ(warned.body,
            "{\"days\":3,\"warning\":\"設定を保存しましたが、期限を過ぎたログを削除できませんでした。\"}\n");
  EXPECT_EQ(l.env.cfg.Server.LogRetentionDays, 3);
  EXPECT_EQ(l.env.fileConfig().Server.LogRetentionDays, 3);
  EXPECT_EQ(l.logger->RetentionDays(), 3);
  fs::create_directories(l.logs.path());
}

TEST(AdminLogsTest, TheModerationSwitch) {
  LogEnv l;
  // The flag has to be present and a real boolean. Leaving it out is not read as false, since that
  // would switch the recording off by accident.
  for (const char* body : {R"({})", R"({"enabled":null})", R"({"enabled":"true"})", R"({"enabled":1})", "null", "oops",
                           R"({"enabled":[true]})"}) {
    Reply r = l.moderation(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.error(), kSwitchRule) << body;
  }
  // Carries the user's identity; the event name and the timestamp are left empty.
  Entry who = event("", 0, "", "u-0000000000aa");
  // The switch is still off, so this message must not appear in the view at the end. The same text
  // is sent again once it is on, and a different one after it is off again.
  activity::RecordChat(l.logger.get(), "send me nudes", who);

  Reply on = l.moderation(R"({"Enabled":true})");
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "{\"enabled\":true}\n");
  EXPECT_TRUE(l.logger->ModerationEnabled());
  EXPECT_TRUE(l.env.cfg.Server.ModerationLog);
  EXPECT_TRUE(l.env.fileConfig().Server.ModerationLog);
  activity::RecordChat(l.logger.get(), "send me nudes", who);

  // A failed write leaves the switch as it was.
  fs::rename(l.env.dir / "etc", l.env.dir / "etc-away");
  Reply failed = l.moderation(R"({"enabled":false})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.error().starts_with("要確認の投稿の記録設定を保存できませんでした: open ")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with(": no such file or directory")) << failed.error();
  EXPECT_TRUE(l.logger->ModerationEnabled());
  EXPECT_TRUE(l.env.cfg.Server.ModerationLog);
  fs::rename(l.env.dir / "etc-away", l.env.dir / "etc");

  ASSERT_EQ(l.moderation(R"({"enabled":false})").status, 200);
  EXPECT_FALSE(l.logger->ModerationEnabled());
  EXPECT_FALSE(l.env.fileConfig().Server.ModerationLog);
  activity::RecordChat(l.logger.get(), "send me nudes, again", who);
  // Only the message sent while the switch was on was recorded.
  Reply flagged = l.view("?type=moderation");
  const json::array entries = flagged.json().at("entries").as_array();
  ASSERT_EQ(entries.size(), 1u) << flagged.body;
  EXPECT_EQ(entries[0].at("moderation").at("message"), "send me nudes");
}

TEST(AdminLogsTest, WithoutALogger) {
  // Clearing the log directory and passing no logger is how logging is turned off.
  Env env({.tweak = [](config::Config& c) { c.Server.LogDir = ""; }});
  const std::string cookie = env.login();
  // The date is malformed on purpose: the view answers 200 because the missing logger is noticed
  // before the date is checked. Entries is an empty array here, unlike the null of an empty day.
  Reply view = env.get("/api/admin/logs?date=2024-1-5", cookie);
  ASSERT_EQ(view.status, 200);
  EXPECT_EQ(view.body,
            R"({"dates":[],"entries":[],"summary":{"date":"","peak_users":0,"join_count":0,"total_events":0}})"
            "\n");
  Reply download = env.get("/api/admin/logs/download?format=jsonl", cookie);
  EXPECT_EQ(download.status, 404);
  EXPECT_EQ(download.body, "log disabled\n");
  EXPECT_EQ(download.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  // Switching on needs a place to write to and is refused without one. Switching off needs none,
  // so it succeeds.
  Reply on = env.post("/api/admin/settings/moderation-log", R"({"enabled":true})", cookie);
  EXPECT_EQ(on.status, 400);
  EXPECT_EQ(on.error(), "要確認の投稿を記録するにはログ保存先が必要です");
  EXPECT_FALSE(env.cfg.Server.ModerationLog);
  Reply off = env.post("/api/admin/settings/moderation-log", R"({"enabled":false})", cookie);
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "{\"enabled\":false}\n");
  EXPECT_FALSE(env.fileConfig().Server.ModerationLog);
  // The retention is still a setting of the file; negative values are refused all the same.
  EXPECT_EQ(env.post("/api/admin/settings/log-retention", R"({"days":-1})", cookie).error(), kRetentionRule);
  // There is nothing to prune, so the answer carries no warning.
  Reply days = env.post("/api/admin/settings/log-retention", R"({"days":14})", cookie);
  EXPECT_EQ(days.status, 200);
  EXPECT_EQ(days.body, "{\"days\":14}\n");
  EXPECT_EQ(env.fileConfig().Server.LogRetentionDays, 14);
}

TEST(AdminLogsTest, SettingsWithoutAConfigurationFileAreLiveOnly) {
  // Without a file to write, both settings still have to reach the configuration in memory and the
  // logger, and the answer is a plain success.
  LogEnv l(false);
  ASSERT_EQ(l.retention(R"({"days":5})").status, 200);
  EXPECT_EQ(l.env.cfg.Server.LogRetentionDays, 5);
  EXPECT_EQ(l.logger->RetentionDays(), 5);
  ASSERT_EQ(l.moderation(R"({"enabled":true})").status, 200);
  EXPECT_TRUE(l.env.cfg.Server.ModerationLog);
  EXPECT_TRUE(l.logger->ModerationEnabled());
  EXPECT_TRUE(l.env.path.empty());
}

}  // namespace
}  // namespace velmora::admin
