// The order of the end: a blocking request that is still running when the shutdown grace
// runs out finishes against a live account store, because the blocking pool is stopped and
// joined before the store, the administration handler and the logger close and go.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "accounts/store.h"
#include "room_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAdmin = "admin-pass-0001";

// CPU seconds (user + system) the process has used so far.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string importBody(const std::string& prefix, int rows) {
  std::string csv = "login_id,display_name\\n";
  for (int i = 0; i < rows; ++i) csv += prefix + std::to_string(i) + ",Person " + std::to_string(i) + "\\n";
  return R"({"csv":")" + csv + "\"}";
}

HttpReply importAccounts(int port, const std::string& cookie, const std::string& body) {
  return Http(port, HttpCall{"POST",
                             "/api/admin/accounts/import",
                             {{"X-Velmora-Admin", "1"}, {"Cookie", cookie}, {"Content-Type", "application/json"}},
                             body});
}

TEST(ShutdownOrderTest, ABlockingRequestPastTheGraceFinishesBeforeTheStoreCloses) {
  RoomServer s({.server = std::string("  admin_password: ") + kAdmin + "\n"});
  HttpReply in = Http(s.port, HttpCall{"POST",
                                       "/api/admin/login",
                                       {{"X-Velmora-Admin", "1"}, {"Content-Type", "application/json"}},
                                       std::string(R"({"password":")") + kAdmin + "\"}"});
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string cookie = cookiePair(in.Header("Set-Cookie"));

  // Every new account costs a bcrypt hash. A small import measures what one costs here, so
  // that the large one outlasts the 10 s grace by a wide margin on any machine.
  const int probeRows = 2 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  const auto began = std::chrono::steady_clock::now();
  HttpReply probe = importAccounts(s.port, cookie, importBody("probe-", probeRows));
  ASSERT_EQ(probe.status, 200) << probe.body;
  const double perRow = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / probeRows;
  const int rows = std::clamp(static_cast<int>(30.0 / perRow), 4 * probeRows, 12000);

  const double cpuBefore = cpuSeconds(s.process->Pid());
  auto bulk = std::async(std::launch::async, [&] {
    try {
      return importAccounts(s.port, cookie, importBody("bulk-", rows));
    } catch (const std::exception&) {
      return HttpReply{};  // the process may end before it answers
    }
  });
  // The server hashes once it has the whole request on its blocking pool.
  for (int i = 0; i < 3000 && cpuSeconds(s.process->Pid()) < cpuBefore + 1.0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(cpuSeconds(s.process->Pid()), cpuBefore + 1.0) << "the import did not start\n" << s.log();

  s.process->Signal(SIGTERM);
  const int status = s.process->Wait(std::chrono::seconds(600));
  bulk.wait();
  const std::string log = s.log();
  ASSERT_NE(log.find("[FATAL] server shutdown: context deadline exceeded"), std::string::npos)
      << rows << " rows were imported within the grace, so this run says nothing about what follows it\n"
      << log;
  EXPECT_EQ(status, 1) << "ended by a signal or killed: " << log;

  // The import ran to its end against the open store: every account of it is there.
  auto store = accounts::Store::Open(s.dir / "users.db");
  ASSERT_TRUE(store) << store.error().message;
  auto list = (*store)->List();
  ASSERT_TRUE(list) << list.error().message;
  const auto bulkAccounts = std::count_if(list->begin(), list->end(),
                                          [](const accounts::Account& a) { return a.LoginID.starts_with("bulk-"); });
  EXPECT_EQ(bulkAccounts, rows) << log;
}

}  // namespace
}  // namespace velmora::testing
