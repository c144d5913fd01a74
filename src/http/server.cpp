#include "http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <unistd.h>

#include "base/ascii.h"
#include "base/escaped.h"
#include "base/host_port.h"
#include "base/log.h"
#include "http/accept_limits.h"
#include "http/connection.h"
#include "http/url_path.h"

namespace velmora::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

bool IsServerClosed(const Status& s) { return !s && s.error().message == kServerClosed; }

namespace {

// The key of the per-address connection count: the peer's IP address (an IPv4-mapped one
// as IPv4), and for IPv6 its /64 network, since one host is commonly given a whole /64.
// Only the socket's address is known here: proxy headers come with a request, after the
// connection was accepted, so behind a reverse proxy every connection counts for the proxy.
std::string addressKey(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// Accepting failed for want of a resource that comes back when connections close.
bool outOfResources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

struct Session {
  std::atomic<bool> idle{true};
  std::atomic<bool> closing{false};
  tcp::socket* socket = nullptr;  // valid while the session coroutine runs
  asio::any_io_executor executor;
};

// Runs the work of a blocking route; the function object is a parameter (copied into the
// coroutine frame), never a lambda capture, so that it lives as long as the frame.
template <class F>
asio::awaitable<void> runBlockingWork(F fn) {
  fn();
  co_return;
}

// The handler's blocking work with the request and response it answers; exceptions become
// a 500 answer as they do for handlers on the I/O threads.
struct BlockingWork {
  Request* req;
  Response* resp;
  const std::string* remote;
  void operator()() const {
    try {
      RunBlocking(*req, *resp);
    } catch (const std::exception& e) {
      log::Printf("http: panic serving {}: {}", *remote, e.what());
      *resp = Response();
      WriteError(*resp, 500, "Internal Server Error");
    }
  }
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, ServerOptions o, Front f, asio::thread_pool& pool)
      : io(io),
        options(std::move(o)),
        front(std::move(f)),
        acceptor(asio::make_strand(io)),
        blocking(pool),
        perAddress(options.maxConnectionsPerAddress) {}

  asio::io_context& io;
  ServerOptions options;
  Front front;
  tcp::acceptor acceptor;
  asio::thread_pool& blocking;  // the owner's; outlives the server
  AddressLimit perAddress;
  // Touched by the accept loop only.
  AcceptWarnings acceptWarnings;
  std::optional<std::chrono::steady_clock::time_point> lastCapLine;
  std::atomic<bool> shuttingDown{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Session>> sessions;

  void track(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu);
    sessions.insert(s);
  }
  void untrack(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    cv.notify_all();
  }

  asio::awaitable<void> acceptLoop(std::function<void(Status)> done);
  asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<Session> session,
                                        AddressLimit::Lease lease);
  asio::awaitable<bool> writeResponse(beast::tcp_stream& stream, const Request& req, Response& resp, bool keepAlive);
};

Server::Server(asio::io_context& io, ServerOptions options, Front front, asio::thread_pool& blocking)
    : impl_(std::make_shared<Impl>(io, std::move(options), std::move(front), blocking)) {}

Server::~Server() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

Status Server::Listen() {
  const std::string& addr = impl_->options.addr;
  auto fail = [&](const std::string& why) { return Fail("listen tcp " + addr + ": " + why); };
  const std::optional<HostPort> hp = SplitHostPort(addr);
  if (!hp) return Fail("listen tcp: address " + addr + ": missing port in address");
  const std::string host(hp->host), port(hp->port);
  unsigned long portNum = 0;
  try {
    std::size_t used = 0;
    portNum = port.empty() ? 0 : std::stoul(port, &used);
    if (used != port.size() || portNum > 65535) throw std::out_of_range("port");
  } catch (...) {
    return Fail("listen tcp: address " + addr + ": invalid port");
  }
  tcp::endpoint ep;
  boost::system::error_code ec;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNum));
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->io);
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) return fail("lookup " + host + ": no such host");
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(portNum));
    }
  }
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine: all IPv4 interfaces then
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(portNum));
    ec.clear();
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket: " + ec.message());
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) {
    std::string msg = ec.message();
    if (!msg.empty()) msg[0] = ascii::ToLower(msg[0]);
    acc.close();
    return fail("bind: " + msg);
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return fail("listen: " + ec.message());
  }
  return {};
}

std::string Server::LocalAddr() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

std::size_t Server::ActiveConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

void Server::Serve(std::function<void(Status)> done) {
  auto self = impl_;
  // `done` is owed exactly once, also when the accept loop ends by an exception.
  auto owed = std::make_shared<std::function<void(Status)>>(std::move(done));
  auto report = [owed](Status result) {
    if (auto fn = std::exchange(*owed, nullptr)) fn(std::move(result));
  };
  asio::co_spawn(impl_->acceptor.get_executor(), self->acceptLoop(report),
                 EndOnFault("HTTP serve task", [report] { report(Fail("serve task ended by an internal error")); }));
}

asio::awaitable<void> Server::Impl::acceptLoop(std::function<void(Status)> done) {
  auto self = shared_from_this();
  Status result;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    if (shuttingDown) {
      result = Fail(std::string(kServerClosed));
      break;
    }
    if (ec) {
      // Running out of descriptors is temporary: back off and keep serving. Connections
      // wait in the listen queue meanwhile.
      if (outOfResources(ec)) {
        if (acceptWarnings.Failed(std::chrono::steady_clock::now())) {
          log::Warn("http: cannot accept connections on {}: {}; new connections wait until some close (raise the "
                    "open-file limit, or lower server.max_connections_per_ip)",
                    options.addr, ec.message());
        }
      }
      if (outOfResources(ec) || ec == asio::error::connection_aborted) {
        asio::steady_timer t(acceptor.get_executor(), 100ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      result = Fail("accept tcp " + options.addr + ": " + ec.message());
      break;
    }
    acceptWarnings.Accepted();
    boost::system::error_code peerError;
    const tcp::endpoint peer = socket.remote_endpoint(peerError);
    if (peerError) continue;  // gone already; the socket closes here
    const std::string key = addressKey(peer.address());
    auto session = std::make_shared<Session>();
    session->executor = socket.get_executor();
    // At the cap, the new connection takes the place of the address's longest idle one,
    // which is closed here; with none idle, the new one is closed at once without an
    // answer, so that one address cannot hold the descriptors that everybody else needs.
    bool tookIdle = false;
    auto closeIfIdle = [session] {
      asio::post(session->executor, [session] {
        if (session->socket && session->idle) {
          boost::system::error_code ignored;
          session->socket->cancel(ignored);
        }
      });
    };
    std::optional<AddressLimit::Lease> lease = perAddress.TryTake(key, closeIfIdle, &tookIdle);
    if (!lease || tookIdle) {
      const auto now = std::chrono::steady_clock::now();
      if (!lastCapLine || now - *lastCapLine >= 60s) {
        lastCapLine = now;
        log::Warn("http: {} has {} connections open (server.max_connections_per_ip): {}", key, perAddress.Cap(),
                  lease ? "closed its longest idle one for a new one" : "closed a new one, none of them is idle");
      }
      if (!lease) continue;
    }
    // Small real-time messages (moves, voice signalling) must not wait for Nagle.
    boost::system::error_code nodelayError;
    socket.set_option(asio::ip::tcp::no_delay(true), nodelayError);
    track(session);
    // A fault in one connection ends that connection (its socket closes as the task unwinds).
    asio::co_spawn(session->executor, serveConnection(std::move(socket), session, std::move(*lease)),
                   EndOnFault("HTTP connection"));
  }
  done(result);
}

namespace {
bhttp::status toStatus(int code) { return static_cast<bhttp::status>(code); }

template <class Message>
void copyHeaders(Message& m, const Response& resp) {
  for (const auto& [k, v] : resp.headers.Fields()) m.insert(k, v);
}
}  // namespace

namespace {
// Writes to a connection under a deadline that every write of a piece moves on: the limit
// is on time without progress (no byte taken by the socket), so a client that stops reading
// loses its connection, and its send buffer, while a long download that keeps moving is
// never cut. The HTTP serializer writes through async_write_some alone.
class StallLimitedWriter {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  StallLimitedWriter(beast::tcp_stream& stream, std::chrono::milliseconds limit) : stream_(stream), limit_(limit) {}
  executor_type get_executor() noexcept { return stream_.get_executor(); }
  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    stream_.expires_after(limit_);
    return stream_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

 private:
  beast::tcp_stream& stream_;
  std::chrono::milliseconds limit_;
};

// With `on`, closing the socket resets the connection and drops what is still unsent.
void abortOnClose(tcp::socket& socket, bool on) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(on, 0), ignored);
}

// Closing a socket with unread data makes the kernel send a reset, which can destroy our
// answer at the client before it is read. After an answer that left the request body
// unread: end our side, then take (and drop) what the client still sends for a moment.
asio::awaitable<void> lingerClose(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(2s);
  std::array<char, 16 * 1024> sink;
  std::size_t taken = 0;
  while (taken < (std::size_t(4) << 20)) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    taken += n;
  }
  stream.expires_never();
}
}  // namespace

asio::awaitable<bool> Server::Impl::writeResponse(beast::tcp_stream& conn, const Request& req, Response& resp,
                                                  bool keepAlive) {
  const bool head = req.method == "HEAD";
  const bool noBody = head || resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
  if (!resp.headers.Has("Content-Type") && resp.BodySize() > 0) resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  StallLimitedWriter stream(conn, options.writeStallTimeout);
  // While the answer is written, closing the socket aborts the connection, so that when the
  // stall limit closes it the kernel does not go on holding the send buffer of a client
  // that stopped reading, trying to deliver it. Any other end of the write restores the
  // orderly close: a broken-off answer still delivers what was sent.
  boost::system::error_code ec;
  abortOnClose(conn.socket(), true);
  struct AfterWrite {
    beast::tcp_stream& s;
    const boost::system::error_code& ec;
    ~AfterWrite() {
      s.expires_never();
      if (ec != beast::error::timeout) abortOnClose(s.socket(), false);
    }
  } afterWrite{conn, ec};
  if (auto* file = std::get_if<FileSlice>(&resp.body)) {
    bhttp::response<bhttp::buffer_body> res{toStatus(resp.status), 11};
    copyHeaders(res, resp);
    res.keep_alive(keepAlive);
    if (resp.status != 304) res.content_length(file->length);
    bhttp::response_serializer<bhttp::buffer_body> sr{res};
    res.body().data = nullptr;
    res.body().more = !noBody && file->length > 0;
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    if (!noBody) {
      std::vector<char> chunk(64 * 1024);
      std::uint64_t off = file->offset, left = file->length;
      while (left > 0) {
        ssize_t n = ::pread(*file->fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()), static_cast<off_t>(off));
        if (n <= 0) co_return false;  // the file shrank underneath us: cut the connection
        off += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
        res.body().data = chunk.data();
        res.body().size = static_cast<std::size_t>(n);
        res.body().more = left > 0;
        std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return false;
      }
      if (file->length == 0 || !sr.is_done()) {
        res.body().data = nullptr;
        res.body().more = false;
        std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
      }
    }
    co_return true;
  }
  std::string_view data;
  if (auto* s = std::get_if<std::string>(&resp.body)) data = *s;
  else data = std::get<std::string_view>(resp.body);
  bhttp::response<bhttp::span_body<const char>> res{toStatus(resp.status), 11};
  copyHeaders(res, resp);
  res.keep_alive(keepAlive);
  if (resp.status != 304 && resp.status != 204) res.content_length(data.size());
  if (!noBody) res.body() = boost::span<const char>(data.data(), data.size());
  if (noBody) {
    bhttp::response_serializer<bhttp::span_body<const char>> sr{res};
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  }
  co_return !ec;
}

asio::awaitable<void> Server::Impl::serveConnection(tcp::socket socket, std::shared_ptr<Session> session,
                                                   AddressLimit::Lease lease) {
  auto self = shared_from_this();
  std::string remote;
  {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) remote = endpointText(ep);
  }
  beast::tcp_stream stream(std::move(socket));
  session->socket = &stream.socket();
  beast::flat_buffer buffer;
  bool first = true;
  struct Untrack {
    Impl* impl;
    std::shared_ptr<Session> s;
    bool active = true;
    ~Untrack() {
      s->socket = nullptr;
      if (active) impl->untrack(s);
    }
  } guard{this, session};

  for (;;) {
    // Wait for the first byte of the next request: the idle limit (the header limit for
    // the first request of a connection). Meanwhile a new connection of the same address
    // may take this one's place.
    session->idle = true;
    lease.SetIdle();
    if (shuttingDown || session->closing) break;
    if (buffer.size() == 0) {
      stream.expires_after(first ? options.readHeaderTimeout : options.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      buffer.commit(n);
    }
    session->idle = false;
    // Its place went to another connection just as the request came: end here, as a
    // closed idle connection does (the client sends it again on a new one).
    if (!lease.SetBusy()) break;
    first = false;
    auto requestStart = std::chrono::steady_clock::now();

    // The body goes into a buffer of our own, and only as much of it as the route takes:
    // the parser's own limit stays out of the way.
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
    parser.body_limit(boost::none);
    stream.expires_after(options.readHeaderTimeout);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    Request req;
    Response resp;
    req.remoteAddr = remote;
    auto badRequest = [&](int status, std::string_view text) -> asio::awaitable<void> {
      req.method = "GET";
      resp = Response();
      WriteError(resp, status, text);
      co_await writeResponse(stream, req, resp, false);
    };
    if (hec) {
      if (hec == bhttp::error::header_limit) co_await badRequest(431, "431 Request Header Fields Too Large");
      else if (hec != beast::error::timeout && hec != bhttp::error::end_of_stream && hec != asio::error::eof &&
               hec != asio::error::operation_aborted && hec != asio::error::connection_reset)
        co_await badRequest(400, "400 Bad Request");
      break;
    }
    const auto& head = parser.get();
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    std::string_view target = req.target;
    if (target.empty() || target.front() != '/') {
      co_await badRequest(400, "400 Bad Request");
      break;
    }
    auto q = target.find('?');
    req.rawPath = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
    auto decoded = PercentDecode(req.rawPath);
    if (!decoded || decoded->find('\0') != std::string::npos) {
      co_await badRequest(400, "400 Bad Request");
      break;
    }
    req.path = std::move(*decoded);
    for (const auto& field : head) req.headers.Add(field.name_string(), field.value());

    // The route, its checks and its body limit, from the header alone.
    Dispatch dispatch;
    try {
      dispatch = front(req, resp);
    } catch (const std::exception& e) {
      log::Printf("http: panic serving {}: {}", remote, e.what());
      resp = Response();
      WriteError(resp, 500, "Internal Server Error");
    }
    const std::optional<std::uint64_t> declared =
        parser.chunked() ? std::nullopt : std::optional<std::uint64_t>(parser.content_length().value_or(0));
    if (dispatch.run && !AdmitBody(dispatch.body, declared, resp)) dispatch.run = nullptr;
    if (dispatch.run && !parser.is_done() && dispatch.body.bytes > 0) {
      stream.expires_at(requestStart + options.readTimeout);
      const std::uint64_t limit = dispatch.body.bytes;
      if (declared) req.body.reserve(static_cast<std::size_t>(std::min(*declared, limit)));
      boost::system::error_code bec;
      while (!parser.is_done() && req.body.size() < limit) {
        const std::size_t have = req.body.size();
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(limit - have, 64 * 1024));
        req.body.resize(have + room);
        parser.get().body().data = req.body.data() + have;
        parser.get().body().size = room;
        std::tie(bec, std::ignore) = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        req.body.resize(have + room - parser.get().body().size);
        if (bec == bhttp::error::need_buffer) bec = {};
        if (bec) break;
      }
      if (bec) {
        if (bec != beast::error::timeout) co_await badRequest(400, "400 Bad Request");
        break;
      }
      // A chunked body that goes on past the limit of a route that does not cut.
      if (!parser.is_done() && !dispatch.body.cut) {
        resp = Response();
        WriteError(resp, 413, kBodyTooLarge);
        dispatch.run = nullptr;
      }
    }
    stream.expires_never();

    if (dispatch.run) {
      if (dispatch.blocking) {
        resp.blocking = std::move(dispatch.run);
      } else {
        try {
          dispatch.run(req, resp);
        } catch (const std::exception& e) {
          log::Printf("http: panic serving {}: {}", remote, e.what());
          resp = Response();
          WriteError(resp, 500, "Internal Server Error");
        }
      }
    }

    if (resp.blocking) {
      // The session stays busy (not idle) meanwhile, so a shutdown waits for the answer.
      BlockingWork work{&req, &resp, &remote};
      co_await asio::co_spawn(blocking, runBlockingWork(work), asio::use_awaitable);
    }

    if (resp.takeover) {
      // The handler owns the connection from here on (WebSocket), and it no longer counts
      // for its address: the room has its own limits for those.
      guard.active = false;
      { AddressLimit::Lease given = std::move(lease); }
      untrack(session);
      session->socket = nullptr;
      bhttp::request<bhttp::string_body> upgrade(std::move(parser.release().base()));
      upgrade.body() = std::move(req.body);
      auto conn = std::make_unique<Connection>(std::move(stream), std::move(buffer), std::move(upgrade));
      auto takeover = std::move(resp.takeover);
      takeover(std::move(conn));
      co_return;
    }

    // A body left unread (refused, cut, or never wanted) makes the connection unusable for
    // another request.
    const bool bodyRead = parser.is_done();
    bool keepAlive = head.keep_alive() && bodyRead && !shuttingDown && !session->closing;
    bool ok = co_await writeResponse(stream, req, resp, keepAlive);
    if (ok && !bodyRead) co_await lingerClose(stream);
    if (!ok || !keepAlive) break;
  }
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto& impl = *impl_;
  impl.shuttingDown = true;
  asio::post(impl.acceptor.get_executor(), [self = impl_] {
    boost::system::error_code ec;
    self->acceptor.close(ec);
  });
  std::unique_lock lock(impl.mu);
  // Idle connections are closed at once; busy ones close after their answer.
  for (const auto& s : impl.sessions) {
    s->closing = true;
    asio::post(s->executor, [s] {
      if (s->socket && s->idle) {
        boost::system::error_code ec;
        s->socket->cancel(ec);
      }
    });
  }
  if (impl.cv.wait_until(lock, deadline, [&] { return impl.sessions.empty(); })) return {};
  return Fail("context deadline exceeded");
}

}  // namespace velmora::http
