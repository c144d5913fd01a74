#pragma once
// Joining a running server's room the way the web client does, for the load tools: the map
// list with the room password (or an account), keeping the browser cookie, then the
// WebSocket join with the grant; paced and retried like a crowd of browsers arriving. One
// thread, one io_context: everything here runs on it.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
using WsStream = beast::websocket::stream<beast::tcp_stream>;

// A JSON number as a double; `fallback` when it is absent or not a number.
double JsonNumber(const boost::json::value* v, double fallback = 0);

struct JoinOptions {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string password;
  std::string map = "08-park";
  double joinRate = 200;  // joins started per second
  int joinParallel = 24;  // joins in progress at once (the server allows 32 per IP)
  std::string namePrefix = "load-";
  // Account mode: client i signs in as entry i (modulo the list). An account that must
  // replace its issued password changes it to `password`.
  std::vector<std::pair<std::string, std::string>> accounts;
};

// One joined browser: its room connection and who it is.
struct RoomSession {
  int index = 0;
  std::string password;  // account mode: the password it signs in with now
  std::unique_ptr<WsStream> ws;
  beast::flat_buffer buffer;
  std::string id;
  bool joined = false;
  bool alive = false;
};

class RoomJoiner {
 public:
  // Called with a "welcome" whose type, id and users were checked; `self` is the session's
  // own entry among the users (null when missing). False, with `failure` set, refuses it.
  using WelcomeFn = std::function<bool(RoomSession& s, const boost::json::object& welcome,
                                       const boost::json::object* self, std::string& failure)>;
  // Called once per session that joined, right after its welcome was accepted.
  using JoinedFn = std::function<void(RoomSession& s)>;

  RoomJoiner(asio::io_context& io, JoinOptions options);

  // Joins every session, at most joinRate started per second and joinParallel at once;
  // returns when each has joined or given up.
  asio::awaitable<void> JoinAll(std::vector<RoomSession*> sessions, WelcomeFn onWelcome, JoinedFn onJoined);

  const JoinOptions& Options() const { return opt_; }
  const std::string& HostHeader() const { return hostHeader_; }
  asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d);

  int joined = 0, failures = 0;
  std::uint64_t retries429 = 0, retriesLimited = 0, retriesOther = 0;
  int passwordChanges = 0;
  // The last refusal or error seen; the tools also put what they see later here.
  std::string lastFailure;

 private:
  asio::awaitable<bool> open(WsStream& ws, const std::string& target, const std::string& cookie, std::string* setCookie,
                             std::string& failure);
  asio::awaitable<bool> exchange(const std::string& target, const std::string& text, std::string* setCookie,
                                 boost::json::object& answer, std::string& failure);
  asio::awaitable<bool> joinOnce(RoomSession& s, std::string& failure);
  asio::awaitable<void> joinClient(RoomSession& s);
  bool takeWelcome(RoomSession& s, std::string_view text, std::string& failure);

  asio::io_context& io_;
  JoinOptions opt_;
  std::string hostHeader_, origin_;
  asio::ip::tcp::endpoint endpoint_;
  WelcomeFn onWelcome_;
  JoinedFn onJoined_;
  bool fatal_ = false;  // a refusal that every further join would get too
  int inflight_ = 0;
};

}  // namespace velmora::tools
