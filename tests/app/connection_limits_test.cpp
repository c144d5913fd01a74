// What one client can hold of the running server, from outside: request bodies that are
// never read before their route and its guards.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "room_fixture.h"
#include "support/raw_connection.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAdmin = "admin-pass-0001";

// A body is read only after the router found its route and the route's guards let it
// through, and then no more than that route takes. The requests below declare 64 MiB and
// send none of it: each is answered from its header alone.
TEST(ConnectionLimitsTest, BodiesAreNotReadBeforeTheRouteAndItsGuards) {
  RoomServer s({.server = std::string("  admin_password: ") + kAdmin + "\n"});
  HttpReply in = Http(s.port, HttpCall{"POST",
                                       "/api/admin/login",
                                       {{"X-Velmora-Admin", "1"}, {"Content-Type", "application/json"}},
                                       std::string(R"({"password":")") + kAdmin + "\"}"});
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string cookie = cookiePair(in.Header("Set-Cookie"));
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

}  // namespace
}  // namespace velmora::testing
