// The room's WebSocket connections: the checks before the upgrade, the join handshake
// (admission queue, authentication, the map list, the join itself), and then the client's
// reader and writer. Everything of one connection runs on that connection's strand; the
// hub is reached only through its short locked operations, so no lock is ever held across
// a network write or an await.
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <deque>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/random.h"
#include "base/unicode.h"
#include "config/config.h"
#include "http/connection.h"
#include "http/message.h"
#include "hub/grants.h"
#include "hub/hub.h"
#include "hub/origin.h"
#include "hub/text.h"

namespace velmora::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Largest message accepted from a browser, in bytes; a longer one makes the read fail.
constexpr std::size_t kReadLimit = 16384;
constexpr auto kWriteDeadline = 10s;
// Must stay well above kPingPeriod. If the pong at 25 s is the last, the deadline stands at 85 s,
// so the pings at 50 s and 75 s may go unanswered before the connection is cut.
constexpr auto kPongWait = 60s;
constexpr auto kPingPeriod = 25s;
constexpr auto kCloseWait = 1s;

// Blocking work (password hashing, the account database, outbound HTTP) runs here, never
// on the I/O threads.
asio::thread_pool& blockingPool() {
  // Two threads, created at the first call: at most two blocking calls run at once and further
  // ones queue behind them.
  static asio::thread_pool pool(2);
  return pool;
}

// The function is a parameter (copied into the coroutine frame), never a lambda capture:
// a capturing coroutine lambda would outlive its captures.
template <class F>
asio::awaitable<std::invoke_result_t<F>> runOnPool(F fn) {
  // Runs on a pool thread, because offload spawns this coroutine on the pool's executor.
  co_return fn();
}

// Callers pass a named function object: GCC 12 mishandles temporaries with destructors
// inside co_await expressions, so none are written in this file.
template <class F>
asio::awaitable<std::invoke_result_t<F>> offload(F fn) {
  // The caller is suspended meanwhile and resumes on its own executor, so code after an offload is
  // back on the connection's strand. State guarded by a lock may have changed by then and has to
  // be read again.
  co_return co_await asio::co_spawn(blockingPool(), runOnPool(std::move(fn)), asio::use_awaitable);
}

std::string errorJSON(std::string_view code, std::string_view message) {
  JsonWriter w;
  w.BeginObject().Key("type").String("error").Key("code").String(code).Key("message").String(message).EndObject();
  return w.Take();
}

std::string queueJSON(std::string_view type, int position, bool full) {
  JsonWriter w;
  w.BeginObject().Key("type").String(type).Key("position").Int(position).Key("full").Bool(full).EndObject();
  return w.Take();
}

// The join message; every member optional.
struct JoinMessage {
  // Members the message leaves out stay empty, so an empty grant means that none was sent.
  std::string type, grant, avatar, name, loginID, password, newPassword, resumeID;
  bool muted = true;
};

// Missing and null members keep their defaults; one member of a wrong type refuses the whole
// message. {"type":"join","name":null} passes with an empty name, "name":5 does not.
std::optional<JoinMessage> parseJoin(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  JoinMessage m;
  auto str = [&](std::string_view key, std::string& out) {
    const auto* f = o.if_contains(key);
    if (!f || f->is_null()) return true;
    if (!f->is_string()) return false;
    out = std::string(f->as_string());
    return true;
  };
  if (!str("type", m.type) || !str("grant", m.grant) || !str("avatar", m.avatar) || !str("name", m.name) ||
      !str("login_id", m.loginID) || !str("password", m.password) || !str("new_password", m.newPassword) ||
      !str("resume_id", m.resumeID))
    return std::nullopt;
  if (const auto* f = o.if_contains("muted"); f && !f->is_null()) {
    if (!f->is_bool()) return std::nullopt;
    m.muted = f->as_bool();
  }
  return m;
}

// Lowers ASCII letters only: " Bob " becomes "bob", other letters stay as they are. Spelling
// variants of one login thus share one failure count.
std::string lowerTrim(std::string_view s) {
  std::string out(unicode::TrimSpace(s));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// One WebSocket connection of the room, from the upgrade to the end.
struct ClientSession : Outbox, std::enable_shared_from_this<ClientSession> {
  using Stream = websocket::stream<beast::tcp_stream>;
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Reads the executor through this->ws because the parameter of the same name has been moved
  // from. Capacity 1 lets the signal remember one wake-up sent while nobody is waiting.
  ClientSession(Hub& hub, Stream ws) : hub(hub), ws(std::move(ws)), signal(this->ws.get_executor(), 1) {}

  Hub& hub;
  Stream ws;
  Signal signal;  // wakes the writer (and admission waits)

  // The send queue (Outbox).
  mutable std::mutex qmu;
  std::deque<std::string> queue;
  bool sendClosed = false;

  // Deadlines, checked once a second by the watchdog (strand only).
  Steady::time_point readDeadline = Steady::time_point::max();
  Steady::time_point writeDeadline = Steady::time_point::max();
  Steady::time_point nextPing = Steady::time_point::max();
  bool pingDue = false;
  bool ended = false;

  // Returns false without queueing once sending is closed or the queue is full. The message goes
  // in before the signal, so a woken writer finds it.
  bool TryPush(std::string message) override {
    {
      std::lock_guard lock(qmu);
      if (sendClosed || queue.size() >= kSendQueueCapacity) return false;
      queue.push_back(std::move(message));
    }
    // Fails harmlessly when a wake-up is already stored: the writer looks at the queue again after
    // each one, so one is enough for several messages.
    signal.try_send(boost::system::error_code{});
    return true;
  }
  std::size_t Size() const override {
    std::lock_guard lock(qmu);
    return queue.size();
  }
  void Clear() override {
    std::lock_guard lock(qmu);
    queue.clear();
  }
  // Stops new messages but keeps the queued ones; the writer still sends those and then closes the
  // WebSocket.
  void CloseSend() override {
    {
      std::lock_guard lock(qmu);
      if (sendClosed) return;
      sendClosed = true;
    }
    signal.try_send(boost::system::error_code{});
  }
  void CloseConnection() override {
    // Posted to the connection's strand because the socket must not be touched from other threads.
    // The shared pointer keeps the session alive until the post has run.
    asio::post(ws.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
  }
  void wake() { signal.try_send(boost::system::error_code{}); }

  // Closing the socket makes pending reads and writes finish with an error, which is how the pumps
  // learn of the end. The error code overloads do not throw, so calling this twice does no harm.
  void closeSocket() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  // Closes the socket when a deadline passes; asks the writer for pings.
  asio::awaitable<void> watchdog() {
    asio::steady_timer timer(ws.get_executor());
    // Nobody awaits this coroutine, so it has to hold the session itself. Someone must set ended,
    // or it runs on until a deadline or a closed stream stops it.
    auto self = shared_from_this();
    auto closingSince = Steady::time_point::max();
    while (!ended) {
      timer.expires_after(1s);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ended) break;
      auto now = Steady::now();
      // Checked once a second, so a deadline takes effect up to about a second late. An idle
      // direction has its deadline at max and cannot expire.
      if (now >= readDeadline || now >= writeDeadline) {
        closeSocket();
        break;
      }
      // On an oversized or malformed frame the stream sends its close frame and then waits,
      // inside the pending read, for the peer to close: a peer that never does is cut off
      // after a second, so that the read ends and the client leaves the room.
      if (ws.is_open()) {
        closingSince = Steady::time_point::max();
      } else if (closingSince == Steady::time_point::max()) {
        closingSince = now;
      } else if (now - closingSince >= kCloseWait) {
        closeSocket();
        break;
      }
      if (now >= nextPing) {
        nextPing = now + kPingPeriod;
        // Only marks the ping as due. The writer sends it between messages, where the write
        // deadline covers it.
        pingDue = true;
        wake();
      }
    }
  }

  // A write with the 10-second deadline; false when it failed.
  asio::awaitable<bool> write(std::string_view message, bool binary) {
    // The text or binary mode belongs to the stream, so it is set anew before each write. The
    // buffer does not own the message: the caller must keep the string alive until this returns.
    ws.binary(binary);
    writeDeadline = Steady::now() + kWriteDeadline;
    auto [ec, n] = co_await ws.async_write(asio::buffer(message.data(), message.size()), asio::as_tuple(asio::use_awaitable));
    writeDeadline = Steady::time_point::max();
    co_return !ec;
  }

  // {"type":"error",...}, close status 1008 with the code, then the end of the connection.
  asio::awaitable<void> writeErrorAndClose(std::string_view code, std::string_view message) {
    std::string text = errorJSON(code, message);
    co_await write(text, false);
    // The closing handshake gets one second instead of ten, so a silent peer cannot hold the
    // connection for long.
    writeDeadline = Steady::now() + 1s;
    websocket::close_reason reason(websocket::close_code::policy_error, std::string(code));
    co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
    writeDeadline = Steady::time_point::max();
    closeSocket();
  }

  // Reads one message; nullopt on any error.
  asio::awaitable<std::optional<std::pair<std::string, bool>>> read() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::make_pair(beast::buffers_to_string(buffer.data()), ws.got_binary());
  }

  // The writer: the only writer of the socket once the client has joined.
  asio::awaitable<void> writePump() {
    auto self = shared_from_this();
    for (;;) {
      // One message at a time: the others stay in the queue, where they count against its
      // 64 places until they are written.
      std::optional<std::string> message;
      bool closing = false;
      {
        std::lock_guard lock(qmu);
        if (!queue.empty()) {
          message = std::move(queue.front());
          queue.pop_front();
        }
        // Computed under the same lock as the pop. True means that nothing is left and nothing can
        // be added, so the message just taken, if there is one, is the last.
        closing = sendClosed && queue.empty();
      }
      if (message) {
        // JSON objects begin with '{' (0x7B), so a first byte of 0xD1 is enough to recognise a
        // motion frame without a separate flag in the queue.
        bool binary = !message->empty() && static_cast<unsigned char>((*message)[0]) == 0xD1;
        if (!co_await write(*message, binary)) {
          closeSocket();
          co_return;
        }
      }
      // Looked at after each message, not just when the queue is empty; otherwise steady traffic
      // would delay pings until the pong deadline cut a healthy connection.
      if (pingDue) {
        pingDue = false;
        writeDeadline = Steady::now() + kWriteDeadline;
        auto [ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
        writeDeadline = Steady::time_point::max();
        if (ec) {
          closeSocket();
          co_return;
        }
      }
      if (message && !closing) continue;
      // A closed queue takes no new messages, so the one above was the last one.
      if (closing) {
        writeDeadline = Steady::now() + kWriteDeadline;
        co_await ws.async_close(websocket::close_code::none, asio::as_tuple(asio::use_awaitable));
        writeDeadline = Steady::time_point::max();
        closeSocket();
        co_return;
      }
      // A signal sent between the queue check above and this wait is kept in the channel, so no
      // message is left lying. A spare signal merely costs one empty round.
      auto [ec] = co_await signal.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || ended) {
        closeSocket();
        co_return;
      }
    }
  }

  // Withdraws the TURN credentials handed to the client.
  void revokeTURN(Client& client) {
    std::vector<std::string> grants;
    {
      std::lock_guard lock(hub.mu);
      for (auto& [user, until] : client.turnGrants) grants.push_back(user);
      client.turnGrants.clear();
    }
    hub.revokeTURNUsers(grants);
  }

  // The reader: rate windows and dispatch until the connection ends.
  asio::awaitable<void> readPump(ClientPtr client) {
    readDeadline = Steady::now() + kPongWait;
    // Runs while a read is processing frames. Only pongs extend the deadline: a browser that sends
    // data but does not answer pings is still cut off.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) readDeadline = Steady::now() + kPongWait;
    });
    MessageWindow all, sfu, chat, avatar, reaction;
    for (;;) {
      auto message = co_await read();
      if (!message) break;
      auto now = std::chrono::system_clock::now();
      // A refusal by this overall window ends the connection, whereas the windows per message type
      // below just drop the message.
      if (!all.allow(now, 1s, 160)) break;
      auto& [text, binary] = *message;
      // Binary moves count only for clients that joined in batch mode. From others a binary
      // message goes on to the JSON parser, and is skipped there unless it holds an object.
      if (binary && client->batch) {
        hub.handleBinaryMove(client, text);
        continue;
      }
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(text, ec);
      if (ec || !v.is_object()) continue;
      const auto* type = v.as_object().if_contains("type");
      if (!type || !type->is_string()) continue;
      std::string_view t = type->as_string();
      if (t == "move") {
        hub.handleMove(client, text);
      } else if (t == "chat") {
        if (chat.allow(now, 5s, 8)) hub.handleChat(client, text);
      } else if (t == "reaction") {
        if (reaction.allow(now, 1s, 4)) hub.handleReaction(client, text);
      } else if (t == "avatar") {
        if (avatar.allow(now, 1s, 3)) hub.updateAvatar(client, text);
      } else if (t == "voice_status") {
        hub.handleVoiceStatus(client, text);
      } else if (t == "sfu") {
        if (sfu.allow(now, 1s, 100)) {
          // Voice signalling is handled by the media peer once it exists.
        }
      } else if (t == "join") {
        break;
      }
    }
    // Comes before the socket is closed. It takes the client out of the room and closes its send
    // queue, and does nothing if the client was already removed.
    hub.removeClient(client);
    closeSocket();
  }
};

// The steps of one /ws request after the upgrade.
class JoinSession {
 public:
  // What ServeWS learned from the HTTP request, kept by value because the handshake goes on after
  // that request has been handled.
  struct Params {
    std::string ip;
    bool queued = false;
    // True when the room is in account mode and a map was asked for. Such a join may queue twice,
    // the second time under its login.
    bool accountJoin = false;
    bool list = false;
    bool changePassword = false;
    bool hasMap = false;
    std::string mapID;
    bool batch = false;
    std::string browser;
    std::vector<std::string> setCookies;
    // Gives back the admission place reserved in ServeWS; whoever holds it must see that it runs
    // once.
    std::function<void()> releaseRequest;
  };

  static asio::awaitable<void> Run(Hub& hub, std::unique_ptr<http::Connection> conn, Params p);
};

namespace {

// Gives the request place and the worker count back whatever way the handler ends.
struct RequestGuard {
  RequestGuard(std::function<void()> release, std::function<void()> done)
      : release(std::move(release)), done(std::move(done)) {}
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;
  ~RequestGuard() {
    if (release) release();
    if (done) done();
  }
  std::function<void()> release;
  std::function<void()> done;
};

// Stops the connection's watchdog when the coroutine that owns the connection ends.
struct WatchdogStop {
  ClientSession* s;
  ~WatchdogStop() {
    if (s) s->ended = true;
  }
};

// Reads a joined client's messages until the connection ends, then withdraws its TURN
// credentials and counts the worker done.
asio::awaitable<void> serveJoined(std::shared_ptr<ClientSession> session, ClientPtr client,
                                  std::function<void()> workerDone) {
  // No release function here: the request place was given back before this coroutine started. Only
  // the worker count is left to settle.
  RequestGuard worker(nullptr, std::move(workerDone));
  WatchdogStop endWatchdog{session.get()};
  co_await session->readPump(client);
  session->revokeTURN(*client);
  session->wake();  // lets the writer see the end
}

}  // namespace

// Takes the connection from upgrade to joined client: accept, optional queue, join message, proof
// of identity by password or grant, then either the map list or the join itself. An early
// co_return relies on the local guards to give back places, the handshake entry and the worker
// count, so a new resource needs a guard too. On success the connection is handed to the reader
// and writer coroutines and this one ends.
asio::awaitable<void> JoinSession::Run(Hub& hub, std::unique_ptr<http::Connection> conn, Params p) {
  RequestGuard guard(p.releaseRequest, [&hub] { hub.doneWorker(); });
  auto request = std::move(conn->request);
  ClientSession::Stream ws(std::move(conn->stream));
  auto session = std::make_shared<ClientSession>(hub, std::move(ws));
  auto& s = *session;
  // The TCP stream's own timeout is switched off, since it would interfere with the timeouts of
  // the WebSocket layer.
  beast::get_lowest_layer(s.ws).expires_never();
  s.ws.read_message_max(kReadLimit);
  // The cookies are copied into the decorator, which runs later, when the accept builds its
  // response. They must travel with the upgrade response, as no other HTTP response follows.
  s.ws.set_option(websocket::stream_base::decorator([cookies = p.setCookies](websocket::response_type& res) {
    for (const auto& c : cookies) res.insert(beast::http::field::set_cookie, c);
  }));
  // The upgrade must finish within 20 seconds; idle timeout and automatic pings are off.
  s.ws.set_option(websocket::stream_base::timeout{20s, websocket::stream_base::none(), false});
  {
    // Bytes that arrived with the upgrade request belong to the WebSocket.
    auto [ec] = co_await s.ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  // From here on the library's timers are off and the watchdog's deadlines take over. Both at once
  // would close the connection by different rules.
  s.ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  asio::co_spawn(s.ws.get_executor(), session->watchdog(), asio::detached);
  {
    // The check of closed_ and the registration share one lock, so no handshake can be added after
    // closed_ is set. The weak pointer keeps this entry from holding the session alive.
    std::lock_guard lock(hub.mu);
    if (hub.closed_) co_return;
    hub.handshakes_[session.get()] = [weak = std::weak_ptr<ClientSession>(session)] {
      if (auto ss = weak.lock()) ss->CloseConnection();
    };
  }
  // Destroyed before session, as locals go in reverse order, so the address used as key still
  // belongs to this session when the entry is erased.
  struct Unregister {
    Hub& hub;
    const void* key;
    ~Unregister() {
      std::lock_guard lock(hub.mu);
      hub.handshakes_.erase(key);
    }
  } unregister{hub, session.get()};
  WatchdogStop endWatchdog{&s};

  // Admission queue.
  std::shared_ptr<WaitingBrowser> place;
  // The reference captures hold because each call is awaited inside this same frame. On false the
  // place has already been finished and the caller has only to close the socket; on true the place
  // stays occupied until finishWaiter.
  auto waitAdmission = [&](bool joining, std::string login) -> asio::awaitable<bool> {
    auto weak = std::weak_ptr<ClientSession>(session);
    place = hub.enqueueWaiter(joining, p.ip, login, [weak] {
      if (auto ss = weak.lock()) ss->wake();
    });
    bool sentWaiting = false;
    asio::steady_timer tick(s.ws.get_executor());
    for (;;) {
      Hub::QueueState st = hub.queueState(place);
      if (st.closed) {
        hub.finishWaiter(place);
        co_return false;
      }
      if (st.ready) break;
      // Sent anew in each round, about once a second, so the browser sees its position move.
      std::string position = queueJSON("waiting", st.position, st.full);
      if (!co_await s.write(position, false)) {
        hub.finishWaiter(place);
        co_return false;
      }
      sentWaiting = true;
      // The next round: a second later, or at once when admitted or closed.
      tick.expires_after(1s);
      // The timer does not end the wait itself but sends the same signal as the hub does, so one
      // receive covers both the tick and the admission.
      tick.async_wait([weak](boost::system::error_code ec) {
        if (auto ss = weak.lock(); ss && !ec) ss->wake();
      });
      co_await s.signal.async_receive(asio::as_tuple(asio::use_awaitable));
      tick.cancel();
    }
    bool ok = true;
    // Without a login the browser has yet to send its join, and "ready" tells it to. With a login
    // the join is already here, so a browser that was shown a waiting position just gets position
    // 0, and one that never waited gets nothing.
    if (login.empty()) {
      std::string ready = queueJSON("ready", 0, false);
      ok = co_await s.write(ready, false);
    } else if (sentWaiting) {
      std::string last = queueJSON("waiting", 0, false);
      ok = co_await s.write(last, false);
    }
    if (!ok) {
      hub.finishWaiter(place);
      co_return false;
    }
    co_return true;
  };
  // Holds a reference to place, so it follows when a second place replaces the first, and does
  // nothing once place has been reset.
  struct FinishPlace {
    Hub& hub;
    std::shared_ptr<WaitingBrowser>& place;
    ~FinishPlace() {
      if (place) hub.finishWaiter(place);
    }
  } finishPlace{hub, place};

  if (p.queued) {
    std::string noLogin;
    // An account join counts as not joining yet: it passes this queue only to log in, and queues
    // again under its login further down. A join with the shared password is counted as joining at
    // once.
    if (!co_await waitAdmission(p.hasMap && !p.accountJoin, noLogin)) {
      place.reset();
      s.closeSocket();
      co_return;
    }
  }

  // The join message, within the join timeout.
  std::optional<std::pair<std::string, bool>> first;
  {
    // One deadline for the whole message: a join that only begins late does not get ten
    // more seconds.
    const auto joinDeadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(hub.joinTimeout_);
    asio::steady_timer timer(s.ws.get_executor());
    timer.expires_at(joinDeadline);
    bool timedOut = false;
    // Waiting for readability consumes no bytes, so the losing wait can be cancelled. Cancelling a
    // WebSocket read halfway would leave the stream unusable.
    auto& socket = beast::get_lowest_layer(s.ws).socket();
    using namespace asio::experimental::awaitable_operators;
    // Wait for data (or a timeout) without disturbing the WebSocket stream.
    auto result = co_await (socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) timedOut = true;
    // Data that arrived together with the timeout is still read. The read deadline has passed by
    // then, so the watchdog allows it about one more second.
    if (timedOut && s.ws.next_layer().socket().available() == 0) {
      co_await s.writeErrorAndClose("invalid_join", "10秒以内に入室メッセージが送信されませんでした");
      co_return;
    }
    // Readability only proves that the first bytes came. The same deadline therefore bounds the
    // rest of the message, against a browser that sends it in drips.
    s.readDeadline = joinDeadline;
    first = co_await s.read();
    // Lifted again, since no read is pending during authentication and the watchdog would
    // otherwise close the socket.
    s.readDeadline = Steady::time_point::max();
  }
  if (!first) {
    s.closeSocket();
    co_return;
  }
  auto join = parseJoin(first->first);
  if (!join || join->type != "join") {
    co_await s.writeErrorAndClose("invalid_join", "最初のメッセージは join である必要があります");
    co_return;
  }

  auto now = hub.now();
  std::string mode, roomPassword;
  {
    // Copied under the lock and used for the whole handshake. The same copies go to
    // admissionErrorLocked right before registration, together with the hub's state at that
    // moment.
    std::lock_guard lock(hub.mu);
    mode = hub.authMode_;
    roomPassword = hub.roomPassword_;
  }
  const std::string sharedRevision = hub.signer_->sharedRevision(roomPassword);
  if (p.changePassword && mode != "account") {
    co_await s.writeErrorAndClose("invalid_join", "個別認証でのみ変更できます");
    co_return;
  }

  std::string loginID, name, revision;
  // A grant replaces the password check. Changing a password asks for the current password even
  // when a grant came along.
  if (join->grant.empty() || p.changePassword) {
    if (mode == "account") {
      // Address and login together, so wrong passwords for one login do not block other logins
      // from the same address.
      std::string failureKey = p.ip + "|" + lowerTrim(join->loginID);
      if (hub.limiter_.IsBlocked(failureKey, hub.now())) {
        co_await s.writeErrorAndClose("rate_limited", "試行回数が上限に達しました。60秒後に再試行してください");
        co_return;
      }
      if (!hub.userStore_) {
        co_await s.writeErrorAndClose("invalid_join", "ユーザーデータベースが初期化されていません");
        co_return;
      }
      int capacity = hub.Capacity();
      // Allows the larger of 160 and twice the capacity per minute: capacity 50 gives 160,
      // capacity 100 gives 200. Asked before any password work, so an excess attempt costs no
      // hashing.
      if (!hub.authAttempts_.allowWithinMinute(p.ip, hub.now(), std::max(160, 2 * capacity))) {
        co_await s.writeErrorAndClose("rate_limited", "認証回数が上限に達しました");
        co_return;
      }
      // One of four password places, waiting at most two seconds.
      bool gotPlace = false;
      // 40 tries 50 ms apart make up the two seconds. The lock is released before each pause, and
      // the timer leaves the I/O thread free for other connections.
      for (int i = 0; i < 40 && !gotPlace; ++i) {
        {
          std::lock_guard lock(hub.passwordMu_);
          if (hub.passwordSlots_ > 0) {
            --hub.passwordSlots_;
            gotPlace = true;
            break;
          }
        }
        asio::steady_timer t(s.ws.get_executor(), 50ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (!gotPlace) {
        co_await s.writeErrorAndClose("rate_limited", "認証が混み合っています。少し待って再試行してください");
        co_return;
      }
      // Shared between giveBack and the copy inside the guard below, so that together they return
      // the place just once.
      auto givePlace = std::make_shared<bool>(false);
      auto giveBack = [&hub, givePlace] {
        if (std::exchange(*givePlace, true)) return;
        std::lock_guard lock(hub.passwordMu_);
        ++hub.passwordSlots_;
      };
      // Covers the early exits, where a lost place would lower the number of parallel logins for
      // good.
      struct GiveBack {
        std::function<void()> f;
        ~GiveBack() { f(); }
      } giveBackGuard{giveBack};
      AccountStore* store = hub.userStore_;
      // Login and password are copied in because the call runs on a pool thread.
      auto authenticate = [store, login = join->loginID, pw = join->password] { return store->Authenticate(login, pw); };
      auto auth = co_await offload(std::move(authenticate));
      if (!auth) {
        // Counted against address and login; this is the record IsBlocked consults above.
        hub.limiter_.RecordFailure(failureKey, hub.now());
        co_await s.writeErrorAndClose("bad_password", "ユーザーIDまたはパスワードが違います");
        co_return;
      }
      if (p.changePassword) {
        // Uses the login as the store returned it, not as the browser typed it.
        auto change = [store, login = auth->loginID, pw = join->password, np = join->newPassword] {
          return store->ChangePassword(login, pw, np);
        };
        auto changed = co_await offload(std::move(change));
        if (!changed) {
          co_await s.writeErrorAndClose("password_change_failed", changed.error().message);
          co_return;
        }
        // A successful change ends the connection as well: the browser comes back with the new
        // password to join.
        std::string done = "{\"type\":\"password_changed\"}";
        co_await s.write(done, false);
        s.closeSocket();
        co_return;
      }
      // Tested after the change branch, so an account that must change its password can still do
      // so but cannot enter.
      if (auth->mustChangePassword) {
        co_await s.writeErrorAndClose("password_change_required", "初期パスワードを変更してください");
        co_return;
      }
      // The place goes back as soon as the password work is over, not at the end of the handshake,
      // which may still queue for a long time.
      giveBack();
      loginID = auth->loginID;
      revision = auth->revision;
      // An account always has a name to fall back on: when nothing is left after cleaning, the
      // stored display name is used.
      auto nick = SanitizeNickname(join->name);
      name = nick ? *nick : auth->displayName;
    } else {
      if (!config::ValidRoomPassword(roomPassword)) {
        co_await s.writeErrorAndClose("room_unavailable", "共通パスワードの設定が必要です。管理者にお問い合わせください");
        co_return;
      }
      // In this mode there is no login to pair with, so failures count per address.
      if (hub.limiter_.IsBlocked(p.ip, hub.now())) {
        co_await s.writeErrorAndClose("rate_limited", "試行回数が上限に達しました。60秒後に再試行してください");
        co_return;
      }
      if (!CheckPassword(roomPassword, join->password)) {
        hub.limiter_.RecordFailure(p.ip, hub.now());
        co_await s.writeErrorAndClose("bad_password", "パスワードが違います");
        co_return;
      }
      // No stored name exists here, so an unusable nickname refuses the join.
      auto nick = SanitizeNickname(join->name);
      if (!nick) {
        co_await s.writeErrorAndClose("invalid_join", "ニックネームは1〜20文字で入力してください");
        co_return;
      }
      name = *nick;
      revision = sharedRevision;
    }
  } else {
    AccountStore* store = hub.userStore_;
    // Stays empty without an account store. It lets openGrant ask whether the login's credential
    // revision still holds.
    CurrentCredentialFn current;
    if (store) current = [store](std::string_view login, std::string_view rev) { return store->CurrentCredential(login, rev); };
    // Takes copies of the token and settings, as it runs on a pool thread. Browser and mode go in
    // along with the token.
    auto open = [&hub, token = join->grant, browser = p.browser, mode, roomPassword, now, current] {
      return hub.signer_->openGrant(token, browser, mode, roomPassword, now, current);
    };
    auto grant = co_await offload(std::move(open));
    if (!grant) {
      co_await s.writeErrorAndClose("expired", "認証の有効期限が切れました。再入室してください");
      co_return;
    }
    // Identity and name come from the grant; a name sent with this join message is ignored.
    loginID = grant->Login;
    name = grant->Name;
    revision = grant->Revision;
  }

  // The map-list step.
  if (p.list) {
    // Stays nullopt in the shared-password mode, which has no account to look up. In account mode
    // it receives what the store returns.
    std::optional<std::vector<std::string>> allowed;
    if (mode == "account") {
      AccountStore* store = hub.userStore_;
      // Starts out as an error, so a missing store leads to the refusal below rather than to an
      // unrestricted list.
      Result<std::optional<std::vector<std::string>>> maps = std::unexpected(Error("no account store"));
      auto allowedMaps = [store, loginID] { return store->AllowedMaps(loginID); };
      if (store) maps = co_await offload(std::move(allowedMaps));
      if (!maps) {
        co_await s.writeErrorAndClose("forbidden", "権限を確認できません");
        co_return;
      }
      allowed = *maps;
    }
    std::vector<RoomInfo> rooms;
    {
      std::lock_guard lock(hub.mu);
      rooms = hub.roomsLocked(allowed, true);
    }
    // Carries the proven identity and its revision, so the later join can present the token
    // instead of a password. This connection ends after the answer; joining takes a new one.
    EntryGrant g{p.browser, mode, loginID, name, revision, 0};
    std::string token = hub.signer_->issueGrant(g, hub.now());
    JsonWriter w;
    w.BeginObject().Key("grant").String(token).Key("maps").BeginArray();
    for (const auto& r : rooms) r.WriteJSON(w);
    w.EndArray().Key("type").String("maps").EndObject();
    std::string answer = w.Take();
    co_await s.write(answer, false);
    s.closeSocket();
    co_return;
  }

  // The join.
  std::string userID = generateUserID();
  // Decodes the picture, so it runs before hub.mu is taken. An empty avatar passes.
  if (!validAvatar(join->avatar)) {
    co_await s.writeErrorAndClose("invalid_avatar", "画像を選び直してください");
    co_return;
  }
  // The login is known only now. The first place is given up before queueing again, so one browser
  // does not hold two.
  if (p.queued && p.accountJoin && mode == "account") {
    hub.finishWaiter(place);
    place.reset();
    if (!co_await waitAdmission(true, loginID)) {
      place.reset();
      s.closeSocket();
      co_return;
    }
  }
  {
    std::pair<std::string, std::string> refusal;
    {
      // An early check that spares a hopeless join the credential fetch. It is repeated under the
      // final lock, because the room may change during the fetch.
      std::lock_guard lock(hub.mu);
      refusal = hub.admissionErrorLocked(p.mapID, mode, roomPassword, loginID);
    }
    if (!refusal.first.empty()) {
      co_await s.writeErrorAndClose(refusal.first, refusal.second);
      co_return;
    }
  }
  std::vector<turn::ICEServer> servers;
  if (hub.turnProvider_) {
    turn::Provider* provider = hub.turnProvider_;
    // Run on the pool without hub.mu, since it may take a network round trip. The credentials are
    // requested for the new user id and must be withdrawn if the join fails.
    auto fetch = [provider, userID] { return provider->ICEServers(std::stop_token(), userID); };
    servers = co_await offload(std::move(fetch));
  }

  ClientPtr client;
  std::optional<LogEntry> dismissed;
  LogEntry joined;
  std::pair<std::string, std::string> refusal;
  {
    // Held from the last check to the broadcast. The capacity seen, the dismissal, the
    // registration, the user list in the welcome and the join message therefore describe one
    // state, with no other join or leave in between.
    std::lock_guard lock(hub.mu);
    refusal = hub.admissionErrorLocked(p.mapID, mode, roomPassword, loginID);
    ClientPtr previous;
    if (refusal.first.empty() && !loginID.empty()) {
      if (auto it = hub.activeAccounts_.find(loginID); it != hub.activeAccounts_.end()) previous = it->second;
    }
    // Keeps two tabs from throwing each other out in turn. Tab A joined as a, then tab B took over
    // as b; when A reconnects with resume_id a, it differs from b and A is refused. A join without
    // resume_id takes over.
    if (refusal.first.empty() && previous && !join->resumeID.empty() && join->resumeID != previous->user.id) {
      refusal = {"session_replaced", "同じユーザーIDで別の端末またはタブから入室したため、この画面は退室しました。"};
    }
    // Asked again because the password may have changed since the check above, during the queue or
    // the fetch.
    if (refusal.first.empty() && mode == "account" && (!hub.userStore_ || !hub.userStore_->CurrentCredential(loginID, revision))) {
      refusal = {"auth_changed", "認証情報が変更されました"};
    }
    if (refusal.first.empty()) {
      // Replacing one's own session gets at least 8 joins a minute: with capacity 5 the limit is 8
      // for a reconnect and 5 for a new user. Asked last, so joins refused for other reasons do
      // not reach this limiter.
      int limit = previous ? std::max(8, hub.capacity_) : hub.capacity_;
      if (!hub.limiter_.allowWithinMinute(p.ip, hub.now(), limit)) {
        refusal = {"rate_limited", "短時間の入室回数が上限に達しました。しばらく待ってから再試行してください"};
      }
    }
    if (refusal.first.empty()) {
      // The old session leaves before the new one is registered, so the account does not stand in
      // the room twice. Its log entry is kept and written after unlocking.
      if (previous) {
        LogEntry e = hub.dismissLocked(*previous, "session_replaced",
                                       "同じユーザーIDで別の端末またはタブから入室したため、この画面は退室しました。", "leave");
        e.reason = "session_replaced";
        dismissed = e;
      }
      // May be null; the welcome then says "map":null.
      const config::MapSpec* map = hub.mapLocked(p.mapID);
      auto [x, y] = hub.pickSpawnLocked(map, p.mapID);
      client = std::make_shared<Client>();
      Client& c = *client;
      c.hub = &hub;
      c.batch = p.batch;
      // The client holds the session as its Outbox. Messages pile up in the queue from now on,
      // though the writer starts only after the lock is released.
      c.send = session;
      c.user.avatar = join->avatar;
      c.user.id = userID;
      c.user.name = name;
      c.user.x = x;
      c.user.y = y;
      c.user.zone = Hub::detectZone(map, x, y);
      bool accountLocked = !loginID.empty() && hub.mutedAccounts_.contains(loginID);
      // A locked account comes in muted even if the browser asked for an open microphone;
      // otherwise the browser's wish decides.
      c.user.muted = join->muted ? true : accountLocked;
      c.user.muteLocked = accountLocked;
      c.loginID = loginID;
      c.ip = p.ip;
      c.joinedAt = hub.now();
      c.assetToken = p.browser;
      c.imageToken = random::Base32Id();
      c.mapID = p.mapID;
      if (hub.turnProvider_ && hub.turnProvider_->Name() != "none") c.ice = servers;
      // Remembers the user names of the credentials handed out, which revokeTURN withdraws when
      // the connection ends. Servers without a user name have nothing to withdraw.
      for (const auto& server : servers)
        if (!server.Username.empty()) c.turnGrants[server.Username] = hub.now();
      hub.registerClientLocked(client);

      JsonWriter w;
      w.BeginObject().Key("map");
      if (map) map->WriteJSON(w);
      else w.Null();
      w.Key("large").Bool(true).Key("image_token").String(c.imageToken).Key("type").String("welcome");
      w.Key("id").String(userID).Key("users").BeginArray();
      for (const Client* other : hub.mapClientsLocked(p.mapID)) other->user.WriteJSON(w);
      w.EndArray().Key("iceServers");
      turn::WriteICEServersJSON(w, servers);
      w.EndObject();
      // Queued under the same lock as the registration, so messages that other threads send to
      // this client through the hub's lock come after the welcome.
      Hub::sendLocked(c, w.Take());

      JsonWriter j;
      j.BeginObject().Key("slot").Int(c.user.slot);
      if (!c.user.avatar.empty()) j.Key("avatar").String(c.user.avatar);
      j.Key("type").String("join").Key("id").String(userID).Key("name").String(c.user.name);
      j.Key("x").Number(c.user.x).Key("y").Number(c.user.y).Key("zone").String(c.user.zone).Key("muted").Bool(c.user.muted);
      j.EndObject();
      hub.broadcastMapLocked(p.mapID, j.Take(), userID);

      joined.event = "join";
      joined.userCount = static_cast<int>(hub.clients_.size());
      joined.userID = userID;
      joined.loginID = loginID;
      joined.name = name;
      joined.ip = p.ip;
    }
  }
  if (!refusal.first.empty()) {
    // No client was created to remember these credentials, so this is the last chance to withdraw
    // them.
    hub.revokeTURN(servers);
    co_await s.writeErrorAndClose(refusal.first, refusal.second);
    co_return;
  }
  // Written after hub.mu is released, so slow logging does not hold up the room. The replaced
  // session's leave comes before the new join.
  if (hub.logger_) {
    if (dismissed) hub.logger_->Record(*dismissed);
    hub.logger_->Record(joined);
  }

  // The places are given back before the client's own tasks start.
  if (guard.release) std::exchange(guard.release, nullptr)();
  if (place) {
    hub.finishWaiter(place);
    place.reset();
  }
  // The joined client lives on in coroutines of its own: this one's frame, with all the
  // join's locals, is freed now rather than held for the whole connection.
  s.nextPing = Steady::now() + kPingPeriod;
  // Disarmed, or the end of this coroutine would stop the watchdog of a living connection. The
  // guard in serveJoined takes over the duty.
  endWatchdog.s = nullptr;
  asio::co_spawn(s.ws.get_executor(), session->writePump(), asio::detached);
  // The done function moves along, so the hub counts this worker until the reader has finished,
  // not merely until the handshake is over.
  asio::co_spawn(s.ws.get_executor(), serveJoined(session, std::move(client), std::exchange(guard.done, nullptr)),
                 asio::detached);
}

// Makes the checks that can still be answered with an HTTP status, then leaves the connection to
// JoinSession::Run through resp.takeover. From reserveAdmission on, each way out must give the
// place back: by hand when the room is closing, afterwards through the guard.
void Hub::ServeWS(http::Request& req, http::Response& resp) {
  const std::vector<std::string> noOrigins;
  const auto& allowed = cfg_ ? cfg_->Server.AllowedOrigins : noOrigins;
  if (!CheckOrigin(req.headers.Get("Origin"), req.headers.Get("Host"), req.tls, allowed)) {
    http::WriteError(resp, 403, "forbidden origin");
    return;
  }
  bool trust = cfg_ && cfg_->Server.TrustProxyHeaders;
  JoinSession::Params p;
  p.ip = ExtractClientIP(req.remoteAddr, trust, req.headers.Get("CF-Connecting-IP"), req.headers.Get("X-Forwarded-For"));
  p.queued = req.Query("wait") == "1";
  auto release = reserveAdmission(p.ip, p.queued);
  if (!release) {
    http::WriteError(resp, 429, "too many pending connections");
    return;
  }
  {
    // authMode_ is read under the same lock. Run reads the mode again later and compares, since it
    // can change while the browser waits.
    std::lock_guard lock(mu);
    if (closed_) {
      release();
      http::WriteError(resp, 503, "shutting down");
      return;
    }
    p.accountJoin = authMode_ == "account" && req.HasQuery("map");
  }
  addWorker();
  p.list = req.HasQuery("list");
  p.changePassword = req.Query("action") == "change-password";
  p.hasMap = req.HasQuery("map");
  p.mapID = req.Query("map");
  p.batch = req.Query("batch") == "1";
  http::Headers cookieHeaders;
  p.browser = BrowserSession(&cookieHeaders, req);
  // Set-Cookie values are collected here and go out with the upgrade response that Run sends.
  for (auto v : cookieHeaders.Values("Set-Cookie")) p.setCookies.emplace_back(v);
  p.releaseRequest = release;

  // If the connection is never handed over, the guard gives everything back.
  auto pending = std::make_shared<RequestGuard>(release, [this] { doneWorker(); });
  resp.takeover = [this, p = std::move(p), pending](std::unique_ptr<http::Connection> conn) mutable {
    // Disarmed first, because Run builds its own guard for the same place and count; leaving both
    // armed would give them back twice.
    pending->release = nullptr;
    pending->done = nullptr;
    // Fetched before conn is moved into Run; the order in which call arguments are evaluated would
    // not guarantee that.
    auto executor = conn->stream.get_executor();
    asio::co_spawn(executor, JoinSession::Run(*this, std::move(conn), std::move(p)), asio::detached);
  };
}

void Hub::removeClient(const ClientPtr& c) {
  stopTimer(*c);
  LogEntry entry;
  {
    std::lock_guard lock(mu);
    // A client already taken out, for instance by a dismissal, stops here, so its leave is neither
    // announced nor logged twice.
    if (!registeredLocked(*c)) return;
    clients_.erase(c->user.id);
    forgetClientLocked(*c);
    auto stay = std::chrono::duration_cast<std::chrono::seconds>(now() - c->joinedAt).count();
    entry.event = "leave";
    // Counted after the erase, so the entry shows how many remain.
    entry.userCount = static_cast<int>(clients_.size());
    entry.userID = c->user.id;
    entry.loginID = c->loginID;
    entry.name = c->user.name;
    // A clock that was set back during the stay gives 0 instead of a negative time.
    entry.staySeconds = std::max<std::int64_t>(0, stay);
    entry.ip = c->ip;
    // Lets the writer send what is still queued and then close.
    c->send->CloseSend();
    JsonWriter w;
    w.BeginObject().Key("type").String("leave").Key("id").String(c->user.id).EndObject();
    broadcastMapLocked(c->mapID, w.Take(), c->user.id);
  }
  if (logger_) logger_->Record(entry);
}

// For credentials that were fetched but not attached to a client. Entries without a user name are
// skipped, as there is no credential to withdraw.
void Hub::revokeTURN(const std::vector<turn::ICEServer>& servers) {
  std::vector<std::string> users;
  for (const auto& s : servers)
    if (!s.Username.empty()) users.push_back(s.Username);
  revokeTURNUsers(users);
}

void Hub::revokeTURNUsers(const std::vector<std::string>& users) {
  // Without a provider, or with one that cannot revoke, the credentials are left to themselves and
  // the call does nothing.
  if (!turnProvider_ || !turnProvider_->CanRevoke()) return;
  for (const auto& u : users) turnProvider_->Revoke(std::stop_token(), u);
}

}  // namespace velmora::hub
