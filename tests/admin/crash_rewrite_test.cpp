// A process killed while it rewrites the configuration file leaves the old file or the new
// one, never a mix: a child changes the capacity through the handler in a loop and is
// killed with SIGKILL at many moments; after each kill the file must load as one of the
// two records it alternates between.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "admin_env.h"

namespace velmora::admin {
namespace {

using namespace std::chrono_literals;

// Large enough that one write of the file takes several system calls.
config::Config bigConfig() {
  config::Config c;
  c.Server.AdminPassword = kAdminPassword;
  c.Server.RoomPassword = "room-password-1";
  for (int i = 0; i < 3000; ++i) c.Server.AllowedOrigins.push_back("https://host-" + std::to_string(i) + ".example");
  return c;
}

// A process's handler, changing the capacity in its configuration file back and forth.
class Rewriter {
 public:
  explicit Rewriter(const std::string& path) : cfg_(load(path)), room_(&cfg_, nullptr) {
    handler_ = NewHandler(path, &cfg_, &room_, nullptr, nullptr, nullptr, nullptr);
    handler_->RegisterRoutes(router_);
    http::Response in = post("/api/admin/login", R"({"password":"admin-secret-42"})");
    const std::string setCookie(in.headers.Get("Set-Cookie"));
    cookie_ = setCookie.substr(0, setCookie.find(';'));
  }

  // Writes the first record for even rounds, the second for odd ones.
  bool change(int round) {
    const std::string body = round % 2 == 0 ? R"({"max_participants":111,"speaker_limit":11,"podium_limit":1})"
                                            : R"({"max_participants":222,"speaker_limit":22,"podium_limit":2})";
    return post("/api/admin/settings/capacity", body).status == 200;
  }

 private:
  static config::Config load(const std::string& path) {
    auto loaded = config::Load(path);
    if (!loaded) ::_exit(3);
    return *loaded;
  }

  http::Response post(const std::string& target, const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.path = req.rawPath = target;
    req.body = body;
    req.remoteAddr = kRemote;
    req.headers.Add("X-Velmora-Admin", "1");
    if (!cookie_.empty()) req.headers.Add("Cookie", cookie_);
    http::Response resp;
    router_.Serve(req, resp);
    http::RunBlocking(req, resp);
    return resp;
  }

  config::Config cfg_;
  hub::Hub room_;
  std::unique_ptr<Handler> handler_;
  http::Router router_;
  std::string cookie_;
};

[[noreturn]] void rewriteForever(const std::string& path, int readyFd) {
  Rewriter rewriter(path);
  const char ready = 'r';
  if (::write(readyFd, &ready, 1) != 1) ::_exit(4);
  for (int i = 0;; ++i) {
    if (!rewriter.change(i)) ::_exit(5);
  }
}

// How long one rewrite takes in this build on this machine (sanitizers and load slow it
// down many times), so that the kills can be spread over the first few writes.
std::chrono::microseconds timeOfOneRewrite(config::Config base) {
  velmora::testing::TempDir scratch;
  const std::string path = scratch / "config.yaml";
  if (!config::Save(path, base)) return 40ms;
  Rewriter rewriter(path);
  constexpr int kRounds = 4;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    if (!rewriter.change(i)) return 40ms;
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began) / kRounds;
}

TEST(AdminCrashTest, KilledMidRewriteLeavesAWholeFile) {
  velmora::testing::TempDir dir;
  const std::string path = dir / "config.yaml";
  config::Config base = bigConfig();
  ASSERT_TRUE(config::Save(path, base));
  config::Config first = base;
  first.Server.MaxParticipants = 111;
  first.Server.SpeakerLimit = 11;
  first.Server.PodiumLimit = 1;
  config::Config second = base;
  second.Server.MaxParticipants = 222;
  second.Server.SpeakerLimit = 22;
  second.Server.PodiumLimit = 2;

  // Kills land anywhere in the first four writes or so.
  const auto oneWrite = timeOfOneRewrite(base);
  std::mt19937 rng(20261202);
  std::uniform_int_distribution<std::int64_t> waitMicros(0, 4 * oneWrite.count());
  int sawFirst = 0, sawSecond = 0, staleCopies = 0;
  // 25 rounds, and more until one kill has landed while a copy was being written: where
  // serialising dominates a write (as under a sanitizer), few kills land there.
  for (int round = 0; round < 400 && (round < 25 || staleCopies == 0); ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      rewriteForever(path, fds[1]);
    }
    ::close(fds[1]);
    char ready = 0;
    ASSERT_EQ(::read(fds[0], &ready, 1), 1) << "the child did not start";
    ::close(fds[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(waitMicros(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << WEXITSTATUS(status);

    // What the next start does: temporary copies of a write that was cut short (they hold
    // the passwords) are removed, and the file loads as a whole record.
    int removed = 0;
    auto loaded = config::LoadAtStart(path, &removed);
    staleCopies += removed;
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"config.yaml"}) << "round " << round;
    const bool isBase = *loaded == base, isFirst = *loaded == first, isSecond = *loaded == second;
    EXPECT_TRUE(isBase || isFirst || isSecond) << "round " << round << ": a record that was never written";
    sawFirst += isFirst;
    sawSecond += isSecond;
  }
  EXPECT_GT(sawFirst + sawSecond, 0) << "the child never finished a write before being killed";
  // Most of a write is its temporary copy being written and synced: some kills land there.
  EXPECT_GT(staleCopies, 0) << "no kill left a temporary copy behind";
}

}  // namespace
}  // namespace velmora::admin
