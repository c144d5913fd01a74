/*
 * Exercises the reading side of the activity log: listing days, reading one day with its summary,
 * and exporting a day as CSV or JSON Lines. Most tests write a day file by hand into a temporary
 * directory, open it through a Logger and compare the outcome with literal rows or with entries
 * encoded again by the same helpers. The user count often serves as a record's number, so a list
 * of counts shows which records came back and in what order. The last tests cover failing sinks, a
 * failing source and exports that run while other threads are still recording.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "activity/export.h"
#include "activity/logger.h"
#include "base/jst_time.h"
#include "support/temp_dir.h"

namespace velmora::activity {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// The parse result is dereferenced at once, so the argument has to be a valid RFC 3339 time.
Clock::time_point At(std::string_view rfc3339) { return *jst::ParseRFC3339(rfc3339); }

// The clock stands still at noon of the day that Ev uses by default, so what a test records is
// found under 2025-04-01 whenever the test runs.
std::unique_ptr<Logger> NewLogger(const std::string& dir) {
  auto made = Logger::New(dir, Logger::Options{[] { return At("2025-04-01T12:00:00+09:00"); }});
  EXPECT_TRUE(made);
  return std::move(*made);
}

// One record as it stands in a day file, line feed included. Expected exports are built with it
// too, so they follow the encoder and not a hand-written copy of its output.
std::string L(const Entry& e) { return e.ToJSON() + "\n"; }

Entry Ev(std::string event, int users, std::string ts = "2025-04-01T10:00:00+09:00") {
  return Entry{.Timestamp = std::move(ts), .Event = std::move(event), .UserCount = users};
}

std::vector<std::string> Events(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.Event);
  return out;
}

// Keeps the order of the entries, so comparing the result checks selection and order at once.
std::vector<int> Counts(const std::vector<Entry>& entries) {
  std::vector<int> out;
  for (const Entry& e : entries) out.push_back(e.UserCount);
  return out;
}

Entry Flagged(int users, std::vector<std::string> categories, std::string message) {
  Entry e = Ev("flagged_chat", users);
  e.Moderation = ModerationMatch{std::move(categories), std::move(message)};
  return e;
}

TEST(ActivityReading, ListDatesNewestFirstAndOnlyDayFiles) {
  TempDir tmp;
  auto logger = NewLogger(tmp.str());
  auto empty = logger->ListDates();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Only three of these names are days. The rest miss the form by a suffix, a prefix, a one-digit
  // month, full-width digits or another extension.
  for (const char* n : {"room-2025-04-01.jsonl", "room-2025-04-02.jsonl", "room-2024-12-31.jsonl",
                        "room-2025-04-01.jsonl.bak", "notes.txt", "room-2025-4-04.jsonl", "room-notes.jsonl",
                        "room-２０２５-04-05.jsonl", "xroom-2025-04-06.jsonl", "room-2025-04-07.json"})
    tmp.Write(n, "");
  // The name is a perfect day name, but a directory is no day file, so 2025-04-03 must stay out of
  // the list.
  fs::create_directory(tmp / "room-2025-04-03.jsonl");
  auto dates = logger->ListDates();
  ASSERT_TRUE(dates);
  EXPECT_EQ(*dates, (std::vector<std::string>{"2025-04-02", "2025-04-01", "2024-12-31"}));

  fs::remove_all(tmp.path());
  auto gone = ListDates(logger.get());
  ASSERT_TRUE(gone) << "a missing directory lists nothing";
  EXPECT_TRUE(gone->empty());
}

TEST(ActivityReading, DatesMustHaveTheDayForm) {
  TempDir tmp;
  auto logger = NewLogger(tmp.str());
  tmp.Write("room-2025-04-01.jsonl", L(Ev("join", 1)));
  // A date becomes part of a file name, so anything but ASCII digits in the exact form is refused,
  // including stray blanks and "../room-x". OpenDay and ReadDay must give the same message, and
  // ReadDay no entries.
  for (const char* bad : {"2025-4-1", "2025/04/01", "", "2025-04-01 ", " 2025-04-01", "２０２５-04-01", "../room-x",
                          "2025-04-0a", "20250401"}) {
    auto r = logger->OpenDay(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "日付形式は YYYY-MM-DD で指定してください") << bad;
    auto day = logger->ReadDay(bad, "all", 10);
    ASSERT_FALSE(day.status) << bad;
    EXPECT_EQ(day.status.error().message, "日付形式は YYYY-MM-DD で指定してください");
    EXPECT_TRUE(day.entries.empty());
  }
  // A well-formed day without a file is a success and not an error: the summary keeps the date and
  // has zeros everywhere else.
  auto none = logger->ReadDay("2025-04-02", "all", 10);
  ASSERT_TRUE(none.status);
  EXPECT_EQ(none.summary, (DaySummary{"2025-04-02", 0, 0, 0}));
  EXPECT_TRUE(none.entries.empty());
}

// A day with every kind of line, well-formed and not.
std::string MixedDay() {
  // Only flagged_chat may carry a match. This join is still counted as a join, but its match has
  // to be gone once the line has been read.
  Entry joinWithModeration = Ev("join", 4);
  joinWithModeration.Moderation = ModerationMatch{{"crime"}, "dropped"};
  return L(Ev("join", 3)) + L(Ev("join", 5)) + L(Flagged(99, {"crime", "bullying"}, "m")) + L(joinWithModeration) +
         L(Ev("force_mute", 2)) + L(Ev("release_mute", 2)) + L(Ev("kick", 1)) + L(Ev("leave", 2)) +
         // foreign and broken lines, none of them counted
         L(Ev("flagged_chat", 50)) +                                 // flagged without a match
         L(Ev("chat", 60)) + L(Ev("JOIN", 61)) + L(Ev("", 62)) +    // unknown events
         R"({"event":"join","user_count":"70"})" "\n" +             // wrong type
         R"({"event":"join","user_count":71,"name":7})" "\n" +      // wrong type
         R"({"event":"join","user_count":72)" "\n" +                // broken
         R"([{"event":"join","user_count":73}])" "\n" +             // not an object
         "\n" + "garbage\n";
}

TEST(ActivityReading, SummaryCoversTheWholeDayAndTheFilterSelects) {
  TempDir tmp;
  auto logger = NewLogger(tmp.str());
  tmp.Write("room-2025-04-01.jsonl", MixedDay());
  struct Case {
    std::string type;
    std::vector<std::string> events;
  };
  // The seven entries that count towards the summary. The flagged post is not among them and is
  // returned for "moderation" only.
  const std::vector<std::string> all = {"join", "join", "join", "force_mute", "release_mute", "kick", "leave"};
  // An unknown filter, and also "ALL" in capitals, acts like "all". "chat" is a known filter that
  // selects nothing.
  const Case cases[] = {
      {"", all},
      {"all", all},
      {"ALL", all},
      {"something", all},
      {"presence", {"join", "join", "join", "kick", "leave"}},
      {"moderation", {"flagged_chat"}},
      {"chat", {}},
  };
  for (const Case& c : cases) {
    auto day = logger->ReadDay("2025-04-01", c.type, 0);
    ASSERT_TRUE(day.status) << c.type;
    // The summary ignores the filter: the peak is 5 from the second join, with 3 joins among 7
    // events. The flagged post's 99 users and the counts 50 to 73 on the foreign lines must not
    // raise the peak.
    EXPECT_EQ(day.summary, (DaySummary{"2025-04-01", 5, 3, 7})) << c.type;
    EXPECT_EQ(Events(day.entries), c.events) << c.type;
    for (const Entry& e : day.entries)
      EXPECT_EQ(e.Moderation.has_value(), e.Event == "flagged_chat") << c.type << " " << e.Event;
  }
  JsonWriter w;
  logger->ReadDay("2025-04-01", "", 0).summary.WriteJSON(w);
  EXPECT_EQ(w.str(), R"({"date":"2025-04-01","peak_users":5,"join_count":3,"total_events":7})");
}

TEST(ActivityReading, TheSpecimenDaySummary) {
  TempDir tmp;
  auto logger = NewLogger(tmp.str());
  tmp.Write("room-2025-04-01.jsonl", L(Ev("join", 3)) + L(Ev("join", 5)) + L(Ev("join", 4)) + L(Ev("leave", 3)));
  // Even "moderation" and "chat", which select none of these four lines, must report the full day:
  // peak 5, three joins, four events.
  for (const char* type : {"all", "presence", "moderation", "chat"}) {
    auto day = ReadDay(logger.get(), "2025-04-01", type, 500);
    EXPECT_EQ(day.summary, (DaySummary{"2025-04-01", 5, 3, 4})) << type;
  }
}

// The limit applies to the selected records and not to the lines read, and it leaves the summary
// alone. Were it applied before the filter, the force_mute lines would use up half of it.
TEST(ActivityReading, TheLimitKeepsTheLastRecordsInFileOrder) {
  TempDir tmp;
  auto logger = NewLogger(tmp.str());
  std::string day;
  for (int i = 1; i <= 700; ++i) {
    day += L(Ev(i % 2 ? "join" : "leave", i));
    // The negative count makes a wrongly selected line stand out in the result and cannot touch
    // the peak.
    day += L(Ev("force_mute", -i));  // not selected by "presence"
  }
  tmp.Write("room-2025-04-01.jsonl", day);
  struct Case {
    int limit;
    int first;
  };
  // With 700 presence records, a limit of 500 keeps 201 to 700, because 700 - 500 + 1 = 201. Zero
  // and negative limits mean no limit.
  for (const Case c : {Case{500, 201}, Case{1, 700}, Case{700, 1}, Case{1000, 1}, Case{0, 1}, Case{-5, 1}}) {
    auto got = logger->ReadDay("2025-04-01", "presence", c.limit);
    ASSERT_TRUE(got.status);
    std::vector<int> want;
    for (int i = c.first; i <= 700; ++i) want.push_back(i);
    EXPECT_EQ(Counts(got.entries), want) << "limit " << c.limit;
    EXPECT_EQ(got.summary.TotalEvents, 1400);
    EXPECT_EQ(got.summary.JoinCount, 350);
    EXPECT_EQ(got.summary.PeakUsers, 700);
  }
}

TEST(ActivityReading, CarriageReturnsAndALastLineWithoutLineFeed) {
  TempDir tmp;
  auto logger = NewLogger(tmp.str());
  // The second line feed is followed by a line holding only a carriage return, which has to be
  // passed over like an empty line. The last record has no line feed and still counts.
  tmp.Write("room-2025-04-01.jsonl", Ev("join", 1).ToJSON() + "\r\n" + Ev("join", 2).ToJSON() + "\n\r\n" +
                                         Ev("leave", 3).ToJSON());
  auto day = logger->ReadDay("2025-04-01", "all", 0);
  ASSERT_TRUE(day.status);
  EXPECT_EQ(Counts(day.entries), (std::vector<int>{1, 2, 3}));
}

// A join line of exactly `bytes` bytes without its line feed.
std::string LineOf(std::size_t bytes, int users) {
  Entry e = Ev("join", users);
  e.Name = "x";
  // Measured with a one-byte name, so that the key and quotes around the name are part of the sum.
  // If that line had 101 bytes, base would be 100 and a target of 1000 would need 900 x's. The
  // target must be at least base, or the unsigned subtraction wraps.
  const std::size_t base = e.ToJSON().size() - 1;
  e.Name = std::string(bytes - base, 'x');
  std::string line = e.ToJSON();
  EXPECT_EQ(line.size(), bytes);
  return line;
}

TEST(ActivityReading, LongLines) {
  struct Case {
    const char* name;
    std::string day;
    std::vector<int> want;
  };
  // The line feed counts towards kMaxLineBytes, so the longest record kept has kMaxLineBytes - 1
  // bytes, and the same bound holds for a last line without one. In the row with 2 * kMaxLineBytes
  // - 1 x's, the line feed is the last byte of the second full buffer, where a reader could easily
  // lose its place and drop the next record. The row of braces is within the bound and is dropped
  // for being broken, not for its length.
  const Case cases[] = {
      {"a line that fills the buffer with its line feed",
       L(Ev("join", 1)) + LineOf(kMaxLineBytes - 1, 2) + "\n" + L(Ev("join", 3)), {1, 2, 3}},
      {"one byte more is skipped and the day read on",
       L(Ev("join", 1)) + LineOf(kMaxLineBytes, 2) + "\n" + L(Ev("join", 3)), {1, 3}},
      {"a far longer line", L(Ev("join", 1)) + LineOf(3 * kMaxLineBytes, 2) + "\n" + L(Ev("join", 3)), {1, 3}},
      {"a long line whose line feed ends a buffer",
       L(Ev("join", 1)) + std::string(2 * kMaxLineBytes - 1, 'x') + "\n" + L(Ev("join", 3)), {1, 3}},
      {"two long lines in a row",
       LineOf(kMaxLineBytes + 5, 1) + "\n" + LineOf(kMaxLineBytes * 2, 2) + "\n" + L(Ev("join", 3)) +
           L(Ev("join", 4)),
       {3, 4}},
      {"the longest last line without a line feed", L(Ev("join", 1)) + LineOf(kMaxLineBytes - 1, 2), {1, 2}},
      {"a too long last line without a line feed", L(Ev("join", 1)) + LineOf(kMaxLineBytes, 2), {1}},
      {"a long line of a broken record is only skipped",
       std::string(kMaxLineBytes - 1, '{') + "\n" + L(Ev("join", 3)), {3}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    auto logger = NewLogger(tmp.str());
    tmp.Write("room-2025-04-01.jsonl", c.day);
    auto day = logger->ReadDay("2025-04-01", "all", 0);
    EXPECT_EQ(Counts(day.entries), c.want) << c.name;
    // A line that is too long is skipped without a trace: it adds nothing to the total, and the
    // status below stays good.
    EXPECT_EQ(day.summary.TotalEvents, static_cast<int>(c.want.size())) << c.name;
    EXPECT_TRUE(day.status) << c.name << ": " << (day.status ? "" : day.status.error().message);
    // The exports hold the same records.
    auto reader = logger->OpenDay("2025-04-01");
    ASSERT_TRUE(reader);
    std::string jsonl;
    auto st = WriteJSONL(jsonl, *reader, "all");
    EXPECT_TRUE(st) << c.name;
    std::vector<int> exported;
    // Steps from line feed to line feed; text after the last one would be ignored, which is enough
    // because each exported record ends with one.
    for (std::size_t start = 0, nl; (nl = jsonl.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto e = DecodeEntry(std::string_view(jsonl).substr(start, nl - start));
      ASSERT_TRUE(e) << c.name;
      exported.push_back(e->UserCount);
    }
    EXPECT_EQ(exported, c.want) << c.name;
  }
}

const std::string kHeading = "日時,種別,同時参加者数,ログインID,名前,セッションID,滞在秒数,接続元IP,理由\n";
// The first nine columns are those of the plain heading; the match categories and the post are
// added behind them.
const std::string kModerationHeading =
    "日時,種別,同時参加者数,ログインID,名前,セッションID,滞在秒数,接続元IP,理由,判定区分,投稿本文\n";

// The fourth to sixth values do not follow the column order: they come out under session ID, login
// ID and name, while the columns run login ID, name, session ID. So "u-1" ends up behind the name
// in the first row.
std::string CsvDay() {
  return L(Entry{"2025-04-01T10:00:00+09:00", "join", 1, "u-1", "taro", "=HYPERLINK(\"x\")", 0, "192.0.2.1", ""}) +
         L(Entry{"2025-04-01T10:01:00+09:00", "leave", 0, "u-1", "", "山田 太郎", 61, "", "a,b"}) +
         L(Entry{"2025-04-01T10:02:00+09:00", "force_mute", 0, "=u", "@l", " +x", 0, "-1", "\n"}) +
         L(Entry{"2025-04-01T10:03:00+09:00", "release_mute", 2, "", "", "＠at", -5, "", ""}) +
         L(Entry{"2025-04-01T10:04:00+09:00", "kick", 0, "u-2", "", "", 3600, "", ""}) +
         L(Entry{"2025-04-01T10:05:00+09:00", "flagged_chat", 2, "u-2", "", "n", 0, "", "",
                 ModerationMatch{{"crime", "bullying"}, "-1 \"x\""}}) +
         L(Entry{"2025-04-01T10:06:00+09:00", "flagged_chat", 2, "u-3", "", "", 0, "", "", ModerationMatch{{"sexual"}, "ok"}});
}

TEST(ActivityReading, CSVExport) {
  TempDir tmp;
  auto logger = NewLogger(tmp.str());
  tmp.Write("room-2025-04-01.jsonl", CsvDay());
  // The name starts with an equals sign, which a spreadsheet would take for a formula, so a tab is
  // put in front. The cell is then quoted and its inner quotes doubled. The stay of 0 seconds
  // becomes an empty cell.
  const std::string join = "2025-04-01T10:00:00+09:00,入室,1,taro,\"\t=HYPERLINK(\"\"x\"\")\",u-1,,192.0.2.1,\n";
  const std::string leave = "2025-04-01T10:01:00+09:00,退室,0,,山田 太郎,u-1,61,,\"a,b\"\n";
  // The name " +x" loses its leading blank and gets the tab instead, so a blank cannot hide the
  // plus sign. The reason is a lone line feed, which stays inside quotes and does not end the row.
  const std::string mute = "2025-04-01T10:02:00+09:00,強制ミュート,0,\"\t@l\",\"\t+x\",=u,,\"\t-1\",\"\n\"\n";
  // The full-width ＠ is treated like the ASCII one, and a negative stay is left empty just as zero
  // is.
  const std::string release = "2025-04-01T10:03:00+09:00,発言制限を解除,2,,\"\t＠at\",,,,\n";
  const std::string kick = "2025-04-01T10:04:00+09:00,強制退室,0,,,u-2,3600,,\n";
  struct Case {
    std::string type;
    std::string want;
  };
  // Every export starts with a byte order mark, by which spreadsheet programs recognise UTF-8, and
  // with a heading even if no row follows. Only "moderation" takes the longer heading. Its two
  // categories are joined with a comma and a blank, so that cell needs quotes, while a single
  // category does not.
  const Case cases[] = {
      {"all", "\xEF\xBB\xBF" + kHeading + join + leave + mute + release + kick},
      {"", "\xEF\xBB\xBF" + kHeading + join + leave + mute + release + kick},
      {"presence", "\xEF\xBB\xBF" + kHeading + join + leave + kick},
      {"chat", "\xEF\xBB\xBF" + kHeading},
      {"moderation", "\xEF\xBB\xBF" + kModerationHeading +
                         "2025-04-01T10:05:00+09:00,要確認の投稿,2,,n,u-2,,,,\"crime, bullying\",\"\t-1 \"\"x\"\"\"\n"
                         "2025-04-01T10:06:00+09:00,要確認の投稿,2,,,u-3,,,,sexual,ok\n"},
  };
  for (const Case& c : cases) {
    // A reader can be read through only once, so each filter opens the day anew.
    auto reader = logger->OpenDay("2025-04-01");
    ASSERT_TRUE(reader);
    std::string out;
    ASSERT_TRUE(WriteCSV(out, *reader, c.type)) << c.type;
    EXPECT_EQ(out, c.want) << c.type;
  }
  // A day without a file: only the heading row.
  auto missing = logger->OpenDay("2025-04-09");
  ASSERT_TRUE(missing);
  std::string out;
  ASSERT_TRUE(WriteCSV(out, *missing, "moderation"));
  EXPECT_EQ(out, "\xEF\xBB\xBF" + kModerationHeading);
}

TEST(ActivityReading, JSONLinesExport) {
  TempDir tmp;
  auto logger = NewLogger(tmp.str());
  tmp.Write("room-2025-04-01.jsonl", MixedDay());
  struct Case {
    std::string type;
    std::string want;
  };
  // The join written with a match is expected as a plain join with 4 users, so an export encodes
  // the decoded entry again and does not copy the line from the file.
  const Case cases[] = {
      {"all", L(Ev("join", 3)) + L(Ev("join", 5)) + L(Ev("join", 4)) + L(Ev("force_mute", 2)) +
                  L(Ev("release_mute", 2)) + L(Ev("kick", 1)) + L(Ev("leave", 2))},
      {"presence", L(Ev("join", 3)) + L(Ev("join", 5)) + L(Ev("join", 4)) + L(Ev("kick", 1)) + L(Ev("leave", 2))},
      {"moderation", L(Flagged(99, {"crime", "bullying"}, "m"))},
      {"chat", ""},
  };
  for (const Case& c : cases) {
    auto reader = logger->OpenDay("2025-04-01");
    ASSERT_TRUE(reader);
    std::string out;
    ASSERT_TRUE(WriteJSONL(out, *reader, c.type)) << c.type;
    EXPECT_EQ(out, c.want) << c.type;
    // A byte order mark would sit in front of the first object and break that line for a JSON
    // parser.
    EXPECT_FALSE(out.starts_with("\xEF\xBB\xBF"));
  }
}

TEST(ActivityReading, AnOpenedDayIsASnapshot) {
  TempDir tmp;
  auto logger = NewLogger(tmp.str());
  logger->Record(Ev("join", 1));
  logger->Record(Ev("join", 2));
  auto reader = logger->OpenDay("2025-04-01");
  ASSERT_TRUE(reader);
  // Recorded after the day was opened, so it must not appear in the export: what the reader gives
  // is fixed by OpenDay and not by the first read.
  logger->Record(Ev("leave", 1));
  std::string out;
  ASSERT_TRUE(WriteJSONL(out, *reader, "all"));
  EXPECT_EQ(out, L(Ev("join", 1)) + L(Ev("join", 2)));
  // Read to its end, the reader gives nothing more.
  std::string again;
  ASSERT_TRUE(WriteJSONL(again, *reader, "all"));
  EXPECT_EQ(again, "");
}

// A sink that takes everything until its n-th call, which fails.
struct FailingSink {
  // Calls are counted from 1, so 0 means that the sink never fails.
  int failAt;
  int calls = 0;
  std::string got;
  // The returned function points back to this object, which must outlive it. In return, calls and
  // got can be checked after the export. The piece that fails is counted but not kept.
  Sink sink() {
    return [this](std::string_view piece) -> Status {
      if (++calls == failAt) return Fail("connection reset");
      got.append(piece);
      return {};
    };
  }
};

TEST(ActivityReading, ExportWriteErrors) {
  TempDir tmp;
  auto logger = NewLogger(tmp.str());
  std::string day;
  for (int i = 0; i < 3000; ++i) day += L(Ev("join", i));  // several pieces of output
  tmp.Write("room-2025-04-01.jsonl", day);

  std::string whole;
  {
    auto reader = logger->OpenDay("2025-04-01");
    ASSERT_TRUE(WriteCSV(whole, *reader, "all"));
  }
  {
    FailingSink none{0};
    auto reader = logger->OpenDay("2025-04-01");
    ASSERT_TRUE(WriteCSV(none.sink(), *reader, "all"));
    EXPECT_EQ(none.got, whole) << "pieces add up to the whole";
    // More than three calls are needed here, or failAt 4 in the loop below would never be reached
    // and that export would succeed.
    EXPECT_GT(none.calls, 3);
  }
  for (int failAt : {1, 2, 3, 4}) {
    FailingSink s{failAt};
    auto reader = logger->OpenDay("2025-04-01");
    auto st = WriteCSV(s.sink(), *reader, "all");
    ASSERT_FALSE(st) << failAt;
    EXPECT_EQ(st.error().message, "connection reset") << failAt;
    EXPECT_EQ(s.calls, failAt) << "nothing is written after a failure";
  }
  // JSON Lines sends no byte order mark or heading, so already the first call carries records.
  for (int failAt : {1, 2}) {
    FailingSink s{failAt};
    auto reader = logger->OpenDay("2025-04-01");
    auto st = WriteJSONL(s.sink(), *reader, "all");
    ASSERT_FALSE(st) << failAt;
    EXPECT_EQ(st.error().message, "connection reset");
    EXPECT_EQ(s.calls, failAt);
  }

  // A scan error and a write error are reported together. The source fails after one
  // record: a non-blocking pipe whose writer stays open has nothing more to give.
  int p[2];
  // O_NONBLOCK makes a read from the empty pipe fail at once with EAGAIN instead of waiting. The
  // writing end must stay open until the export is over, since closing it sooner would look like a
  // normal end of file.
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string first = L(Ev("join", 1));
  ASSERT_EQ(::write(p[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  DayReader reader(p[0], 1 << 20, "day-pipe");
  FailingSink last{3};  // BOM, heading, then the row before the failure
  auto st = WriteCSV(last.sink(), reader, "all");
  ::close(p[1]);
  ASSERT_FALSE(st);
  // The read error comes first and the write error follows on its own line. It shows that the row
  // read before the failure is still handed to the sink after the source has failed.
  EXPECT_EQ(st.error().message, "read day-pipe: resource temporarily unavailable\nconnection reset");
}

TEST(ActivityReading, ExportsDuringWritesSeeOnlyWholeRecords) {
  TempDir tmp;
  auto logger = NewLogger(tmp.str());
  constexpr int kThreads = 4;
  constexpr int kEach = 400;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The count holds both the writer and its position: writer 2 at step 37 gives 20037, split
        // again below by dividing by 10000. This works only while kEach stays at or below 10000.
        Entry e = Ev(i % 2 ? "join" : "leave", t * 10000 + i);
        // Lengths run from 50 to at most 3049 bytes; step 100 gives 50 + 3700 % 3000 = 750. Each
        // writer has its own letter, so bytes mixed from two records show up in the name check
        // below.
        e.Name = std::string(static_cast<std::size_t>(50 + (i * 37) % 3000), 'a' + t);  // lines of varied length
        logger->Record(std::move(e));
      }
      --running;
    });
  }
  std::size_t previous = 0;
  int exports = 0;
  bool lastRound = false;
  while (!lastRound) {
    // The counter must be read before the day is opened. Once it is 0, every Record call has
    // returned, so this last export has to hold all records. Read afterwards, it could end the
    // loop on an export that was opened too early.
    lastRound = running.load() == 0;
    auto reader = logger->OpenDay("2025-04-01");
    ASSERT_TRUE(reader);
    std::string out;
    ASSERT_TRUE(WriteJSONL(out, *reader, "all"));
    ASSERT_TRUE(out.empty() || out.back() == '\n');
    std::size_t lines = 0;
    // Starts at -1 so that step 0 passes the strict comparison, which also rejects a record that
    // appears twice.
    std::vector<int> lastOf(kThreads, -1);
    for (std::size_t start = 0; start < out.size();) {
      const std::size_t nl = out.find('\n', start);
      auto e = DecodeEntry(std::string_view(out).substr(start, nl - start));
      ASSERT_TRUE(e) << "a broken line in an export";
      const int t = e->UserCount / 10000, i = e->UserCount % 10000;
      ASSERT_EQ(e->Name, std::string(static_cast<std::size_t>(50 + (i * 37) % 3000), 'a' + t));
      ASSERT_GT(i, lastOf[t]) << "each writer's records in its order";
      lastOf[t] = i;
      ++lines;
      start = nl + 1;
    }
    // Records are only ever added during the test, so a day opened later can never hold fewer
    // lines than one opened before.
    EXPECT_GE(lines, previous);
    previous = lines;
    ++exports;
  }
  for (auto& w : writers) w.join();
  // previous now holds the line count of the last round, which must be 4 * 400 = 1600.
  EXPECT_EQ(previous, static_cast<std::size_t>(kThreads * kEach));
  auto day = logger->ReadDay("2025-04-01", "all", 0);
  ASSERT_TRUE(day.status);
  EXPECT_EQ(day.entries.size(), static_cast<std::size_t>(kThreads * kEach));
  // Odd steps are joins, 200 for each writer and 800 in all.
  EXPECT_EQ(day.summary.JoinCount, kThreads * kEach / 2);
  // How many exports fit in depends on timing, so the number is printed and not checked.
  std::printf("[ info ] %d exports ran during the writes\n", exports);
}

}  // namespace
}  // namespace velmora::activity
