// The activity log routes: reading a day, retention, the moderation switch and download.
// Reading and exporting are the logger's work; here are the HTTP contract and the
// write-back of the two settings. All four touch the disk and run on the blocking pool.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cerrno>
#include <charconv>
#include <memory>

#include "activity/logger.h"
#include "admin/handler.h"
#include "base/ascii.h"
#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "http/router.h"

namespace velmora::admin {

namespace {

constexpr int kDefaultLimit = 500;
constexpr std::string_view kExportFailed = "ログのダウンロードを用意できませんでした";
constexpr int kMaxLimit = 5000;

// 1 to 5000 written as a plain integer (an optional sign, then digits); anything else,
// blanks around it included, gives the default.
int parseLimit(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long v = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || v < 1 || v > kMaxLimit) {
    return kDefaultLimit;
  }
  return static_cast<int>(v);
}

std::string textListJSON(const std::vector<std::string>& items) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
  return w.Take();
}

// The day asked for, or today.
std::string dateParam(const http::Request& req, const activity::Logger* logger) {
  std::string date(unicode::TrimSpace(req.Query("date")));
  return date.empty() ? activity::TodayDate(logger) : date;
}

// An export is spooled into a file without a name in the log directory (on the disk that
// holds the day files, whatever their size) and sent from there, so memory holds one line
// at a time. Nobody can open the file, and it vanishes when the last holder lets go.
Result<std::shared_ptr<const int>> openSpool(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without unnamed files: a named one, unlinked at once.
    std::string pattern = dir + "/.export-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(files::SystemError("create log export in", dir, errno));
    ::unlink(pattern.c_str());
  }
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

Status writeAll(int fd, std::string_view bytes, std::uint64_t& written) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(files::SystemError("write", "log export", n < 0 ? errno : ENOSPC));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written += static_cast<std::uint64_t>(n);
  }
  return Ok();
}

// The endpoints that only read; null `logger` when logging is off.
struct LogEndpoints {
  activity::Logger* logger;

  void handleReadLogs(http::Request& req, http::Response& resp) const;
  void handleDownloadLogs(http::Request& req, http::Response& resp) const;
};

void LogEndpoints::handleReadLogs(http::Request& req, http::Response& resp) const {
  if (logger == nullptr) {
    // The summary is a record and keeps its field order.
    writeJSON(resp, 200,
              R"({"dates":[],"entries":[],"summary":{"date":"","peak_users":0,"join_count":0,"total_events":0}})");
    return;
  }
  // The list always offers today, whether or not anything was written yet.
  std::vector<std::string> dates;
  if (auto listed = activity::ListDates(logger)) dates = std::move(*listed);
  const std::string today = activity::TodayDate(logger);
  if (std::find(dates.begin(), dates.end(), today) == dates.end()) dates.insert(dates.begin(), today);

  const std::string date = dateParam(req, logger);
  const std::string type(unicode::TrimSpace(req.Query("type")));
  const int limit = parseLimit(req.Query("limit"));
  activity::Logger::Day day = activity::ReadDay(logger, date, type, limit);
  if (!day.status) {
    writeError(resp, 400, day.status.error().message);
    return;
  }
  std::string entries = "null";
  if (!day.entries.empty()) {
    JsonWriter w;
    w.BeginArray();
    for (const activity::Entry& e : day.entries) w.Raw(e.ToJSON());
    w.EndArray();
    entries = w.Take();
  }
  JsonWriter summary;
  day.summary.WriteJSON(summary);
  writeJSON(
      resp, 200,
      JsonMap().SetRaw("dates", textListJSON(dates)).SetRaw("entries", entries).SetRaw("summary", summary.Take()));
}

void LogEndpoints::handleDownloadLogs(http::Request& req, http::Response& resp) const {
  if (logger == nullptr) {
    http::WriteError(resp, 404, "log disabled");
    return;
  }
  const std::string date = dateParam(req, logger);
  const bool jsonl = ascii::ToLower(unicode::TrimSpace(req.Query("format"))) == "jsonl";
  const std::string type(unicode::TrimSpace(req.Query("type")));
  // The date is checked here, before any header names it.
  auto day = activity::OpenDay(logger, date);
  if (!day) {
    http::WriteError(resp, 400, day.error().message);
    return;
  }
  // The whole export is in the spool before anything is answered, so a spool that cannot
  // be written (the log disk is full) or a day that cannot be read gives a plain error
  // with its cause rather than a download that looks fine and holds nothing.
  auto spool = openSpool(logger->Dir());
  if (!spool) {
    http::WriteError(resp, 500, std::string(kExportFailed) + ": " + spool.error().message);
    return;
  }
  std::uint64_t written = 0;
  const activity::Sink sink = [fd = **spool, &written](std::string_view bytes) { return writeAll(fd, bytes, written); };
  const Status exported = jsonl ? activity::WriteJSONL(sink, *day, type) : activity::WriteCSV(sink, *day, type);
  day->Close();
  if (!exported) {
    http::WriteError(resp, 500, std::string(kExportFailed) + ": " + exported.error().message);
    return;
  }
  resp.status = 200;
  resp.headers.Set("Cache-Control", "private, no-store");
  if (jsonl) {
    resp.headers.Set("Content-Type", "application/x-ndjson; charset=utf-8");
    resp.headers.Set("Content-Disposition", "attachment; filename=\"velmora-log-" + date + ".jsonl\"");
  } else {
    resp.headers.Set("Content-Type", "text/csv; charset=utf-8");
    resp.headers.Set("Content-Disposition", "attachment; filename=\"velmora-log-" + date + ".csv\"");
  }
  resp.body = http::FileSlice{*spool, 0, written};
}

// {"days": n} with n a whole number from 0; nullopt for anything else, a missing or null
// member included. Values beyond the configuration's integer are refused too.
std::optional<int> retentionDays(const http::Request& req) {
  boost::json::value raw;
  if (!decodeJSON(req, Fields().Value("days", raw)) || raw.is_null()) return std::nullopt;
  int days = 0;
  if (!jsonfield::Read(raw, days) || days < 0) return std::nullopt;
  return days;
}

// {"enabled": bool}; nullopt when it is missing, null or not a boolean.
std::optional<bool> moderationSwitch(const http::Request& req) {
  boost::json::value raw;
  if (!decodeJSON(req, Fields().Value("enabled", raw)) || !raw.is_bool()) return std::nullopt;
  return raw.get_bool();
}

}  // namespace

// Registered last in the route table.
void Handler::registerLogRoutes(http::Router& r) {
  const LogEndpoints endpoints{roomLogger_};
  auto bind = [endpoints](void (LogEndpoints::*endpoint)(http::Request&, http::Response&) const) -> http::Handler {
    return [endpoints, endpoint](http::Request& req, http::Response& resp) { (endpoints.*endpoint)(req, resp); };
  };

  // Both settings hold cfgMu_ across the file write and the logger call, so the file and
  // the logger end alike; the logger takes its own lock inside.
  auto handleLogRetention = [this](http::Request& req, http::Response& resp) {
    const std::optional<int> days = retentionDays(req);
    if (!days) {
      writeError(resp, 400, activity::kNegativeRetention);
      return;
    }
    Status pruned = Ok();
    {
      MutexLock lock(cfgMu_);
      auto saved = commitConfigLocked([&](config::Config& c) { c.Server.LogRetentionDays = *days; });
      if (!saved) {
        writeSaveError(resp, "ログの保存期間を保存できませんでした", saved.error());
        return;
      }
      // 0 keeps every file; a shorter period removes the expired ones at once.
      pruned = activity::SetRetentionDays(roomLogger_, *days);
    }
    // The setting stands even when old files could not be removed.
    JsonMap answer;
    answer.Set("days", *days);
    if (!pruned) answer.Set("warning", "設定を保存しましたが、期限を過ぎたログを削除できませんでした。");
    writeJSON(resp, 200, answer);
  };

  auto handleModerationLog = [this](http::Request& req, http::Response& resp) {
    const std::optional<bool> enabled = moderationSwitch(req);
    if (!enabled) {
      writeError(resp, 400, "要確認の投稿を記録するか指定してください");
      return;
    }
    if (*enabled && roomLogger_ == nullptr) {
      writeError(resp, 400, "要確認の投稿を記録するにはログ保存先が必要です");
      return;
    }
    {
      MutexLock lock(cfgMu_);
      auto saved = commitConfigLocked([&](config::Config& c) { c.Server.ModerationLog = *enabled; });
      if (!saved) {
        writeSaveError(resp, "要確認の投稿の記録設定を保存できませんでした", saved.error());
        return;
      }
      activity::SetModerationEnabled(roomLogger_, *enabled);
    }
    writeJSON(resp, 200, JsonMap().Set("enabled", *enabled));
  };

  r.Handle("GET /api/admin/logs", bind(&LogEndpoints::handleReadLogs), reading(true));
  r.Handle("POST /api/admin/settings/log-retention", handleLogRetention, changing(true));
  r.Handle("POST /api/admin/settings/moderation-log", handleModerationLog, changing(true));
  r.Handle("GET /api/admin/logs/download", bind(&LogEndpoints::handleDownloadLogs), reading(true));
}

}  // namespace velmora::admin
