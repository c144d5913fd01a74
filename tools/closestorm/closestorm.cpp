// Dismissal storm: joins N browsers into a running server's room, then an administrator
// changes the room password, which dismisses every one of them; each browser answers its
// "error" at once with a closing frame (a close frame, or a frame with a reserved opcode,
// alternately), which reaches the server while its own close is under way. This is the moment when a connection's reader and its closing writer
// meet inside the WebSocket stream; the script around it (bench/close_storm.sh) then stops
// the server and times its exit. One thread, one io_context.
//
//   closestorm --port P --password ROOMPW --admin-password ADMINPW [--clients 150]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/room_session.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using velmora::tools::RoomSession;

struct Options {
  int port = 0;
  std::string password, adminPassword;
  int clients = 150;
};

// One final masked frame, as a browser sends it.
std::string maskedFrame(unsigned opcode, std::string_view payload) {
  constexpr unsigned char key[4] = {0x5b, 0x17, 0xc2, 0x8e};
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  f += static_cast<char>(0x80 | payload.size());
  f.append(reinterpret_cast<const char*>(key), sizeof key);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// GCC 12 cannot build coroutines that hold string-literal initialisers: what the storm
// sends is made here, in plain functions.
std::vector<std::string> closingFrames() {
  return {maskedFrame(0x1, "{}") + maskedFrame(0x8, "\x03\xe8"), maskedFrame(0x1, "{}") + maskedFrame(0x3, "")};
}
std::string jsonBody(std::string_view key, const std::string& value) {
  boost::json::object o;
  o[key] = value;
  return boost::json::serialize(o);
}

// One administration request; returns the status (0 on a failure) and the session cookie
// of a login.
asio::awaitable<int> adminPost(const Options& o, const std::string& target, const std::string& body,
                               std::string& cookie) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  auto [cec] = co_await stream.async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port)),
      asio::as_tuple(asio::use_awaitable));
  if (cec) co_return 0;
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(o.port));
  req.set(bhttp::field::content_type, "application/json");
  req.set("X-Velmora-Admin", "1");
  if (!cookie.empty()) req.set(bhttp::field::cookie, cookie);
  req.body() = body;
  req.prepare_payload();
  auto [wec, wn] = co_await bhttp::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return 0;
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  auto [rec, rn] = co_await bhttp::async_read(stream, buffer, res, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return 0;
  if (auto it = res.find(bhttp::field::set_cookie); it != res.end()) {
    std::string v(it->value());
    cookie = v.substr(0, v.find(';'));
  }
  co_return static_cast<int>(res.result_int());
}

// Reads until the dismissal's "error", then puts `frame` on the wire in one write.
asio::awaitable<void> answerDismissal(RoomSession& s, const std::string& frame, int& answered) {
  for (;;) {
    s.buffer.clear();
    auto [ec, n] = co_await s.ws->async_read(s.buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (s.ws->got_binary()) continue;
    std::string_view text(static_cast<const char*>(s.buffer.data().data()), s.buffer.size());
    if (text.find("\"type\":\"error\"") == std::string_view::npos) continue;
    boost::system::error_code wec;
    asio::write(beast::get_lowest_layer(*s.ws).socket(), asio::buffer(frame), wec);
    ++answered;
    co_return;
  }
}

asio::awaitable<int> run(asio::io_context& io, Options o) {
  velmora::tools::JoinOptions jo;
  jo.port = o.port;
  jo.password = o.password;
  jo.namePrefix = "storm-";
  velmora::tools::RoomJoiner joiner(io, jo);
  std::vector<RoomSession> sessions(static_cast<std::size_t>(o.clients));
  std::vector<RoomSession*> all;
  for (int i = 0; i < o.clients; ++i) {
    sessions[i].index = i;
    all.push_back(&sessions[i]);
  }
  auto accept = [](RoomSession&, const boost::json::object&, const boost::json::object*, std::string&) { return true; };
  auto joined = [](RoomSession&) {};
  co_await joiner.JoinAll(all, accept, joined);
  if (joiner.joined < o.clients) {
    std::fprintf(stderr, "closestorm: only %d of %d joined (%s)\n", joiner.joined, o.clients, joiner.lastFailure.c_str());
    co_return 1;
  }
  std::string cookie;
  const std::string loginBody = jsonBody("password", o.adminPassword);
  int login = co_await adminPost(o, "/api/admin/login", loginBody, cookie);
  if (login != 200) {
    std::fprintf(stderr, "closestorm: admin login answered %d\n", login);
    co_return 1;
  }
  // Each browser answers its dismissal at once, as a page does when it is told to go: the
  // "error" message arrives, and its closing frame leaves while the server's own close is
  // on its way.
  const std::vector<std::string> frames = closingFrames();
  int answered = 0;
  for (auto& s : sessions) {
    if (!s.ws) continue;
    asio::co_spawn(io, answerDismissal(s, frames[s.index % 2], answered), asio::detached);
  }
  const std::string fresh = "storm-" + std::to_string(std::rand()) + "-password";
  const std::string changeBody = jsonBody("room_password", fresh);
  int changed = co_await adminPost(o, "/api/admin/settings/room-password", changeBody, cookie);
  for (int i = 0; i < 100 && answered < joiner.joined; ++i) {
    asio::steady_timer t(io, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
  }
  std::printf("joined=%d password_change=%d answered=%d\n", joiner.joined, changed, answered);
  co_return changed == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    std::string v = argv[i + 1];
    if (a == "--port") o.port = std::stoi(v);
    else if (a == "--password") o.password = v;
    else if (a == "--admin-password") o.adminPassword = v;
    else if (a == "--clients") o.clients = std::stoi(v);
    else {
      std::fprintf(stderr, "closestorm: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (o.port == 0 || o.password.empty() || o.adminPassword.empty()) {
    std::fprintf(stderr, "usage: closestorm --port P --password ROOMPW --admin-password ADMINPW [--clients N]\n");
    return 2;
  }
  asio::io_context io(1);
  int status = 1;
  asio::co_spawn(io, run(io, o), [&status](std::exception_ptr e, int result) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "closestorm: %s\n", ex.what());
      }
      return;
    }
    status = result;
  });
  io.run();
  return status;
}
