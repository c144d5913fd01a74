/*
 * Runs the Logger against real directories and checks the bytes, modes and names of the day files
 * it leaves behind. An entry goes in through Record or RecordChat, gets its day from its timestamp
 * or the injected clock, and ends up as one JSON line that the tests read back as text or through
 * DecodeEntry. Failures are provoked for real: missing directories, permissions, size limits, full
 * disks and killed writers. Tests that change process-wide state, such as the user or a resource
 * limit, do so in a forked child, so the test process itself stays unchanged.
 */
#include "activity/logger.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/jst_time.h"
#include "base/log.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "test_clock.h"

namespace velmora::activity {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadAll;
using velmora::testing::TempDir;

// On failure this records a non-fatal test failure and returns null. The logger follows later
// changes of the clock, so callers declare the clock first and keep it alive as long as the
// logger.
std::unique_ptr<Logger> NewLogger(const std::string& dir, const TestClock& clock) {
  auto made = Logger::New(dir, clock.Options());
  EXPECT_TRUE(made) << (made ? "" : made.error().message);
  return made ? std::move(*made) : nullptr;
}

// A final line feed adds no empty element: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none. Counts therefore equal the number of records when the file ends in a line feed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // An unterminated tail is returned as a line too; start then becomes size + 1, which ends the
    // loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

using velmora::testing::LogCapture;

// Runs `fn` in a forked child and returns what it reports; the child must end normally.
std::string InChild(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  std::fflush(nullptr);  // buffered output must not be written twice
  const pid_t pid = ::fork();
  // Expectations that fail in the child would only mark the child's copy of the test state, so fn
  // reports by its returned text. The child leaves through _exit, which skips the destructors of
  // objects copied from the parent; otherwise it would remove a TempDir the parent still uses.
  if (pid == 0) {
    ::close(p[0]);
    std::string out = fn();
    std::size_t off = 0;
    while (off < out.size()) {
      // A pipe may take fewer bytes than offered, so the loop goes on from the offset reached.
      ssize_t n = ::write(p[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  // The parent has closed its own write end by now, so read returns 0 once the child is gone.
  // Reading comes before waitpid because a child with more output than the pipe holds would
  // otherwise block in write while the parent waits for it.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

// Root ignores permission bits; a child that must meet them drops to "nobody".
constexpr uid_t kNobody = 65534;
// Cannot be undone, so it belongs in a forked child only.
void DropPrivileges() {
  if (::geteuid() != 0) return;
  // The order matters: after setuid the process may no longer change its groups. A failed step
  // exits with 3, which InChild reports as a bad child status instead of running the test with
  // root's rights.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
}
// Without root there is nothing to do, since the files already belong to the user the child keeps
// running as.
void GiveToNobody(const std::string& path) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  }
}

// This is 00:30 UTC on the same day, so the date is 2025-04-01 in both zones; tests about the zone
// itself use other times.
const Clock::time_point kMorning = At("2025-04-01T09:30:00+09:00");

TEST(ActivityLogger, BlankDirectoryMeansNoLogger) {
  // A blank directory is a success that holds a null pointer, not an error, so callers must tell
  // the two apart.
  for (const char* dir : {"", "   ", "\t\n"}) {
    auto made = Logger::New(dir);
    ASSERT_TRUE(made) << dir;
    EXPECT_EQ(made->get(), nullptr);
  }
  // The free functions take a null logger and behave like a log with no records, which lets
  // callers go without a check of their own.
  Logger* none = nullptr;
  Record(none, Entry{.Event = "join"});
  RecordChat(none, "send nudes", Entry{});
  SetModerationEnabled(none, true);
  EXPECT_TRUE(SetRetentionDays(none, 0));
  EXPECT_TRUE(SetRetentionDays(none, 30));
  // Arguments are validated even without a logger: a negative day count here and a malformed date
  // below give the same kind of error a caller would show to a user.
  auto refused = SetRetentionDays(none, -1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "ログ保存日数は0以上の整数で指定してください");
  auto dates = ListDates(none);
  ASSERT_TRUE(dates);
  EXPECT_TRUE(dates->empty());
  auto day = ReadDay(none, "2025-04-01", "all", 500);
  EXPECT_TRUE(day.status);
  EXPECT_EQ(day.summary, (DaySummary{"2025-04-01", 0, 0, 0}));
  EXPECT_TRUE(day.entries.empty());
  auto bad = ReadDay(none, "2025-4-1", "all", 500);
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().message, "日付形式は YYYY-MM-DD で指定してください");
  auto reader = OpenDay(none, "2025-04-01");
  ASSERT_TRUE(reader);
  std::string csv;
  ASSERT_TRUE(WriteCSV(csv, *reader, "all"));
  // The output starts with the UTF-8 byte order mark, and the header row is written even when
  // there are no entries.
  EXPECT_EQ(csv, "\xEF\xBB\xBF日時,種別,同時参加者数,ログインID,名前,セッションID,滞在秒数,接続元IP,理由\n");
  // No clock is injected here, so only the form of the date can be checked.
  EXPECT_TRUE(jst::ParseDate(TodayDate(none)));
}

TEST(ActivityLogger, NewCreatesTheDirectoryPrivately) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/logs";
  // The surrounding blanks and line feed are trimmed before the path is used, as Dir() shows
  // below.
  auto made = Logger::New("  " + dir + "\n");
  ASSERT_TRUE(made);
  ASSERT_NE(made->get(), nullptr);
  EXPECT_EQ((*made)->Dir(), dir);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A regular file in the place of a parent directory makes mkdir fail with "not a directory",
  // even when the test runs as root.
  tmp.Write("file", "x");
  const std::string under = tmp / "file/logs";
  auto refused = Logger::New(under);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "create log dir \"" + under + "\": mkdir " + under + ": not a directory");
}

TEST(ActivityLogger, RecordsOperationalEventsOnly) {
  TempDir tmp;
  TestClock clock(kMorning);
  auto logger = NewLogger(tmp.str(), clock);
  logger->Record(Entry{.Event = "join", .UserCount = 1, .UserID = "u-1", .LoginID = "taro", .Name = "太郎", .IP = "192.0.2.1"});
  // The next three entries leave no line. Record refuses flagged_chat even with a match attached,
  // so such lines can only come from RecordChat and its switch.
  logger->Record(Entry{.Event = "chat", .UserCount = 1});
  logger->Record(Entry{.Event = "flagged_chat", .UserCount = 1, .Moderation = ModerationMatch{{"crime"}, "m"}});
  logger->Record(Entry{.Event = "", .UserCount = 1});
  // The event is operational, so the line is written, but without the moderation member: Record
  // does not let chat text into the file this way.
  logger->Record(Entry{.Event = "force_mute", .UserCount = 1, .UserID = "u-1", .Moderation = ModerationMatch{{"crime"}, "m"}});
  logger->Record(Entry{.Event = "leave", .UserCount = 0, .UserID = "u-1", .StaySeconds = 0});
  // A timestamp that is already set is kept, while the entries without one get the clock's time.
  // That is why this line says 09:31 between lines that say 09:30.
  logger->Record(Entry{.Timestamp = "2025-04-01T09:31:00+09:00", .Event = "kick", .UserCount = 0, .StaySeconds = 61,
                       .Reason = "x"});
  logger->Record(Entry{.Event = "release_mute"});

  const std::string path = tmp / "room-2025-04-01.jsonl";
  EXPECT_EQ(logger->filePathForDate("2025-04-01"), path);
  EXPECT_EQ(ReadAll(path),
            R"({"ts":"2025-04-01T09:30:00+09:00","event":"join","user_count":1,"user_id":"u-1","login_id":"taro","name":"太郎","ip":"192.0.2.1"})"
            "\n"
            R"({"ts":"2025-04-01T09:30:00+09:00","event":"force_mute","user_count":1,"user_id":"u-1"})"
            "\n"
            R"({"ts":"2025-04-01T09:30:00+09:00","event":"leave","user_count":0,"user_id":"u-1"})"
            "\n"
            R"({"ts":"2025-04-01T09:31:00+09:00","event":"kick","user_count":0,"stay_seconds":61,"reason":"x"})"
            "\n"
            R"({"ts":"2025-04-01T09:30:00+09:00","event":"release_mute","user_count":0})"
            "\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing else appeared in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(ActivityLogger, FileDateComesFromTheTimestampOrTheJSTClock) {
  struct Case {
    const char* name;
    Clock::time_point now;
    std::string ts;
    std::string file;
  };
  // Japan is nine hours ahead of UTC: 15:30Z on March 31 is 00:30 on April 1, while 14:59:59Z is
  // still 23:59:59 on March 31. The timestamp's date counts only if its first ten characters form
  // a real calendar date with dashes; otherwise the clock decides, so text from a timestamp cannot
  // steer the file path.
  const Case cases[] = {
      {"clock in UTC still the day before, in JST already the next", At("2025-03-31T15:30:00Z"), "",
       "room-2025-04-01.jsonl"},
      {"clock just before JST midnight", At("2025-03-31T14:59:59Z"), "", "room-2025-03-31.jsonl"},
      {"the timestamp's date wins", kMorning, "2025-03-30T23:59:59+09:00", "room-2025-03-30.jsonl"},
      {"ten characters suffice", kMorning, "2025-02-28", "room-2025-02-28.jsonl"},
      {"not a calendar date", kMorning, "2025-13-01T00:00:00+09:00", "room-2025-04-01.jsonl"},
      {"February 30th", kMorning, "2025-02-30T00:00:00+09:00", "room-2025-04-01.jsonl"},
      {"slashes", kMorning, "2025/03/30T00:00:00+09:00", "room-2025-04-01.jsonl"},
      {"shorter than a date", kMorning, "2025-03-3", "room-2025-04-01.jsonl"},
      {"a path in the timestamp", kMorning, "../../etc/passwd", "room-2025-04-01.jsonl"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    TestClock clock(c.now);
    auto logger = NewLogger(tmp.str(), clock);
    logger->Record(Entry{.Timestamp = c.ts, .Event = "join", .UserCount = 2});
    std::vector<std::string> names;
    // Collecting the whole directory, instead of checking one path, also shows that no second file
    // was made.
    for (const auto& f : fs::directory_iterator(tmp.path())) names.push_back(f.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{c.file}) << c.name;
    auto e = DecodeEntry(Lines(ReadAll(tmp / c.file)).at(0));
    ASSERT_TRUE(e) << c.name;
    // A timestamp with an unusable date is still written unchanged; only the choice of the file
    // falls back to the clock.
    EXPECT_EQ(e->Timestamp, c.ts.empty() ? jst::FormatRFC3339(c.now) : c.ts) << c.name;
  }
}

TEST(ActivityLogger, TodayDateFollowsTheInjectedClockInJST) {
  TempDir tmp;
  // Exactly midnight in Japan, the first instant of the new day; the time set later is one second
  // earlier and belongs to the day before.
  TestClock clock(At("2025-03-31T15:00:00Z"));
  auto logger = NewLogger(tmp.str(), clock);
  EXPECT_EQ(logger->TodayDate(), "2025-04-01");
  EXPECT_EQ(TodayDate(logger.get()), "2025-04-01");
  clock.Set(At("2025-03-31T14:59:59Z"));
  EXPECT_EQ(TodayDate(logger.get()), "2025-03-31");
}

TEST(ActivityLogger, FlaggedChatOnlyWithTheSwitchOnAndAMatch) {
  TempDir tmp;
  TestClock clock(kMorning);
  auto logger = NewLogger(tmp.str(), clock);
  const std::string path = tmp / "room-2025-04-01.jsonl";
  // The event is "chat" on purpose: RecordChat replaces it with flagged_chat and copies the other
  // members into the line.
  const Entry who{.Event = "chat", .UserCount = 3, .UserID = "u-7", .LoginID = "l", .Name = "n", .StaySeconds = 5,
                  .IP = "192.0.2.9"};

  logger->RecordChat("お前を殺してやる、死ね", who);
  EXPECT_FALSE(fs::exists(path)) << "switch off";
  EXPECT_FALSE(logger->ModerationEnabled());

  logger->SetModerationEnabled(true);
  EXPECT_TRUE(logger->ModerationEnabled());
  logger->RecordChat("こんにちは", who);
  EXPECT_FALSE(fs::exists(path)) << "no match";

  logger->RecordChat("お前を殺してやる、死ね", who);
  // Full-width letters and an ideographic space still match, so matching works on a normalised
  // form, while the stored message keeps the characters as they came.
  logger->RecordChat("ＳＥＮＤ　ＮＵＤＥＳ <now>", who);
  logger->SetModerationEnabled(false);
  logger->RecordChat("死ね", who);

  const auto lines = Lines(ReadAll(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"ts":"2025-04-01T09:30:00+09:00","event":"flagged_chat","user_count":3,"user_id":"u-7","login_id":"l",)"
            R"("name":"n","stay_seconds":5,"ip":"192.0.2.9","moderation":{"categories":["crime","bullying"],)"
            R"("message":"お前を殺してやる、死ね"}})");
  auto second = DecodeEntry(lines[1]);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Moderation);
  EXPECT_EQ(second->Moderation->Categories, std::vector<std::string>{"sexual"});
  EXPECT_EQ(second->Moderation->Message, "ＳＥＮＤ　ＮＵＤＥＳ <now>") << "the message as received";
  // On disk the angle brackets are escaped; the decoded message above has them back.
  EXPECT_NE(lines[1].find("\\u003cnow\\u003e"), std::string::npos);
}

TEST(ActivityLogger, InvalidUTF8ChatIsCheckedAndWrittenSafely) {
  TempDir tmp;
  TestClock clock(kMorning);
  auto logger = NewLogger(tmp.str(), clock);
  logger->SetModerationEnabled(true);
  // Bad bytes must neither stop the match nor reach the file. Replacement goes byte by byte: the
  // cut-off two-byte start of a character in Name becomes two U+FFFD, not one.
  logger->RecordChat("\xff\xfe send nudes \xc3", Entry{.Name = "\xe3\x81"});
  auto e = DecodeEntry(Lines(ReadAll(tmp / "room-2025-04-01.jsonl")).at(0));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Moderation);
  EXPECT_EQ(e->Moderation->Message, "\uFFFD\uFFFD send nudes \uFFFD");
  EXPECT_EQ(e->Name, "\uFFFD\uFFFD");
}

TEST(ActivityLogger, RecordsOfExpiredDaysAreDropped) {
  TempDir tmp;
  TestClock clock(At("2025-04-03T08:00:00+09:00"));
  auto logger = NewLogger(tmp.str(), clock);
  // The two days kept include today: on April 3 these are April 2 and 3. A record dated April 1 is
  // dropped at once instead of creating a file that the next pruning would delete.
  ASSERT_TRUE(logger->SetRetentionDays(2));
  logger->Record(Entry{.Timestamp = "2025-04-01T23:00:00+09:00", .Event = "join"});
  logger->Record(Entry{.Timestamp = "2025-04-02T23:00:00+09:00", .Event = "join"});
  EXPECT_FALSE(fs::exists(tmp / "room-2025-04-01.jsonl"));
  EXPECT_TRUE(fs::exists(tmp / "room-2025-04-02.jsonl"));
}

// A sparse day file of `size` bytes holding whole lines: one long line of NULs and a line feed.
void MakeDayFile(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The size must be at least 1, as the last byte is written separately. Ending in a line feed is
  // essential: without it the logger would take the content for a torn tail and cut it before
  // appending. Being sparse, the file takes hardly any disk space even at 64 MiB.
  ASSERT_EQ(::ftruncate(fd, size - 1), 0);
  ASSERT_EQ(::pwrite(fd, "\n", 1, size - 1), 1);
  ::close(fd);
}

// A missing file gives -1, which differs from an existing empty one.
off_t FileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The last `n` bytes of a file.
std::string Tail(const std::string& path, std::size_t n) {
  std::string out(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  const off_t size = FileSize(path);
  // If n is larger than the file, the offset is negative, pread fails and the result is empty.
  const ssize_t got = ::pread(fd, out.data(), n, size - static_cast<off_t>(n));
  ::close(fd);
  out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return out;
}

TEST(ActivityLogger, SizeLimitsKeepAReserveForOperationalEvents) {
  TempDir tmp;
  TestClock clock(kMorning);
  auto logger = NewLogger(tmp.str(), clock);
  logger->SetModerationEnabled(true);
  LogCapture captured;
  const std::string warning = "日別ログの容量制限に達しました (2025-04-01)";
  const std::string path = tmp / "room-2025-04-01.jsonl";
  const Entry join{.Timestamp = "2025-04-01T09:30:00+09:00", .Event = "join", .UserCount = 1};
  const Entry chat{.Timestamp = "2025-04-01T09:30:00+09:00", .UserCount = 1};
  // The extra byte is the line feed, which counts towards the limit.
  const auto joinLen = static_cast<off_t>(join.ToJSON().size() + 1);
  // Builds the very line RecordChat will write, so its length is known before the call. The fixed
  // timestamp and the single category keep it exact.
  Entry flagged = chat;
  flagged.Event = "flagged_chat";
  flagged.Moderation = ModerationMatch{{"bullying"}, "死ね"};
  const auto chatLen = static_cast<off_t>(flagged.ToJSON().size() + 1);
  ASSERT_EQ(dailyLogLimit, 67108864);
  // The limit is 64 MiB and the reserve 1 MiB (1048576 bytes). Flagged chat may fill the file up
  // to 66060288 bytes, and the rest is left for operational events, so a flood of flagged posts
  // cannot push out joins and leaves.
  ASSERT_EQ(dailyLogLimit - operationsReserve, 66060288);

  // One byte too many for flagged chat, plenty for a join.
  MakeDayFile(path, 66060288 - chatLen + 1);
  logger->RecordChat("死ね", chat);
  EXPECT_EQ(FileSize(path), 66060288 - chatLen + 1);
  EXPECT_EQ(captured.Count(warning), 1);
  // The file is closed to this chat line but still far below the full limit, so the join goes in
  // and adds no warning.
  logger->Record(join);
  EXPECT_EQ(FileSize(path), 66060288 - chatLen + 1 + joinLen);

  // Reaching the reserve exactly is allowed.
  MakeDayFile(path, 66060288 - chatLen);
  logger->RecordChat("死ね", chat);
  EXPECT_EQ(FileSize(path), 66060288);
  EXPECT_EQ(Tail(path, static_cast<std::size_t>(chatLen)), flagged.ToJSON() + "\n");

  // Reaching the whole limit exactly is allowed; one byte more is not, for any event.
  MakeDayFile(path, 67108864 - joinLen);
  logger->Record(join);
  EXPECT_EQ(FileSize(path), 67108864);
  logger->Record(join);
  logger->RecordChat("死ね", chat);
  EXPECT_EQ(FileSize(path), 67108864);
  // Both kinds of event have been refused and the file was replaced twice, yet the first warning
  // remains the only one: it is remembered per date, not per event or file content.
  EXPECT_EQ(captured.Count(warning), 1) << "one warning per day file";

  // Another day file warns for itself.
  const std::string other = tmp / "room-2025-04-02.jsonl";
  // Four bytes are left, fewer than a record needs. The record is dropped whole, not cut to fit.
  MakeDayFile(other, 67108864 - 4);
  Entry next = join;
  next.Timestamp = "2025-04-02T00:00:01+09:00";
  logger->Record(next);
  EXPECT_EQ(FileSize(other), 67108864 - 4);
  EXPECT_EQ(captured.Count("日別ログの容量制限に達しました (2025-04-02)"), 1);
  EXPECT_EQ(captured.Count("日別ログの容量制限に達しました"), 2);
}

TEST(ActivityLogger, ATornTailIsCutBeforeTheNextRecord) {
  const std::string whole = R"({"ts":"2025-04-01T09:00:00+09:00","event":"join","user_count":1})" "\n";
  const Entry next{.Timestamp = "2025-04-01T09:30:00+09:00", .Event = "leave", .UserCount = 0};
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // The cut goes back to just after the last line feed, or to the start of the file if there is
  // none. The tail of 200000 bytes makes the search for that line feed go on over several reads.
  const Case cases[] = {
      {"half a line after a whole one", whole + R"({"ts":"2025-04-01T09:1)", whole},
      {"only half a line", R"({"ts":"2025-04-01T09:1)", ""},
      {"a torn tail longer than one read", whole + whole + std::string(200000, 'x'), whole + whole},
      {"whole lines stay", whole + whole, whole + whole},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    TestClock clock(kMorning);
    auto logger = NewLogger(tmp.str(), clock);
    // The file is put in place after the logger was made, so the repair has to happen when
    // recording, not only at start.
    const std::string path = tmp.Write("room-2025-04-01.jsonl", c.before);
    logger->Record(next);
    EXPECT_EQ(ReadAll(path), c.after + next.ToJSON() + "\n") << c.name;
  }
}

TEST(ActivityLogger, AFifoInPlaceOfTheDayFileDoesNotBlock) {
  TempDir tmp;
  TestClock clock(kMorning);
  auto logger = NewLogger(tmp.str(), clock);
  const std::string path = tmp / "room-2025-04-01.jsonl";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for writing normally waits for a reader, and there is none here. Getting past
  // this call is the main check; the lstat below shows that the FIFO was not replaced by a file.
  logger->Record(Entry{.Event = "join"});
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // Still usable afterwards.
  logger->Record(Entry{.Timestamp = "2025-04-02T00:00:00+09:00", .Event = "join"});
  EXPECT_EQ(Lines(ReadAll(tmp / "room-2025-04-02.jsonl")).size(), 1u);
}

TEST(ActivityLogger, AVanishedDirectoryIsMadeAgainByTheNextRecord) {
  TempDir tmp;
  TestClock clock(kMorning);
  const std::string dir = tmp / "logs";
  auto logger = NewLogger(dir, clock);
  LogCapture log;
  logger->Record(Entry{.Event = "join"});

  // Without a directory, reading finds nothing and pruning says why.
  fs::remove_all(dir);
  auto dates = logger->ListDates();
  ASSERT_TRUE(dates);
  EXPECT_TRUE(dates->empty());
  EXPECT_TRUE(logger->ReadDay("2025-04-01", "all", 10).status);
  // Reading treats a missing directory as a log without records, but pruning must report it,
  // because it could not do what was asked.
  auto pruned = logger->SetRetentionDays(1);
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().message, "open " + dir + ": no such file or directory");

  // The next record makes it again, privately, and is written.
  logger->Record(Entry{.Event = "leave"});
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A limit of 0 still returns entries. The only one is "leave", as the earlier "join" went away
  // with the directory.
  auto day = logger->ReadDay("2025-04-01", "all", 0);
  ASSERT_TRUE(day.status);
  ASSERT_EQ(day.entries.size(), 1u);
  EXPECT_EQ(day.entries[0].Event, "leave");
  EXPECT_EQ(log.Count("ログ保存先 \"" + dir + "\" がなくなっていたため作り直しました"), 1);

  // Recording goes on in another thread while the directory is removed again and again:
  // every line that lands is a whole record, and the directory is there afterwards.
  std::atomic<bool> stop{false};
  std::atomic<int> attempts{0};
  // Both ways of recording run against the removal, so each has to cope with a directory that
  // disappears between its steps.
  std::thread writer([&] {
    logger->SetModerationEnabled(true);
    while (!stop.load()) {
      logger->Record(Entry{.Event = "join", .UserCount = 1});
      logger->RecordChat("send nudes", Entry{});
      ++attempts;
    }
  });
  for (int round = 0; round < 20; ++round) {
    // Each round waits for two more passes of the writer; without that, the twenty removals could
    // be over before the thread had recorded anything.
    const int before = attempts.load();
    std::error_code ec;
    fs::remove_all(dir, ec);  // a record may land between unlink and rmdir
    while (attempts.load() < before + 2) std::this_thread::yield();
  }
  stop = true;
  writer.join();
  // The writer has been joined and no removal follows, so this record must recreate the directory
  // if the last round left it missing. That makes the two checks on the directory and the last
  // entry reliable.
  logger->Record(Entry{.Event = "kick"});
  ASSERT_TRUE(fs::is_directory(dir));
  for (const auto& line : Lines(ReadAll(logger->filePathForDate("2025-04-01")))) {
    EXPECT_TRUE(DecodeEntry(line)) << line;
  }
  EXPECT_EQ(logger->ReadDay("2025-04-01", "all", 0).entries.back().Event, "kick");
}

TEST(ActivityLogger, AnUnwritableDirectoryDropsNewDaysAndKeepsFilesItCannotDelete) {
  TempDir tmp;
  const std::string dir = tmp / "logs";
  ASSERT_TRUE(files::MkdirAll(dir, 0700));
  const std::string old1 = tmp.Write("logs/room-2025-03-30.jsonl", "");
  const std::string today = tmp.Write("logs/room-2025-04-01.jsonl", "");
  ::chmod(old1.c_str(), 0600);
  ::chmod(today.c_str(), 0600);
  GiveToNobody(tmp.str());
  GiveToNobody(dir);
  GiveToNobody(old1);
  GiveToNobody(today);
  ASSERT_EQ(::chmod(tmp.str().c_str(), 0755), 0);
  // With mode 0500 the owner can list and enter the directory but not create or delete names in
  // it. Appending to an existing file needs only that file's own write permission, so it still
  // works.
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);

  const std::string report = InChild([&]() -> std::string {
    // Must come before the logger is made, since root would pass each of the permission checks
    // this test relies on.
    DropPrivileges();
    TestClock clock(At("2025-04-02T10:00:00+09:00"));
    auto made = Logger::New(dir, clock.Options());
    if (!made) return "new: " + made.error().message;
    Logger& logger = **made;
    logger.Record(Entry{.Event = "join", .UserCount = 1});  // a new day file: refused
    logger.Record(Entry{.Timestamp = "2025-04-01T23:00:00+09:00", .Event = "leave"});  // existing: written
    // On April 2 a retention of 2 keeps April 1 and 2, so March 30 is due for removal, which the
    // directory refuses.
    auto pruned = logger.SetRetentionDays(2);
    return pruned ? std::string("pruned") : pruned.error().message;
  });
  ::chmod(dir.c_str(), 0700);

  EXPECT_EQ(report, "remove " + old1 + ": permission denied");
  EXPECT_TRUE(fs::exists(old1));
  EXPECT_FALSE(fs::exists(tmp / "logs/room-2025-04-02.jsonl"));
  const auto lines = Lines(ReadAll(today));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"ts":"2025-04-01T23:00:00+09:00","event":"leave","user_count":0})");
}

TEST(ActivityLogger, AFileSizeLimitMidWriteLeavesWholeLines) {
  TempDir tmp;
  const std::string path = tmp / "room-2025-04-01.jsonl";
  const std::string first = R"({"ts":"2025-04-01T09:00:00+09:00","event":"join","user_count":1})" "\n";
  tmp.Write("room-2025-04-01.jsonl", first);
  const Entry big{.Timestamp = "2025-04-01T09:30:00+09:00", .Event = "join", .Name = std::string(4000, 'n')};
  const Entry small{.Timestamp = "2025-04-01T09:31:00+09:00", .Event = "leave"};

  const std::string report = InChild([&]() -> std::string {
    // The limit falls inside the big record; the small one still fits.
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit leaves 1000 bytes after the first line. The big record needs over 4000, so its
    // write stops partway; with the signal ignored, the next write fails with an error instead of
    // ending the process. The limit holds for the whole process, hence the child.
    const rlimit lim{static_cast<rlim_t>(first.size() + 1000), static_cast<rlim_t>(first.size() + 1000)};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return "setrlimit failed";
    TestClock clock(kMorning);
    auto made = Logger::New(tmp.str(), clock.Options());
    if (!made) return made.error().message;
    (*made)->Record(big);
    // Read before the small record is added: the next record also cuts a torn tail, which would
    // hide a piece left behind by this one.
    const std::string afterBig = ReadAll(path);  // the piece that got written is gone already
    (*made)->Record(small);
    return afterBig == first ? "whole" : "left " + std::to_string(afterBig.size()) + " bytes";
  });
  EXPECT_EQ(report, "whole");
  EXPECT_EQ(ReadAll(path), first + small.ToJSON() + "\n");
}

// A child appends large records in a tight loop and is killed at some point; then every
// finished line of the day file must be a whole record, and the next record must cut off
// whatever the kill left half-written.
TEST(ActivityLogger, KilledWritersLeaveOnlyWholeRecords) {
  TempDir tmp;
  // A quarter of a mebibyte per record makes each write take long enough for a kill to land inside
  // it.
  const std::string name(256 * 1024, 'w');
  int torn = 0;
  for (int delayMs : {0, 1, 2, 5, 10, 20}) {
    // Each delay gets its own day file: 0 ms uses 2025-04-01 and 20 ms uses 2025-04-21. The three
    // kills of one delay share that file, so the later writers begin on whatever tail the kill
    // before them left.
    const std::string date = "2025-04-" + std::string(delayMs < 10 ? "0" : "") + std::to_string(delayMs + 1);
    const std::string path = tmp / ("room-" + date + ".jsonl");
    for (int kill = 0; kill < 3; ++kill) {
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        TestClock clock(kMorning);
        auto made = Logger::New(tmp.str(), clock.Options());
        if (!made) ::_exit(2);
        for (int i = 0;; ++i)
          (*made)->Record(Entry{.Timestamp = date + "T10:00:00+09:00", .Event = "join", .UserCount = i, .Name = name});
      }
      ASSERT_GT(pid, 0);
      // Let it start writing, then a little more.
      while (FileSize(path) <= 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      // SIGKILL cannot be caught, so the writer gets no chance to tidy up its last line.
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      int status = 0;
      ::waitpid(pid, &status, 0);
      // The child loops for ever and exits by itself only if no logger could be made, so a normal
      // exit here means that nothing was tested.
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;

      const std::string text = ReadAll(path);
      const std::size_t lastNL = text.rfind('\n');
      // Without a line feed, rfind gives npos, and npos + 1 wraps to 0; a non-empty file then
      // counts as torn, as it should.
      torn += lastNL + 1 != text.size();
      // Only text up to the last line feed is checked, because an unfinished tail is allowed at
      // this point.
      for (const std::string& line : Lines(text.substr(0, lastNL == std::string::npos ? 0 : lastNL + 1))) {
        auto e = DecodeEntry(line);
        ASSERT_TRUE(e) << "a broken line at delay " << delayMs << ": " << line.substr(0, 80);
        EXPECT_EQ(e->Name, name);
      }
    }
    // The repair: one more record leaves nothing but whole lines, the new one last.
    TestClock clock(kMorning);
    // A new logger in another process does the repair, so it cannot depend on anything the killed
    // writer kept in memory.
    auto logger = NewLogger(tmp.str(), clock);
    const Entry last{.Timestamp = date + "T11:00:00+09:00", .Event = "leave"};
    logger->Record(last);
    const std::string text = ReadAll(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = Lines(text);
    for (const std::string& line : lines) ASSERT_TRUE(DecodeEntry(line)) << line.substr(0, 80);
    EXPECT_EQ(lines.back(), last.ToJSON());
  }
  // Not a check: how often a kill landed inside a write.
  std::printf("[ info ] %d of 18 kills left a torn tail\n", torn);
}

// On a disk that fills up or turns read-only, the records that cannot be written are
// dropped; the process log says so once for the whole run of them, with the cause, and
// again once writing works and how many were lost.
TEST(ActivityLogger, ADiskThatRefusesWritesIsReportedOncePerRun) {
  struct Case {
    const char* name;
    // Both steps report whether they took effect, and the test stops if they did not, since the
    // counts below would then mean nothing.
    std::function<bool(velmora::testing::SmallDisk&)> fail;
    std::function<bool(velmora::testing::SmallDisk&)> recover;
    const char* cause;
  };
  const Case cases[] = {
      {"a full disk", [](auto& d) { return d.Fill() > 0; }, [](auto& d) { d.Free(); return true; },
       ": no space left on device"},
      {"a read-only disk", [](auto& d) { return d.SetReadOnly(true); }, [](auto& d) { return d.SetReadOnly(false); },
       ": read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::SmallDisk disk(256 * 1024);
    // Where the small disk cannot be mounted, the test is skipped with the reason instead of
    // failing.
    if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
    TestClock clock(kMorning);
    auto logger = NewLogger(disk / "logs", clock);
    const std::string path = logger->filePathForDate("2025-04-01");
    LogCapture log;
    const Entry record{.Event = "join", .UserCount = 3, .Name = std::string(300, 'n')};
    logger->Record(record);

    // The second run shows that recovery arms the warning again and starts the count of lost
    // records afresh.
    for (int run = 1; run <= 2; ++run) {
      ASSERT_TRUE(c.fail(disk));
      const std::size_t before = Lines(ReadAll(path)).size();
      for (int i = 0; i < 80; ++i) logger->Record(record);
      // Measured, not assumed to be 0: a full disk may still have room in the file's last block
      // for a few records.
      const std::size_t written = Lines(ReadAll(path)).size() - before;
      EXPECT_LT(written, 80u) << "the disk took every record";
      EXPECT_EQ(log.Count("日別ログに書き込めないため記録を破棄しています (2025-04-01): "), run);
      EXPECT_EQ(log.Count(c.cause), run);
      ASSERT_TRUE(c.recover(disk));
      logger->Record(record);
      EXPECT_EQ(log.Count("日別ログへの書き込みを再開しました"), run);
      // At least one rather than exactly one: if both runs lose the same number of records, the
      // second search finds both messages.
      EXPECT_GE(log.Count("(書き込めなかった記録: " + std::to_string(80 - written) + "件)"), 1) << "run " << run;
      // The one extra line is the record written after recovery. Dropped records are lost for good
      // and are not written later.
      EXPECT_EQ(Lines(ReadAll(path)).size(), before + written + 1);
      for (const auto& line : Lines(ReadAll(path))) ASSERT_TRUE(DecodeEntry(line)) << line;
    }
  }
}

}  // namespace
}  // namespace velmora::activity
