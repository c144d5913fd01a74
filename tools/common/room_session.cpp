/*
 * Brings a crowd of simulated browsers into a room and leaves each with an open connection.
 * JoinAll paces the starts and spawns one joinClient per session; joinClient retries joinOnce,
 * which gets a grant over a short-lived list connection and then presents it, with the cookie from
 * that step, on the connection the session keeps. takeWelcome checks the reply and passes it to
 * the caller's callback. Counters, callbacks and the fatal flag are shared by these coroutines
 * without locks, so a single thread must run the io_context.
 */
#include "room_session.h"

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace velmora::tools {

namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// boost::json stores a number by the way it was written, 5 as int64 and 5.0 as double, so each
// kind is tried in turn.
double JsonNumber(const boost::json::value* v, double fallback) {
  if (!v) return fallback;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  return fallback;
}

RoomJoiner::RoomJoiner(asio::io_context& io, JoinOptions options) : io_(io), opt_(std::move(options)) {
  hostHeader_ = fmt::format("{}:{}", opt_.host, opt_.port);
  origin_ = "http://" + hostHeader_;
  endpoint_ = tcp::endpoint(asio::ip::make_address(opt_.host), static_cast<unsigned short>(opt_.port));
}

asio::awaitable<void> RoomJoiner::Sleep(Steady::duration d) {
  asio::steady_timer t(io_, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Connects and upgrades; `failure` gets "429", "http <status>" or the error text.
asio::awaitable<bool> RoomJoiner::open(WsStream& ws, const std::string& target, const std::string& cookie,
                                       std::string* setCookie, std::string& failure) {
  auto& tcpStream = beast::get_lowest_layer(ws);
  tcpStream.expires_after(10s);
  auto [cec] = co_await tcpStream.async_connect(endpoint_, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    failure = "connect: " + cec.message();
    co_return false;
  }
  // The ten seconds cover the connect alone. The TCP stream's timer must be off before the
  // WebSocket layer's own timeouts take over, or it would cut a working connection later.
  tcpStream.expires_never();
  boost::system::error_code ignored;
  tcpStream.socket().set_option(tcp::no_delay(true), ignored);
  // 20 s for the handshake, then no idle timeout and no keep-alive pings, so a quiet room
  // connection is not dropped from this side.
  ws.set_option(websocket::stream_base::timeout{20s, websocket::stream_base::none(), false});
  // The stream stores the decorator, so it holds its own copies of origin and cookie.
  ws.set_option(websocket::stream_base::decorator([origin = origin_, cookie](websocket::request_type& req) {
    req.set(http::field::origin, origin);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
  }));
  ws.read_message_max(64u << 20);  // "welcome" lists every participant
  ws.secure_prng(false);           // masking keys need no secrecy here
  websocket::response_type res;
  auto [hec] = co_await ws.async_handshake(res, hostHeader_, target, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    // A refused upgrade still delivers a response, and its status says more than the handshake
    // error. 429 stays a bare number because joinClient compares against it; a 503 becomes "http
    // 503".
    failure = res.result_int() == 429 ? "429" : res.result_int() ? fmt::format("http {}", res.result_int()) : hec.message();
    co_return false;
  }
  if (setCookie) {
    auto it = res.find(http::field::set_cookie);
    if (it != res.end()) {
      // Keeps the name=value pair and drops the attributes: "sid=abc; Path=/" gives "sid=abc", the
      // form a Cookie header sends back.
      std::string_view v(it->value().data(), it->value().size());
      *setCookie = std::string(v.substr(0, v.find(';')));
    }
  }
  co_return true;
}

// One message and its one answer on a fresh connection (the map-list and password-change
// steps); the browser cookie of the answer is kept when `setCookie` is given.
asio::awaitable<bool> RoomJoiner::exchange(const std::string& target, const std::string& text, std::string* setCookie,
                                           boost::json::object& answer, std::string& failure) {
  WsStream ws(io_);
  std::string none;
  if (!co_await open(ws, target, none, setCookie, failure)) co_return false;
  ws.text(true);
  auto [wec, wn] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  if (wec) {
    failure = "list write: " + wec.message();
    co_return false;
  }
  beast::flat_buffer buf;
  auto [rec, rn] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    failure = "list read: " + rec.message();
    co_return false;
  }
  std::string reply = beast::buffers_to_string(buf.data());
  boost::system::error_code jec;
  auto v = boost::json::parse(reply, jec);
  if (jec || !v.is_object()) {
    failure = "list answer: " + reply.substr(0, 200);
    co_return false;
  }
  answer = v.as_object();
  // The answer has been copied out, so the socket is closed without a WebSocket closing handshake.
  beast::get_lowest_layer(ws).close();
  co_return true;
}

// The two steps of a browser: the map list with the password (keeping the cookie), then
// the join with the grant. In the account mode a first sign-in replaces the issued
// password on the way.
asio::awaitable<bool> RoomJoiner::joinOnce(RoomSession& s, std::string& failure) {
  std::string cookie, grant;
  // At most two rounds. Round 0 asks for the list; if the account must change its password, that
  // is done and round 1 asks again with the new one. A second demand for a change fails the
  // attempt instead of looping.
  for (int step = 0; grant.empty(); ++step) {
    boost::json::object join{{"type", "join"}, {"name", fmt::format("{}{}", opt_.namePrefix, s.index)}};
    if (opt_.accounts.empty()) {
      join["password"] = opt_.password;
    } else {
      const auto& account = opt_.accounts[static_cast<std::size_t>(s.index) % opt_.accounts.size()];
      // Filled once and kept across attempts, so a retry after a password change signs in with the
      // new password and not with the issued one.
      if (s.password.empty()) s.password = account.second;
      join["login_id"] = account.first;
      join["password"] = s.password;
    }
    boost::json::object answer;
    std::string text = boost::json::serialize(join);
    const std::string listTarget = "/ws?list=1";
    bool answered = co_await exchange(listTarget, text, &cookie, answer, failure);
    if (!answered) co_return false;
    if (const auto* g = answer.if_contains("grant"); g && g->is_string()) {
      grant = std::string(g->as_string());
      break;
    }
    const auto* code = answer.if_contains("code");
    // The server's code becomes the failure text, which is compared just below and again in
    // joinClient to choose between retrying and giving up.
    failure = code && code->is_string() ? std::string(code->as_string()) : "list answer";
    if (failure != "password_change_required" || step > 0) co_return false;
    // The same object is sent again, login and current password included, with the new password
    // added.
    join["new_password"] = opt_.password;
    std::string change = boost::json::serialize(join);
    boost::json::object changed;
    const std::string changeTarget = "/ws?action=change-password";
    bool done = co_await exchange(changeTarget, change, nullptr, changed, failure);
    if (!done) co_return false;
    if (const auto* t = changed.if_contains("type"); !t || *t != "password_changed") {
      const auto* c = changed.if_contains("code");
      failure = c && c->is_string() ? std::string(c->as_string()) : "password change";
      co_return false;
    }
    ++passwordChanges;
    s.password = opt_.password;
  }
  if (cookie.empty()) {
    failure = "no browser cookie";
    co_return false;
  }
  // The session owns this connection because it outlives the attempt; if the attempt fails,
  // joinClient closes it.
  s.ws = std::make_unique<WsStream>(io_);
  std::string target = fmt::format("/ws?map={}&batch=1", opt_.map);
  if (!co_await open(*s.ws, target, cookie, nullptr, failure)) co_return false;
  boost::json::object join{{"type", "join"}, {"grant", grant}, {"muted", true}};
  std::string text = boost::json::serialize(join);
  s.ws->text(true);
  auto [wec, wn] = co_await s.ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  if (wec) {
    failure = "join write: " + wec.message();
    co_return false;
  }
  for (;;) {
    s.buffer.clear();
    auto [rec, rn] = co_await s.ws->async_read(s.buffer, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      failure = "join read: " + rec.message();
      co_return false;
    }
    std::string_view msg(static_cast<const char*>(s.buffer.data().data()), s.buffer.size());
    if (s.ws->got_binary()) continue;
    // A cheap filter for other messages that arrive ahead of the reply. The words may also occur
    // elsewhere in a text, so takeWelcome parses it and decides by "type".
    if (msg.find("\"welcome\"") == std::string_view::npos && msg.find("\"error\"") == std::string_view::npos) continue;
    co_return takeWelcome(s, msg, failure);
  }
}

bool RoomJoiner::takeWelcome(RoomSession& s, std::string_view text, std::string& failure) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) {
    failure = "bad welcome";
    return false;
  }
  const auto& o = v.as_object();
  const auto* type = o.if_contains("type");
  if (!type || !type->is_string() || type->as_string() != "welcome") {
    const auto* code = o.if_contains("code");
    // For an "error" reply the failure is its code, for example "bad_password", or the first 200
    // characters of the text when it has none.
    failure = code && code->is_string() ? std::string(code->as_string()) : std::string(text.substr(0, 200));
    return false;
  }
  const auto* id = o.if_contains("id");
  const auto* users = o.if_contains("users");
  if (!id || !id->is_string() || !users || !users->is_array()) {
    failure = "welcome without id or users";
    return false;
  }
  s.id = std::string(id->as_string());
  // Points into the message parsed above, so a callback must copy what it wants to keep.
  const boost::json::object* self = nullptr;
  for (const auto& u : users->as_array()) {
    if (!u.is_object()) continue;
    const auto* uid = u.as_object().if_contains("id");
    if (uid && uid->is_string() && uid->as_string() == s.id) self = &u.as_object();
  }
  return onWelcome_(s, o, self, failure);
}

asio::awaitable<void> RoomJoiner::joinClient(RoomSession& s) {
  for (int attempt = 0; attempt < 60 && !fatal_; ++attempt) {
    std::string failure;
    bool ok = co_await joinOnce(s, failure);
    if (ok) {
      s.joined = s.alive = true;
      ++joined;
      // Nothing suspends between this decrement and the callback, so JoinAll cannot see the count
      // at zero and return before onJoined_ has run.
      --inflight_;
      onJoined_(s);
      co_return;
    }
    if (s.ws) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*s.ws).socket().close(ignored);
      s.ws.reset();
    }
    lastFailure = failure;
    // Refusals that no retry can change (and wrong passwords would get this address blocked).
    static constexpr std::array<std::string_view, 7> kFatal = {"bad_password", "room_unavailable", "invalid_join", "unknown_map",
                                                               "forbidden", "invalid_avatar", "expired"};
    if (std::find(kFatal.begin(), kFatal.end(), failure) != kFatal.end()) {
      // Ends the joining for the whole crowd: JoinAll starts no further session, and the others
      // leave their loop at its next check.
      fatal_ = true;
      break;
    }
    Steady::duration wait = 200ms;
    if (failure == "429") {
      ++retries429;
      wait = 100ms;
    } else if (failure == "rate_limited") {
      ++retriesLimited;
      wait = 1s;
    } else {
      ++retriesOther;
    }
    co_await Sleep(wait);
  }
  // Reached after 60 attempts or a fatal refusal. Sessions that JoinAll never started count
  // neither as joined nor as failures.
  ++failures;
  --inflight_;
}

asio::awaitable<void> RoomJoiner::JoinAll(std::vector<RoomSession*> sessions, WelcomeFn onWelcome, JoinedFn onJoined) {
  // Kept as members because the spawned coroutines call them later; a second JoinAll must not
  // start while one is running.
  onWelcome_ = std::move(onWelcome);
  onJoined_ = std::move(onJoined);
  auto interval = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / opt_.joinRate));
  auto next = Steady::now();
  asio::steady_timer t(io_);
  for (RoomSession* s : sessions) {
    while (inflight_ >= opt_.joinParallel) co_await Sleep(1ms);
    if (fatal_) break;
    // Lost time is made up, but by ten intervals at most. At 200 joins/s the interval is 5 ms:
    // after a stall of one second the schedule resumes 50 ms in the past, so about ten joins go
    // out in a burst instead of 200.
    next = std::max(next + interval, Steady::now() - 10 * interval);
    t.expires_at(next);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    // Counted here and not in joinClient, so the limit above holds even before the new coroutine
    // first runs.
    ++inflight_;
    asio::co_spawn(io_, joinClient(*s), asio::detached);
  }
  while (inflight_ > 0) co_await Sleep(10ms);
}

}  // namespace velmora::tools
