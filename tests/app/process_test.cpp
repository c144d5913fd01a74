// The server binary from the outside: start-up failures, signals, listen errors, the
// shutdown deadline and the command line.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

// Runs the server binary as a child process and judges it by its exit status, its stderr text and
// whether its port accepts connections. Status 0 stands for a requested stop or help, 1 for a
// fatal error and 2 for a bad command line. Tests that need a running server write a
// configuration, start the process, wait for the port, send a signal and wait for the exit. This
// helper builds such a configuration on loopback; extraServer lands inside the server section, so
// its lines need two spaces of indent and a closing newline.
std::string configFor(int port, const TempDir& dir, const std::string& extraServer = "") {
  return "server:\n  addr: 127.0.0.1:" + std::to_string(port) + "\n" + extraServer + "map:\n  dir: " + dir.str() +
         "/maps\n";
}

struct FatalCase {
  // Becomes the last part of the test name, where GoogleTest accepts only letters, digits and
  // underscores, and no duplicates.
  const char* name;
  const char* yaml;  // nullptr: no file at all
  // Text expected right after the "[FATAL] " tag. It may stop early, since the test looks for a
  // substring, and PATH in it stands for the configuration path.
  const char* message;
};

class FatalStartTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalStartTest, PrintsTheFatalLineAndListensNowhere) {
  const FatalCase& c = GetParam();
  TempDir dir;
  int port = FreePort();
  std::string path = dir / "config.yaml";
  // Without a yaml text nothing is written, but the path is still passed, so the server is pointed
  // at a file that doesn't exist.
  if (c.yaml) {
    std::string yaml = c.yaml;
    // Replaces PORT until none is left; the loop ends because the digits put in can't contain the
    // word again.
    for (std::size_t at; (at = yaml.find("PORT")) != std::string::npos;) yaml.replace(at, 4, std::to_string(port));
    dir.Write("config.yaml", yaml);
  }
  ServerProcess server({"-config", path}, dir.str());
  // Waiting for the exit first means that the log read next is complete.
  EXPECT_EQ(server.Wait(), 1);
  std::string err = server.Stderr();
  std::string expected = "[FATAL] " + std::string(c.message);
  // The "missing" case names PATH twice, so one replacement wouldn't do. The loop relies on the
  // temporary path not containing PATH itself.
  for (std::size_t at; (at = expected.find("PATH")) != std::string::npos;) expected.replace(at, 4, path);
  EXPECT_NE(err.find(expected), std::string::npos) << err;
  // Date and time before the tag: "YYYY/MM/DD HH:MM:SS [FATAL] ..."
  EXPECT_TRUE(err.size() > 20 && err[4] == '/' && err[7] == '/' && err[10] == ' ' && err[13] == ':') << err;
  EXPECT_FALSE(PortAccepts(port));
}

// The two YAML cases give only the start of the message, which leaves the parser's own wording
// after the colon unchecked.
INSTANTIATE_TEST_SUITE_P(
    Configs, FatalStartTest,
    ::testing::Values(
        FatalCase{"missing", nullptr, "read config \"PATH\": open PATH: no such file or directory"},
        FatalCase{"bad_yaml", "server: [unclosed\n", "parse config yaml: "},
        FatalCase{"wrong_type", "server:\n  max_participants: lots\n", "parse config yaml: "},
        FatalCase{"rule", "server:\n  addr: 127.0.0.1:PORT\n  podium_limit: 0\n",
                  "演台の発話上限は1〜32767人で指定してください"},
        FatalCase{"empty_addr", "server:\n  addr: \"\"\n",
                  "server.addr is required when server.tls_mode is \"http\""},
        FatalCase{"autocert", "server:\n  tls_mode: autocert\n  domain: room.example\n",
                  "tls_mode \"autocert\" is not available yet: this build serves only \"http\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessTest, EmptyConfigurationServesOnTheDefaultAddress) {
  // The default port is fixed, so this test can't use FreePort. If another program holds 8080, the
  // result would say nothing about this server.
  if (PortAccepts(8080)) GTEST_SKIP() << "127.0.0.1:8080 is taken by another program";
  TempDir dir;
  // An empty file is valid and leaves every setting at its default, whereas an absent file is
  // fatal, as the "missing" case shows.
  dir.Write("config.yaml", "");
  ServerProcess server({"-config", dir / "config.yaml"}, dir.str());
  ASSERT_TRUE(server.WaitForPort(8080)) << server.Stderr();
  EXPECT_NE(server.Stderr().find("[INFO] べるもらルーム starting in HTTP mode on 127.0.0.1:8080 (map=./maps/default)"),
            std::string::npos);
  EXPECT_EQ(HttpGet(8080, "/").status, 200);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  // The default map directory was made beside the working directory.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "maps/default"));
}

class SignalTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalTest, ShutsDownCleanly) {
  TempDir dir;
  int port = FreePort();
  dir.Write("config.yaml", configFor(port, dir));
  // Uses the -config=path spelling, while the other tests pass the path as a separate argument, so
  // both forms are covered.
  ServerProcess server({"-config=" + (dir / "config.yaml")}, dir.str());
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stderr();
  // A keep-alive connection that is idle must not hold the shutdown up.
  std::thread idle([port] { RawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 3000); });
  // Gives the thread time to connect and get its answer, so that the connection is idle when the
  // signal arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server.Signal(GetParam());
  // Between starting the thread and joining it, only EXPECT checks are used. A failed ASSERT would
  // return with the thread still joinable, and its destructor would end the whole test program.
  EXPECT_EQ(server.Wait(std::chrono::seconds(5)), 0);
  idle.join();
  EXPECT_NE(server.Stderr().find("[INFO] Shutting down server..."), std::string::npos) << server.Stderr();
  EXPECT_FALSE(PortAccepts(port));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGINT, SIGTERM));

TEST(ProcessTest, PasswordOnPlainHTTPWarnsOnlyOffLoopback) {
  TempDir dir;
  int port = FreePort();
  dir.Write("config.yaml", configFor(port, dir, "  room_password: correct-horse\n"));
  ServerProcess quiet({"-config", dir / "config.yaml"}, dir.str());
  ASSERT_TRUE(quiet.WaitForPort(port));
  quiet.Signal(SIGTERM);
  EXPECT_EQ(quiet.Wait(), 0);
  // Checked after the exit, so the absence of a warning is judged on the full output.
  EXPECT_EQ(quiet.Stderr().find("[WARN]"), std::string::npos);

  int port2 = FreePort();
  // Written out here because configFor always binds to 127.0.0.1. An address with no host means
  // all interfaces, which is what makes a password over plain HTTP worth a warning.
  dir.Write("config2.yaml", "server:\n  addr: \":" + std::to_string(port2) +
                                "\"\n  admin_password: adminpass\nmap:\n  dir: " + dir.str() + "/maps\n");
  ServerProcess loud({"-config", dir / "config2.yaml"}, dir.str());
  ASSERT_TRUE(loud.WaitForPort(port2)) << loud.Stderr();
  loud.Signal(SIGTERM);
  EXPECT_EQ(loud.Wait(), 0);
  EXPECT_NE(loud.Stderr().find("[WARN] 認証が有効ですが、平文HTTP (:" + std::to_string(port2) + ") で待ち受けています。"),
            std::string::npos)
      << loud.Stderr();
}

TEST(ProcessTest, AddressInUseIsFatal) {
  TempDir dir;
  int port = FreePort();
  dir.Write("config.yaml", configFor(port, dir));
  ServerProcess first({"-config", dir / "config.yaml"}, dir.str());
  // The first server must hold the port before the second starts; otherwise either of them could
  // win it.
  ASSERT_TRUE(first.WaitForPort(port));
  ServerProcess second({"-config", dir / "config.yaml"}, dir.str());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stderr().find("[FATAL] listen tcp 127.0.0.1:" + std::to_string(port) +
                                 ": bind: address already in use"),
            std::string::npos)
      << second.Stderr();
  // The failed second start must leave the first server running and able to stop with status 0.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

TEST(ProcessTest, RequestOutlivingTheGraceEndsWithShutdownError) {
  TempDir dir;
  int port = FreePort();
  dir.Write("config.yaml", configFor(port, dir, "  admin_password: admin-pass-0001\n"));
  ServerProcess server({"-config", dir / "config.yaml"}, dir.str());
  ASSERT_TRUE(server.WaitForPort(port));
  // A request whose body never arrives in full stays "in progress" (on a route that reads
  // a body: the others refuse one without waiting for it).
  std::thread slow([port] {
    // The header announces 100 bytes but only the 11 of {"password" follow, so the server keeps
    // waiting for the other 89. The 14000 ms given to the client exceed the server's grace period,
    // so the client doesn't end the request first.
    RawExchange(port,
                "POST /api/admin/login HTTP/1.1\r\nHost: x\r\nX-Velmora-Admin: 1\r\nContent-Length: 100\r\n\r\n"
                "{\"password\"",
                14000);
  });
  // The request has to be in progress before the signal, or the server would have nothing to wait
  // for and would exit with 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto signalled = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(std::chrono::seconds(20)), 1);
  auto took = std::chrono::steady_clock::now() - signalled;
  // The lower bound shows that the server really gave the request its grace period instead of
  // dropping it at once. One second or so of slack is left for timing.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_NE(server.Stderr().find("[FATAL] server shutdown: context deadline exceeded"), std::string::npos)
      << server.Stderr();
  slow.join();
}

// One command line with the exit status and a piece of the stderr text it must lead to.
struct ArgsCase {
  std::vector<std::string> args;
  int status;
  const char* output;
};

class CommandLineTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(CommandLineTest, FollowsTheUsualConventions) {
  TempDir dir;
  // The directory is left empty, so a run without arguments finds no config.yaml and fails on the
  // default path.
  ServerProcess server(GetParam().args, dir.str());
  EXPECT_EQ(server.Wait(), GetParam().status);
  // Help is looked for on stderr as well, although it exits with status 0.
  EXPECT_NE(server.Stderr().find(GetParam().output), std::string::npos) << server.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Args, CommandLineTest,
    ::testing::Values(ArgsCase{{"-h"}, 0, "-config string\n    \tpath to config.yaml (default \"config.yaml\")"},
                      ArgsCase{{"--help"}, 0, "Usage of "},
                      ArgsCase{{"-port", "80"}, 2, "flag provided but not defined: -port"},
                      ArgsCase{{"-config"}, 2, "flag needs an argument: -config"},
                      // The default path, in an empty directory.
                      ArgsCase{{}, 1, "[FATAL] read config \"config.yaml\": open config.yaml: no such file or directory"}));

}  // namespace
}  // namespace velmora::testing
