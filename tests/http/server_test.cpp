// The HTTP server with short time limits: header, body and idle limits, size limits,
// keep-alive, and graceful shutdown (idle connections closed, busy ones awaited).
#include "http/server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <future>
#include <thread>

#include "http/router.h"
#include "support/http_client.h"
#include "support/raw_connection.h"

namespace velmora::http {
namespace {
using namespace std::chrono_literals;
using velmora::testing::Http;
using velmora::testing::RawConnection;
using velmora::testing::RawExchange;

class ServerFixture : public ::testing::Test {
 protected:
  void start(ServerOptions options, Front front) {
    options.addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(io_, options, std::move(front), pool_);
    ASSERT_TRUE(server_->Listen());
    std::string addr = server_->LocalAddr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    server_->Serve([this](Status s) { served_.set_value(std::move(s)); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Every request to one handler that reads a body of up to `body` bytes.
  void start(ServerOptions options, Handler handler, BodyLimit body = {.bytes = 1 << 20}) {
    start(std::move(options), OneHandler(std::move(handler), body));
  }
  void TearDown() override {
    if (server_ && !shutDown_) server_->Shutdown(std::chrono::steady_clock::now() + 2s);
    pool_.join();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Status shutdown(std::chrono::milliseconds grace) {
    shutDown_ = true;
    return server_->Shutdown(std::chrono::steady_clock::now() + grace);
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  boost::asio::thread_pool pool_{4};  // the blocking routes', as the process owns it
  std::unique_ptr<Server> server_;
  std::promise<Status> served_;
  int port_ = 0;
  bool shutDown_ = false;
};

Handler echo() {
  return [](Request& req, Response& resp) {
    resp.headers.Set("Content-Type", "text/plain");
    resp.body = req.method + " " + req.path + " q=" + req.Query("q") + " body=" + req.body;
  };
}

TEST_F(ServerFixture, ServesRequestsOnOneKeepAliveConnection) {
  start({}, echo());
  std::string out = RawExchange(port_,
                                "GET /a%20b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                                "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                3000);
  EXPECT_NE(out.find("GET /a b q=1 body="), std::string::npos) << out;
  EXPECT_NE(out.find("POST /p q= body=abc"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /last"), std::string::npos) << out;
}

TEST_F(ServerFixture, LimitsEndSlowAndOversizedRequests) {
  ServerOptions o;
  o.readHeaderTimeout = 300ms;
  o.readTimeout = 600ms;
  o.idleTimeout = 400ms;
  o.maxHeaderBytes = 4096;
  start(o, echo(), {.bytes = 16});

  struct Case {
    const char* name;
    std::string bytes;
    const char* expect;  // part of the answer; "" = closed without an answer
  } cases[] = {
      {"header never finished", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"body never finished", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", ""},
      {"body too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'), "413"},
      {"header too large", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", "431"},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", "400"},
      {"bad escape", "GET /%G1 HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"absolute target", "GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto began = std::chrono::steady_clock::now();
    std::string out = RawExchange(port_, c.bytes, 3000);
    // The server ended the connection itself, well before the client would have given up.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
    if (*c.expect) {
      EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    } else {
      EXPECT_TRUE(out.empty()) << out;
    }
  }
  // An idle keep-alive connection is closed after the idle limit.
  auto began = std::chrono::steady_clock::now();
  std::string out = RawExchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 3000);
  EXPECT_NE(out.find("200 OK"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2000ms);
  // And the server still answers.
  EXPECT_EQ(Http(port_, {"GET", "/ok", {}, {}}).status, 200);
}

TEST_F(ServerFixture, HandlerExceptionsBecome500) {
  start({}, [](Request&, Response&) { throw std::runtime_error("boom"); });
  auto r = Http(port_, {"GET", "/", {}, {}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error\n");
}

TEST_F(ServerFixture, ShutdownClosesIdleConnectionsAndWaitsForBusyOnes) {
  std::atomic<bool> release{false};
  start({}, [&](Request& req, Response& resp) {
    if (req.path == "/slow")
      while (!release) std::this_thread::sleep_for(5ms);
    resp.body = std::string("done");
  });
  // One idle keep-alive connection and one request in progress.
  auto idle = std::async(std::launch::async, [&] { return RawExchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 5000); });
  auto busy = std::async(std::launch::async, [&] { return Http(port_, {"GET", "/slow", {}, {}}); });
  std::this_thread::sleep_for(200ms);
  auto down = std::async(std::launch::async, [&] { return shutdown(5s); });
  EXPECT_EQ(down.wait_for(300ms), std::future_status::timeout);  // waits for /slow
  release = true;
  EXPECT_TRUE(down.get());
  EXPECT_EQ(busy.get().body, "done");
  EXPECT_NE(idle.get().find("200 OK"), std::string::npos);
  Status served = served_.get_future().get();
  EXPECT_TRUE(IsServerClosed(served));
  EXPECT_EQ(server_->ActiveConnections(), 0u);
}

TEST_F(ServerFixture, ShutdownReportsTheDeadline) {
  std::atomic<bool> release{false};
  start({}, [&](Request&, Response& resp) {
    while (!release) std::this_thread::sleep_for(5ms);
    resp.body = std::string("late");
  });
  auto busy = std::async(std::launch::async, [&] { return Http(port_, {"GET", "/", {}, {}}); });
  std::this_thread::sleep_for(200ms);
  Status down = shutdown(300ms);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "context deadline exceeded");
  release = true;
  busy.get();
}

// A router with one blocking route in front of the server, as the application builds it.
Front routed(const std::function<void(Router&)>& add) {
  auto r = std::make_shared<Router>();
  add(*r);
  return [r](Request& req, Response& resp) { return r->Route(req, resp); };
}

TEST_F(ServerFixture, BlockingRoutesRunOffTheIoThreads) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  std::set<std::thread::id> workers;
  start({}, routed([&](Router& r) {
    r.Handle(
        "GET /slow",
        [&](Request&, Response& resp) {
          std::unique_lock lock(mu);
          ++inside;
          workers.insert(std::this_thread::get_id());
          cv.notify_all();
          cv.wait(lock, [&] { return open; });
          resp.body = std::string("slow");
        },
        {.blocking = true});
    r.Handle("GET /quick", [](Request&, Response& resp) { resp.body = std::string("quick"); });
  }));
  // More blocked requests than the server has I/O threads (two in this fixture).
  std::vector<std::future<velmora::testing::HttpReply>> slow;
  for (int i = 0; i < 3; ++i) slow.push_back(std::async(std::launch::async, [&] { return Http(port_, {"GET", "/slow", {}, {}}); }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inside == 3; })) << inside << " of 3 started";
  }
  std::string quick = RawExchange(port_, "GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3000);
  EXPECT_NE(quick.find("\r\n\r\nquick"), std::string::npos) << "an ordinary route waited for blocked ones: " << quick;
  {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow");
  for (const auto& t : threads_) EXPECT_EQ(workers.count(t.get_id()), 0u) << "ran on an I/O thread";
  EXPECT_EQ(workers.size(), 3u);
}

TEST_F(ServerFixture, BlockingRouteFaultsAndShutdown) {
  std::atomic<bool> release{false};
  start({}, routed([&](Router& r) {
    r.Handle(
        "GET /boom",
        [](Request&, Response& resp) {
          resp.headers.Set("X-Partial", "1");
          throw std::runtime_error("boom");
        },
        {.blocking = true});
    r.Handle(
        "GET /slow",
        [&](Request&, Response& resp) {
          while (!release) std::this_thread::sleep_for(5ms);
          resp.status = 201;
          resp.body = std::string("done");
        },
        {.blocking = true});
  }));
  auto boom = Http(port_, {"GET", "/boom", {}, {}});
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "Internal Server Error\n");
  EXPECT_FALSE(boom.HasHeader("X-Partial")) << "a failed handler's half answer is dropped";

  // A blocking request in progress keeps the shutdown waiting until it is answered.
  auto busy = std::async(std::launch::async, [&] { return Http(port_, {"GET", "/slow", {}, {}}); });
  std::this_thread::sleep_for(200ms);
  auto down = std::async(std::launch::async, [&] { return shutdown(5s); });
  EXPECT_EQ(down.wait_for(300ms), std::future_status::timeout);
  release = true;
  EXPECT_TRUE(down.get());
  auto answer = busy.get();
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "done");
}

// Waits for a condition that another thread makes true; false when it is still false after
// the limit.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A body is read only once its route is known and its checks passed, and no further than
// the route takes: refused (413) where it takes none or less, cut where it says so. A body
// left unread ends the connection after the answer; a request whose body was read whole
// leaves it open for the next one.
TEST_F(ServerFixture, BodiesAreReadOnlyAsFarAsTheirRouteTakesThem) {
  std::atomic<int> ran{0};
  auto handler = [&](Request& req, Response& resp) {
    ++ran;
    resp.body = "ran " + req.body;
  };
  auto keyed = [](const Request& req, Response& resp) {
    if (req.headers.Get("X-Key") == "1") return true;
    WriteError(resp, 403, "no key");
    return false;
  };
  start({}, routed([&](Router& r) {
    r.Handle("GET /ping", [](Request&, Response& resp) { resp.body = std::string("pong"); });
    r.Handle("POST /none", handler);
    r.Handle("POST /small", handler, {.body = {.bytes = 16}});
    r.Handle("POST /cut", handler, {.body = {.bytes = 16, .cut = true}});
    r.Handle("POST /keyed", handler, {.body = {.bytes = 16}, .checks = {keyed}});
  }));
  const std::string sixteen(16, 's');
  auto post = [](const std::string& path, const std::string& headers) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
  };
  auto sized = [&](const std::string& path, const std::string& body, const std::string& more = "") {
    return post(path, more + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
  };
  auto chunked = [&](const std::string& path, const std::vector<std::string>& chunks) {
    std::string out = post(path, "Transfer-Encoding: chunked\r\n");
    for (const auto& c : chunks) out += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
    return out + "0\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;  // of the answer, when 200
    bool reusable;     // the connection serves the next request
  };
  const std::vector<Case> cases = {
      {"no body where none is taken", sized("/none", ""), 200, "ran ", true},
      {"a body where none is taken", sized("/none", "hello"), 413, "", false},
      {"a chunked body where none is taken", chunked("/none", {"hello"}), 413, "", false},
      {"at the limit", sized("/small", sixteen), 200, "ran " + sixteen, true},
      {"declared past the limit, never sent", post("/small", "Content-Length: 1000000\r\n"), 413, "", false},
      {"chunked within the limit", chunked("/small", {"0123456789", "abcdef"}), 200, "ran 0123456789abcdef", true},
      {"chunked past the limit", chunked("/small", {"0123456789", "abcdefghij"}), 413, "", false},
      {"cut at the limit", sized("/cut", sixteen + "and more"), 200, "ran " + sixteen, false},
      {"chunked and cut", chunked("/cut", {sixteen, "and more"}), 200, "ran " + sixteen, false},
      {"refused by a check, body never sent", post("/keyed", "Content-Length: 67108864\r\n"), 403, "", false},
      {"let through by the check", sized("/keyed", "abc", "X-Key: 1\r\n"), 200, "ran abc", true},
      {"a route that is not there", sized("/nowhere", "abc"), 404, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = ran;
    RawConnection conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    const std::string answer = conn.ReadResponse();
    ASSERT_EQ(RawConnection::StatusOf(answer), c.status) << answer;
    if (c.status == 200) {
      EXPECT_EQ(RawConnection::BodyOf(answer), c.body);
      EXPECT_EQ(ran, before + 1);
    } else {
      EXPECT_EQ(ran, before) << "the handler ran";
    }
    if (c.reusable) {
      ASSERT_TRUE(conn.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(RawConnection::BodyOf(conn.ReadResponse()), "pong");
    } else {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
}

// A client that stops reading a response loses its connection once the writes make no
// progress for the limit; one that reads slowly but steadily gets the whole answer, however
// much longer than the limit that takes.
TEST_F(ServerFixture, AResponseWriteEndsWhenItMakesNoProgress) {
  ServerOptions o;
  o.writeStallTimeout = 1s;
  // Larger than what the kernel buffers of both ends hold, so that a writer must wait.
  static const std::string big(32 << 20, 'b');
  start(o, [](Request&, Response& resp) { resp.body = std::string_view(big); });

  RawConnection stalled(port_, {.receiveBuffer = 4096});
  ASSERT_TRUE(stalled.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server_->ActiveConnections() == 1; }));
  EXPECT_TRUE(eventually([&] { return server_->ActiveConnections() == 0; }))
      << "the connection of a client that reads nothing is still open";
  // Reset, not closed behind the unsent rest of the answer: the kernel lets go of it too.
  EXPECT_TRUE(stalled.WaitClosed());

  RawConnection slow(port_, {.receiveBuffer = 64 * 1024});
  ASSERT_TRUE(slow.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // A slow reader, as the scenario: at most 64 KiB a read and a pause after each, so the
  // whole answer takes 512 pauses, well over the limit.
  std::size_t received = 0;
  for (;;) {
    const std::string piece = slow.ReadSome(64 * 1024);
    if (piece.empty()) break;
    received += piece.size();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(received, big.size()) << "the answer was cut after " << received << " bytes";
}

TEST(ServerListenTest, ListenErrorsNameTheAddress) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  Server first(io, {.addr = "127.0.0.1:0"}, OneHandler(echo()), pool);
  ASSERT_TRUE(first.Listen());
  std::string addr = first.LocalAddr();
  Server second(io, {.addr = addr}, OneHandler(echo()), pool);
  Status s = second.Listen();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "listen tcp " + addr + ": bind: address already in use");

  Server noPort(io, {.addr = "127.0.0.1"}, OneHandler(echo()), pool);
  Status np = noPort.Listen();
  ASSERT_FALSE(np);
  EXPECT_EQ(np.error().message, "listen tcp: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace velmora::http
