// Activity log figures: appends per second (one and four threads), chat checks with the
// moderation switch on (matching and not), reading a full 64 MiB day file with a limit of
// 500 records, and the CSV and JSON-lines exports of that day.
//
//   activity_bench [records]     (default 20000 appends per run)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "activity/export.h"
#include "activity/logger.h"
#include "base/jst_time.h"

namespace act = velmora::activity;
using Steady = std::chrono::steady_clock;

namespace {

double secondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-activity-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

std::unique_ptr<act::Logger> newLogger(const std::string& dir) {
  auto made = act::Logger::New(dir);
  if (!made || !*made) {
    std::fprintf(stderr, "logger: %s\n", made ? "none" : made.error().message.c_str());
    std::exit(1);
  }
  return std::move(*made);
}

act::Entry typical(int i) {
  return act::Entry{.Event = i % 2 ? "join" : "leave",
                    .UserCount = i % 200,
                    .UserID = "u-0123456789ab",
                    .LoginID = "user" + std::to_string(i % 1000),
                    .Name = "参加者" + std::to_string(i % 1000),
                    .StaySeconds = i % 2 ? 0 : 3600,
                    .IP = "192.0.2." + std::to_string(i % 250)};
}

void appends(int records, int threads) {
  const std::string dir = makeTempDir();
  auto logger = newLogger(dir);
  const int each = records / threads;
  const auto start = Steady::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) logger->Record(typical(t * each + i));
    });
  for (auto& th : pool) th.join();
  const double s = secondsSince(start);
  std::printf("append, %d thread%s: %d records in %.3f s = %.0f records/s (%.1f us each)\n", threads,
              threads == 1 ? "" : "s", each * threads, s, each * threads / s, s * 1e6 / (each * threads));
  std::filesystem::remove_all(dir);
}

void chats(int messages) {
  const std::string dir = makeTempDir();
  auto logger = newLogger(dir);
  logger->SetModerationEnabled(true);
  struct Kind {
    const char* name;
    std::string message;
  };
  const Kind kinds[] = {
      {"matching (written)", "お前を殺してやる、死ね"},
      {"not matching, short", "こんにちは、今日の会議は何時からですか？"},
      {"not matching, 500 characters",
       [] {
         std::string s;
         while (s.size() < 1500) s += "資料の三ページ目を見てください、";
         return s;
       }()},
      {"not matching, English", "Could you share your screen? I will send the slides after the meeting."},
  };
  for (const Kind& k : kinds) {
    const auto start = Steady::now();
    for (int i = 0; i < messages; ++i) logger->RecordChat(k.message, typical(i));
    const double s = secondsSince(start);
    std::printf("chat check, %s: %.0f messages/s (%.1f us each)\n", k.name, messages / s, s * 1e6 / messages);
  }
  std::filesystem::remove_all(dir);
}

// A day file of about 64 MiB in the writer's own line form.
std::string writeFullDay(const std::string& dir, std::size_t& records) {
  const std::string date = "2025-04-01";
  const std::string path = dir + "/room-" + date + ".jsonl";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::size_t size = 0;
  records = 0;
  for (int i = 0; size < static_cast<std::size_t>(act::dailyLogLimit) - 4096; ++i) {
    act::Entry e = typical(i);
    e.Timestamp = "2025-04-01T10:00:00+09:00";
    if (i % 50 == 0) {
      e.Event = "flagged_chat";
      e.Moderation = act::ModerationMatch{{"bullying"}, "お前まじで消えろ"};
    }
    const std::string line = e.ToJSON() + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    size += line.size();
    ++records;
  }
  std::fclose(f);
  return date;
}

void reading() {
  const std::string dir = makeTempDir();
  auto logger = newLogger(dir);
  std::size_t records = 0;
  const std::string date = writeFullDay(dir, records);
  const double mib = static_cast<double>(std::filesystem::file_size(dir + "/room-" + date + ".jsonl")) / (1 << 20);
  std::printf("day file: %.1f MiB, %zu records\n", mib, records);

  for (const char* type : {"all", "moderation"}) {
    const auto start = Steady::now();
    auto day = logger->ReadDay(date, type, 500);
    const double s = secondsSince(start);
    std::printf("ReadDay(limit 500, type %s): %.3f s = %.0f MiB/s, %.0f records/s (%zu kept, %d events)\n", type, s,
                mib / s, records / s, day.entries.size(), day.summary.TotalEvents);
  }

  std::size_t bytes = 0;
  const act::Sink count = [&bytes](std::string_view piece) -> velmora::Status {
    bytes += piece.size();
    return {};
  };
  for (const char* type : {"all", "moderation"}) {
    bytes = 0;
    auto reader = logger->OpenDay(date);
    const auto start = Steady::now();
    auto st = act::WriteCSV(count, *reader, type);
    const double s = secondsSince(start);
    std::printf("CSV export (type %s): %.3f s = %.0f MiB/s of day file, %.1f MiB out%s\n", type, s, mib / s,
                static_cast<double>(bytes) / (1 << 20), st ? "" : " (error)");
  }
  {
    bytes = 0;
    auto reader = logger->OpenDay(date);
    const auto start = Steady::now();
    auto st = act::WriteJSONL(count, *reader, "all");
    const double s = secondsSince(start);
    std::printf("JSON-lines export (type all): %.3f s = %.0f MiB/s of day file, %.1f MiB out%s\n", s, mib / s,
                static_cast<double>(bytes) / (1 << 20), st ? "" : " (error)");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::printf("activity_bench: %u hardware threads\n", std::thread::hardware_concurrency());
  appends(records, 1);
  appends(records, 4);
  chats(records);
  reading();
  return 0;
}
