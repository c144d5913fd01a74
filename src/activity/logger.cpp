#include "activity/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "activity/moderation.h"
#include "base/files.h"
#include "base/jst_time.h"
#include "base/log.h"
#include "base/unicode.h"

namespace velmora::activity {

namespace {

constexpr std::string_view kPrefix = "room-";
constexpr std::string_view kSuffix = ".jsonl";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Closes a descriptor when the scope ends.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  int fd = -1;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

struct DirHandle {
  explicit DirHandle(DIR* h) : d(h) {}
  DIR* d = nullptr;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() {
    if (d != nullptr) ::closedir(d);
  }
};

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// The kind of a directory entry without following links; DT_UNKNOWN asks the file system.
unsigned char entryType(const std::string& dir, const dirent& ent) {
  if (ent.d_type != DT_UNKNOWN) return ent.d_type;
  struct stat st{};
  if (::lstat(joinPath(dir, ent.d_name).c_str(), &st) != 0) return DT_UNKNOWN;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  return DT_UNKNOWN;
}

// The date part of a day file's name, or empty for any other name.
std::string_view dayFileMiddle(std::string_view name) {
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return {};
  return name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
}

// A process killed inside write() can leave a day file whose last line has no line feed.
// Cuts such a tail back to the last whole line so that every line stays one JSON record.
// Returns the file's size afterwards, or -1 when the file cannot be read or cut.
off_t cutTornTail(int fd, off_t size) {
  if (size == 0) return 0;
  char last = 0;
  if (::pread(fd, &last, 1, size - 1) != 1) return -1;
  if (last == '\n') return size;
  char buf[65536];
  off_t pos = size;
  off_t cut = 0;
  while (pos > 0 && cut == 0) {
    const off_t from = std::max<off_t>(0, pos - static_cast<off_t>(sizeof buf));
    const auto want = static_cast<std::size_t>(pos - from);
    if (::pread(fd, buf, want, from) != static_cast<ssize_t>(want)) return -1;
    for (std::size_t i = want; i > 0; --i) {
      if (buf[i - 1] == '\n') {
        cut = from + static_cast<off_t>(i);
        break;
      }
    }
    pos = from;
  }
  if (::ftruncate(fd, cut) != 0) return -1;
  return cut;
}

}  // namespace

bool isDateForm(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!isDigit(s[i])) return false;
  return true;
}

bool expired(std::string_view date, Clock::time_point now, int retentionDays) {
  if (retentionDays <= 0) return false;
  // Whole days between calendar days: a file dated in any year (0000 to 9999) compares
  // without passing through a clock point that could overflow.
  const auto day = jst::ParseDate(date);
  if (!day) return false;
  return (jst::Day(now) - *day).count() >= retentionDays;
}

Logger::Logger(std::string dir, std::function<Clock::time_point()> now) : dir_(std::move(dir)), now_(std::move(now)) {}

Result<std::unique_ptr<Logger>> Logger::New(std::string_view dir, Options options) {
  const std::string_view trimmed = unicode::TrimSpace(dir);
  if (trimmed.empty()) return std::unique_ptr<Logger>();
  std::string d(trimmed);
  if (auto made = files::MkdirAll(d, 0700); !made)
    return std::unexpected(Wrap("create log dir " + unicode::Quote(d), made.error()));
  // Compile the moderation patterns now rather than on the first chat message.
  moderationCategories();
  auto now = options.now ? std::move(options.now) : [] { return Clock::now(); };
  return std::unique_ptr<Logger>(new Logger(std::move(d), std::move(now)));
}

std::string Logger::filePathForDate(std::string_view date) const {
  std::string name(kPrefix);
  name += date;
  name += kSuffix;
  return joinPath(dir_, name);
}

std::string Logger::TodayDate() const { return jst::FormatDate(now_()); }

void Logger::Record(Entry e) {
  if (!isOperationalEvent(e.Event)) return;
  e.Moderation.reset();
  record(std::move(e));
}

void Logger::RecordChat(std::string_view message, Entry e) {
  if (!moderationEnabled_.load()) return;
  std::vector<std::string> categories = matchModeration(message);
  if (categories.empty()) return;
  e.Event = std::string(kEventFlaggedChat);
  e.Moderation = ModerationMatch{std::move(categories), std::string(message)};
  record(std::move(e));
}

void Logger::record(Entry e) {
  // Everything that needs no lock happens before it is taken.
  const Clock::time_point now = now_();
  if (e.Timestamp.empty()) e.Timestamp = jst::FormatRFC3339(now);
  std::string date = jst::FormatDate(now);
  if (e.Timestamp.size() >= 10) {
    const std::string_view head = std::string_view(e.Timestamp).substr(0, 10);
    if (isDateForm(head) && jst::ParseDate(head)) date = head;
  }
  std::string line = e.ToJSON();
  line += '\n';
  const bool flagged = e.Event == kEventFlaggedChat;
  const std::int64_t limit = flagged ? dailyLogLimit - operationsReserve : dailyLogLimit;
  const std::string path = filePathForDate(date);

  MutexLock lock(mu_);
  if (expired(date, now, retentionDays_)) return;
  // The switch may have gone off since the message was checked.
  if (flagged && !moderationEnabled_.load()) return;

  // O_NONBLOCK: a FIFO in place of a day file must not hang every writer.
  constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  Fd f{::open(path.c_str(), kFlags, 0600)};
  if (f.fd < 0 && errno == ENOENT) {
    // The directory was removed while running (a clean-up script, an operator): make it
    // again rather than drop every record until the next start.
    if (auto made = files::MkdirAll(dir_, 0700); !made) return dropLocked(date, made.error());
    log::Warn("ログ保存先 {} がなくなっていたため作り直しました", unicode::Quote(dir_));
    f.fd = ::open(path.c_str(), kFlags, 0600);
  }
  if (f.fd < 0) return dropLocked(date, files::SystemError("open", path, errno));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return dropLocked(date, files::SystemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return dropLocked(date, Error("open " + path + ": not a regular file"));
  const off_t size = cutTornTail(f.fd, st.st_size);
  if (size < 0) return dropLocked(date, files::SystemError("repair", path, errno));
  if (static_cast<std::int64_t>(size) + static_cast<std::int64_t>(line.size()) > limit) {
    if (lastLimitWarning_ != date) {
      log::Printf("日別ログの容量制限に達しました ({})", date);
      lastLimitWarning_ = date;
    }
    return;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(f.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      // A full disk or a file size limit can stop a write halfway: take the piece back so
      // the file keeps whole lines.
      if (rest.size() != line.size()) (void)::ftruncate(f.fd, size);
      return dropLocked(date, files::SystemError("write", path, err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (dropped_ > 0) {
    log::Info("日別ログへの書き込みを再開しました (書き込めなかった記録: {}件)", dropped_);
    dropped_ = 0;
  }
}

void Logger::dropLocked(std::string_view date, const Error& cause) {
  // Once per run of failures: a full disk fails every record until space comes back.
  if (dropped_++ == 0)
    log::Warn("日別ログに書き込めないため記録を破棄しています ({}): {}", date, cause.message);
}

void Logger::SetModerationEnabled(bool on) {
  MutexLock lock(mu_);
  moderationEnabled_.store(on);
}

Status Logger::SetRetentionDays(int days) {
  if (days < 0) return Fail(std::string(kNegativeRetention));
  MutexLock lock(mu_);
  retentionDays_ = days;
  return pruneLocked(now_());
}

int Logger::RetentionDays() {
  MutexLock lock(mu_);
  return retentionDays_;
}

Status Logger::Prune() {
  MutexLock lock(mu_);
  return pruneLocked(now_());
}

Status Logger::pruneLocked(Clock::time_point now) {
  if (retentionDays_ == 0) return {};
  DirHandle d{::opendir(dir_.c_str())};
  if (d.d == nullptr) return std::unexpected(files::SystemError("open", dir_, errno));
  std::string failures;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(d.d);
    if (ent == nullptr) {
      if (errno != 0) {
        if (!failures.empty()) failures += '\n';
        failures += files::SystemError("readdirent", dir_, errno).message;
      }
      break;
    }
    const std::string_view middle = dayFileMiddle(ent->d_name);
    if (middle.empty() || entryType(dir_, *ent) != DT_REG || !expired(middle, now, retentionDays_)) continue;
    const std::string path = joinPath(dir_, ent->d_name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      if (!failures.empty()) failures += '\n';
      failures += files::SystemError("remove", path, errno).message;
    }
  }
  if (!failures.empty()) return Fail(std::move(failures));
  return {};
}

Result<std::vector<std::string>> Logger::ListDates() const {
  std::vector<std::string> dates;
  DirHandle d{::opendir(dir_.c_str())};
  if (d.d == nullptr) {
    if (errno == ENOENT) return dates;
    return std::unexpected(files::SystemError("open", dir_, errno));
  }
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(d.d);
    if (ent == nullptr) {
      if (errno != 0) return std::unexpected(files::SystemError("readdirent", dir_, errno));
      break;
    }
    const std::string_view middle = dayFileMiddle(ent->d_name);
    if (!isDateForm(middle) || entryType(dir_, *ent) == DT_DIR) continue;
    dates.emplace_back(middle);
  }
  std::sort(dates.begin(), dates.end(), std::greater<>());
  return dates;
}

Result<DayReader> Logger::OpenDay(std::string_view date) {
  if (!isDateForm(date)) return Fail(std::string(kBadDate));
  const std::string path = filePathForDate(date);
  // Under the writers' lock the file holds whole lines only; its size now bounds the
  // snapshot, so records appended during a long export are not part of it.
  MutexLock lock(mu_);
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    if (errno == ENOENT) return DayReader();
    return std::unexpected(files::SystemError("open", path, errno));
  }
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(files::SystemError("stat", path, errno));
  return DayReader(f.release(), static_cast<std::uint64_t>(st.st_size), path);
}

Logger::Day Logger::ReadDay(std::string_view date, std::string_view type, int limit) {
  Day day;
  day.summary.Date = std::string(date);
  auto opened = OpenDay(date);
  if (!opened) {
    day.status = std::unexpected(opened.error());
    return day;
  }
  // With a limit, a ring of `limit` places: `oldest` is where the next record goes once full.
  const std::size_t cap = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  std::size_t oldest = 0;
  day.status = scanEntries(*opened, [&](Entry& e) -> Status {
    if (isOperationalEvent(e.Event)) {
      ++day.summary.TotalEvents;
      day.summary.PeakUsers = std::max(day.summary.PeakUsers, e.UserCount);
      if (e.Event == kEventJoin) ++day.summary.JoinCount;
    }
    if (!matchesFilter(type, e.Event)) return {};
    if (cap > 0 && day.entries.size() == cap) {
      day.entries[oldest] = std::move(e);
      oldest = (oldest + 1) % cap;
    } else {
      day.entries.push_back(std::move(e));
    }
    return {};
  });
  std::rotate(day.entries.begin(), day.entries.begin() + static_cast<std::ptrdiff_t>(oldest), day.entries.end());
  return day;
}

void Record(Logger* logger, Entry e) {
  if (logger != nullptr) logger->Record(std::move(e));
}

void RecordChat(Logger* logger, std::string_view message, Entry e) {
  if (logger != nullptr) logger->RecordChat(message, std::move(e));
}

void SetModerationEnabled(Logger* logger, bool on) {
  if (logger != nullptr) logger->SetModerationEnabled(on);
}

Status SetRetentionDays(Logger* logger, int days) {
  if (days < 0) return Fail(std::string(kNegativeRetention));
  if (logger == nullptr) return {};
  return logger->SetRetentionDays(days);
}

std::string TodayDate(const Logger* logger) {
  return logger != nullptr ? logger->TodayDate() : jst::FormatDate(Clock::now());
}

Result<std::vector<std::string>> ListDates(const Logger* logger) {
  if (logger == nullptr) return std::vector<std::string>();
  return logger->ListDates();
}

Result<DayReader> OpenDay(Logger* logger, std::string_view date) {
  if (!isDateForm(date)) return Fail(std::string(kBadDate));
  if (logger == nullptr) return DayReader();
  return logger->OpenDay(date);
}

Logger::Day ReadDay(Logger* logger, std::string_view date, std::string_view type, int limit) {
  if (logger != nullptr) return logger->ReadDay(date, type, limit);
  Logger::Day day;
  day.summary.Date = std::string(date);
  if (!isDateForm(date)) day.status = Fail(std::string(kBadDate));
  return day;
}

}  // namespace velmora::activity
