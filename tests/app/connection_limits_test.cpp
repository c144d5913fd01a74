// What one client can hold of the running server, from outside: open connections per
// address (a small cap set in the configuration file), request bodies that are never read
// before their route and its guards, and a server out of file descriptors, which says so
// once and serves on when descriptors come back.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "room_fixture.h"
#include "support/raw_connection.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAdmin = "admin-pass-0001";
constexpr const char* kConfigRequest = "GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n";

// A keep-alive connection from `from` that asked once and got its answer; nullptr when the
// server closed it without one.
std::unique_ptr<RawConnection> askFrom(int port, const std::string& from) {
  auto c = std::make_unique<RawConnection>(port, RawOptions{.localAddress = from});
  if (!c->Send(kConfigRequest)) return nullptr;
  if (RawConnection::StatusOf(c->ReadResponse()) != 200) return nullptr;
  return c;
}

// An administrator map whose background is far larger than what socket buffers hold, so
// that a client that does not read its download keeps the server's write busy.
constexpr const char* kBigMap = R"({"name": "Big", "background": "big.png", "width": 1000, "height": 1000,
  "spawn": {"x": 500, "y": 500}, "voice_radius": 200,
  "zones": [{"id": "start", "type": "spawn", "x": 400, "y": 400, "w": 200, "h": 200}]})";

void layBigMap(const TempDir& dir) {
  dir.Write("maps/rooms/big/map.json", kBigMap);
  std::filesystem::resize_file(dir.Write("maps/big.png", ""), 32 << 20);
}

std::string loginCookie(int port) {
  HttpReply in = Http(port, HttpCall{"POST",
                                     "/api/admin/login",
                                     {{"X-Velmora-Admin", "1"}, {"Content-Type", "application/json"}},
                                     std::string(R"({"password":")") + kAdmin + "\"}"});
  if (in.status != 200) throw std::runtime_error("login: " + in.body);
  return cookiePair(in.Header("Set-Cookie"));
}

TEST(ConnectionLimitsTest, OpenConnectionsPerAddressAreCappedBySetting) {
  RoomServer s({.server = std::string("  admin_password: ") + kAdmin + "\n  max_connections_per_ip: 3\n"}, layBigMap);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(askFrom(s.port, "127.0.0.2"));
    ASSERT_TRUE(held.back()) << "connection " << i << " within the cap was refused\n" << s.log();
  }
  // At the cap, a new connection takes the place of one that waits for its next request
  // (the one that has waited longest, as the server saw them), which the server closes;
  // the others stay and serve on.
  auto fourth = askFrom(s.port, "127.0.0.2");
  EXPECT_TRUE(fourth) << "refused although idle connections could make room";
  int closed = 0;
  for (auto& c : held) {
    c->Send(kConfigRequest);
    const int status = RawConnection::StatusOf(c->ReadResponse());
    if (status == 0) EXPECT_TRUE(c->WaitClosed());
    else EXPECT_EQ(status, 200);
    closed += status == 0;
  }
  EXPECT_EQ(closed, 1);
  // Other addresses have their own count.
  EXPECT_TRUE(askFrom(s.port, "127.0.0.3"));
  EXPECT_TRUE(askFrom(s.port, "127.0.0.1"));

  // Busy connections are never taken: three downloads that the client does not read
  // keep the server writing, and a fourth connection is closed at once, unanswered.
  held.clear();
  fourth.reset();
  const std::string cookie = loginCookie(s.port);
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 3; ++i) {
    auto c = std::make_unique<RawConnection>(s.port, RawOptions{.localAddress = "127.0.0.2", .receiveBuffer = 2048});
    ASSERT_TRUE(c->Send("GET /api/admin/maps/big.png?map=big HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n"));
    ASSERT_EQ(c->ReadSome(12), "HTTP/1.1 200") << "download " << i;
    stalled.push_back(std::move(c));
  }
  RawConnection over(s.port, {.localAddress = "127.0.0.2"});
  over.Send(kConfigRequest);
  EXPECT_EQ(over.ReadResponse(), "");
  EXPECT_TRUE(over.WaitClosed());
  EXPECT_TRUE(askFrom(s.port, "127.0.0.3"));

  // WebSocket connections belong to the room once upgraded and do not count here: beside
  // three of them, three HTTP connections of the same address are served.
  stalled.clear();
  std::vector<std::unique_ptr<WsClient>> sockets;
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<WsClient> ws;
    for (int attempt = 0; attempt < 500 && !ws; ++attempt) {
      try {
        ws = std::make_unique<WsClient>(s.port, "/ws?list=1", s.origin(), HeaderList{},
                                        WsSocketOptions{.localAddress = "127.0.0.2"});
      } catch (const std::exception&) {
        // the server may not have seen the downloads above end yet
      }
    }
    ASSERT_TRUE(ws) << "upgrade " << i << " refused\n" << s.log();
    sockets.push_back(std::move(ws));
  }
  for (int i = 0; i < 3; ++i) {
    held.push_back(askFrom(s.port, "127.0.0.2"));
    ASSERT_TRUE(held.back()) << "HTTP connection " << i << " refused beside 3 WebSockets";
  }
}

// A body is read only after the router found its route and the route's guards let it
// through, and then no more than that route takes. The requests below declare 64 MiB and
// send none of it: each is answered from its header alone.
TEST(ConnectionLimitsTest, BodiesAreNotReadBeforeTheRouteAndItsGuards) {
  RoomServer s({.server = std::string("  admin_password: ") + kAdmin + "\n"});
  const std::string cookie = loginCookie(s.port);
  const std::string huge = "Content-Length: 67108864\r\n";
  struct Case {
    std::string name;
    std::string head;  // request line and fields, without the blank line
    int status;
  };
  const std::vector<Case> cases = {
      {"a route that takes no body", "POST / HTTP/1.1\r\nHost: x\r\n" + huge, 413},
      {"a GET route", "GET /api/config HTTP/1.1\r\nHost: x\r\n" + huge, 413},
      {"the WebSocket endpoint", "POST /ws HTTP/1.1\r\nHost: x\r\n" + huge, 413},
      {"an admin change without a session", "POST /api/admin/users/kick HTTP/1.1\r\nHost: x\r\nX-Velmora-Admin: 1\r\n" + huge,
       401},
      {"an admin change without the request header",
       "POST /api/admin/accounts/import HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n" + huge, 403},
      {"logout, which reads no body", "POST /api/admin/logout HTTP/1.1\r\nHost: x\r\nX-Velmora-Admin: 1\r\n" + huge, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(s.port);
    ASSERT_TRUE(conn.Send(c.head + "\r\n"));
    const std::string answer = conn.ReadResponse();
    EXPECT_EQ(RawConnection::StatusOf(answer), c.status) << answer;
    EXPECT_TRUE(conn.WaitClosed()) << "the connection still waits for the body";
  }

  // A guarded route reads its JSON once the guards passed: up to 256 KiB, the rest is
  // left unread and the value inside counts.
  const std::string padded = R"({"password":")" + std::string(kAdmin) + "\"}" + std::string(300 * 1024, ' ');
  HttpReply login = Http(s.port, HttpCall{"POST", "/api/admin/login", {{"X-Velmora-Admin", "1"}}, padded});
  EXPECT_EQ(login.status, 200) << login.body;
}

int openDescriptors(int pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ConnectionLimitsTest, OutOfDescriptorsTheServerWarnsOnceAndServesOnWhenTheyComeBack) {
  RoomServer s;
  const int pid = s.process->Pid();
  // Room for a few more descriptors only.
  rlimit tight{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &tight), 0);
  tight.rlim_cur = static_cast<rlim_t>(openDescriptors(pid) + 3);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  // More connections than that: the first ones are answered, the others wait in the
  // listen queue (the kernel completes their handshake) until descriptors are free.
  std::vector<std::unique_ptr<RawConnection>> answered, waiting;
  for (int i = 0; i < 8; ++i) {
    auto c = std::make_unique<RawConnection>(s.port);
    ASSERT_TRUE(c->Send(kConfigRequest));
    std::string answer = c->ReadResponse(answered.size() < 3 ? 5s : 300ms);
    (RawConnection::StatusOf(answer) == 200 ? answered : waiting).push_back(std::move(c));
  }
  ASSERT_FALSE(waiting.empty()) << "every connection found a descriptor";
  ASSERT_TRUE(s.process->WaitForLog("[WARN] http: cannot accept connections")) << s.log();

  // Descriptors come back as clients leave; the waiting ones are served in turn.
  answered.clear();
  for (auto& c : waiting) {
    EXPECT_EQ(RawConnection::StatusOf(c->ReadResponse(10s)), 200);
    c->Close();
  }
  EXPECT_EQ(countOf(s.log(), "cannot accept connections"), 1) << s.log();
}

}  // namespace
}  // namespace velmora::testing
