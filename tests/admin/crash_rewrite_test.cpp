// A process killed while it rewrites the configuration file leaves the old file or the new
// one, never a mix: a child changes the capacity through the handler in a loop and is
// killed with SIGKILL at many moments; after each kill the file must load as one of the
// two records it alternates between.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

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

[[noreturn]] void rewriteForever(const std::string& path, int readyFd) {
  auto loaded = config::Load(path);
  if (!loaded) ::_exit(3);
  config::Config cfg = *loaded;
  hub::Hub room(&cfg, nullptr);
  auto handler = NewHandler(path, &cfg, &room, nullptr, nullptr, nullptr);
  http::Router router;
  handler->RegisterRoutes(router);
  auto post = [&](const std::string& target, const std::string& body, const std::string& cookie) {
    http::Request req;
    req.method = "POST";
    req.path = req.rawPath = target;
    req.body = body;
    req.remoteAddr = kRemote;
    req.headers.Add("X-Velmora-Admin", "1");
    if (!cookie.empty()) req.headers.Add("Cookie", cookie);
    http::Response resp;
    router.Serve(req, resp);
    http::RunBlocking(req, resp);
    return resp;
  };
  http::Response in = post("/api/admin/login", R"({"password":"admin-secret-42"})", "");
  const std::string setCookie(in.headers.Get("Set-Cookie"));
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  const char ready = 'r';
  if (::write(readyFd, &ready, 1) != 1) ::_exit(4);
  for (int i = 0;; ++i) {
    const std::string body = i % 2 == 0 ? R"({"max_participants":111,"speaker_limit":11,"podium_limit":1})"
                                        : R"({"max_participants":222,"speaker_limit":22,"podium_limit":2})";
    if (post("/api/admin/settings/capacity", body, cookie).status != 200) ::_exit(5);
  }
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

  std::mt19937 rng(20261202);
  std::uniform_int_distribution<int> waitMicros(0, 40'000);
  int sawFirst = 0, sawSecond = 0;
  for (int round = 0; round < 25; ++round) {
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

    auto loaded = config::Load(path);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message;
    const bool isBase = *loaded == base, isFirst = *loaded == first, isSecond = *loaded == second;
    EXPECT_TRUE(isBase || isFirst || isSecond) << "round " << round << ": a record that was never written";
    sawFirst += isFirst;
    sawSecond += isSecond;
    // Temporary files of a write that was cut short may stay behind; they never replace
    // the file. Remove them so that the directory stays small.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with(".tmp-")) std::filesystem::remove(e.path());
    }
  }
  EXPECT_GT(sawFirst + sawSecond, 0) << "the child never finished a write before being killed";
}

}  // namespace
}  // namespace velmora::admin
