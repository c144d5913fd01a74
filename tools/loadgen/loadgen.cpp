// Room motion load generator: joins N browsers with batch=1 into one map of a running
// server, walks each at 10 Hz with binary moves and measures how long each position takes
// to reach the peers. One thread, one io_context; the server under test runs elsewhere.
//
// How a delivery is timed: a walker's position on the wire is in 1/16 units. Walkers move
// in whole units and put an 8-bit move sequence into the fraction bits (high nibble in x,
// low nibble in y), so every position a walker sends in a 25.6 s window is distinct. Each
// walker keeps the send time and position of its last 256 moves, indexed by that sequence.
// A receiver rebuilds the peer's position from a 0xD1 entry (relative entries against the
// base it holds for that peer: the join position, or the last absolute entry), reads the
// sequence back from the fraction bits, and checks the position against the sender's log;
// a match gives one latency sample (receive time minus send time, same clock), a mismatch
// is counted as unmatched.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Stream = websocket::stream<beast::tcp_stream>;

std::int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count(); }

struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool contains(double x, double y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
  bool overlaps(const Rect& o) const { return o.x0 < x1 && o.x1 > x0 && o.y0 < y1 && o.y1 > y0; }
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string password;
  std::string map = "08-park";
  int clients = 100;
  double duration = 20;
  double warmup = 5;
  int serverPid = 0;
  double joinRate = 200;   // joins started per second
  int joinParallel = 24;   // joins in progress at once (the server allows 32 per IP)
  double hz = 10;
  double speed = 40;       // map units per second
  double settle = 3;       // seconds between the last join and the idle reading
  double maxArea = 1600;   // largest side of a walking area, in map units
  int absoluteEvery = 50;  // an absolute move after this many relative ones
  std::optional<Rect> area;
  unsigned seed = 1;
  // Account mode: "login_id,password" per line (a heading line is skipped); client i signs
  // in as line i. An account that must replace its issued password changes it to --password.
  std::vector<std::pair<std::string, std::string>> accounts;
};

// Latency histogram: 0.1 ms buckets up to 60 s, then one overflow bucket.
class Histogram {
 public:
  static constexpr std::int64_t kBucketNs = 100'000;
  static constexpr std::size_t kBuckets = 600'000;
  Histogram() : counts_(kBuckets + 1, 0) {}
  void Add(std::int64_t ns) {
    if (ns < 0) ns = 0;
    auto b = static_cast<std::size_t>(ns / kBucketNs);
    ++counts_[std::min(b, kBuckets)];
    ++total_;
    max_ = std::max(max_, ns);
    sum_ += static_cast<double>(ns);
  }
  std::uint64_t Count() const { return total_; }
  double MaxMs() const { return static_cast<double>(max_) / 1e6; }
  double MeanMs() const { return total_ ? sum_ / static_cast<double>(total_) / 1e6 : 0; }
  // Upper edge of the bucket holding the q-quantile, in ms.
  double QuantileMs(double q) const {
    if (total_ == 0) return 0;
    auto want = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total_)));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= want) return static_cast<double>((static_cast<std::int64_t>(i) + 1) * kBucketNs) / 1e6;
    }
    return MaxMs();
  }

 private:
  std::vector<std::uint64_t> counts_;
  std::uint64_t total_ = 0;
  std::int64_t max_ = 0;
  double sum_ = 0;
};

struct Stats {
  std::uint64_t binaryFrames = 0, textFrames = 0, bytes = 0, entries = 0, absoluteEntries = 0;
  std::uint64_t matched = 0, unmatched = 0, unknownSlot = 0, malformed = 0;
  std::uint64_t movesSent = 0, lateTicks = 0, corrections = 0, jsonMoves = 0;
  Histogram latency;
};

struct ProcSample {
  bool ok = false;
  double cpuSeconds = 0;
  double waitSeconds = 0;  // time its threads were runnable but waited for a CPU
  long rssKiB = 0;
};

// utime + stime from /proc/<pid>/stat and VmRSS from /proc/<pid>/status.
ProcSample sampleProc(int pid) {
  ProcSample s;
  if (pid <= 0) return s;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return s;
  auto close = line.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string t; fields >> t;) f.push_back(t);
  if (f.size() < 13) return s;  // f[0] is field 3 (state): utime is field 14, stime 15
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
  }
  // schedstat: time on the CPU, time waiting on a run queue, timeslices (ns, ns, count).
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream sched(task.path() / "schedstat");
    double onCpu = 0, waiting = 0;
    if (sched >> onCpu >> waiting) s.waitSeconds += waiting / 1e9;
  }
  s.ok = true;
  return s;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one;
}

double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

double number(const boost::json::value* v, double fallback = 0) {
  if (!v) return fallback;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  return fallback;
}

std::int32_t toWire(double v) { return static_cast<std::int32_t>(std::round(v * 16)); }

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::int32_t be32(const unsigned char* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                                   static_cast<std::uint32_t>(p[2]) << 8 | p[3]);
}
void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char* p, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<unsigned char>(u >> 24);
  p[1] = static_cast<unsigned char>(u >> 16);
  p[2] = static_cast<unsigned char>(u >> 8);
  p[3] = static_cast<unsigned char>(u);
}

// Open walking areas of a map: around each spawn zone, the largest rectangle (grown side by
// side) that meets no other zone's bounding box, so walkers never hit a wall and never
// change zone (which would turn their moves into JSON broadcasts).
class MapAreas {
 public:
  MapAreas(const boost::json::object& map, double maxSide) : maxSide_(maxSide) {
    width_ = number(map.if_contains("width"), 1200);
    height_ = number(map.if_contains("height"), 800);
    if (const auto* zones = map.if_contains("zones"); zones && zones->is_array()) {
      for (const auto& z : zones->as_array()) {
        if (!z.is_object()) continue;
        const auto& o = z.as_object();
        Rect box{number(o.if_contains("x")), number(o.if_contains("y")), 0, 0};
        box.x1 = box.x0 + number(o.if_contains("w"));
        box.y1 = box.y0 + number(o.if_contains("h"));
        if (const auto* pts = o.if_contains("points"); pts && pts->is_array() && !pts->as_array().empty()) {
          box = Rect{1e18, 1e18, -1e18, -1e18};
          for (const auto& p : pts->as_array()) {
            if (!p.is_object()) continue;
            double x = number(p.as_object().if_contains("x")), y = number(p.as_object().if_contains("y"));
            box = Rect{std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x), std::max(box.y1, y)};
          }
        }
        const auto* type = o.if_contains("type");
        bool spawn = type && type->is_string() && type->as_string() == "spawn";
        (spawn ? spawns_ : obstacles_).push_back(box);
      }
    }
    for (const Rect& s : spawns_) areas_.push_back(grow(s));
  }

  // The area for a walker that spawned at (x, y).
  Rect For(double x, double y) const {
    for (std::size_t i = 0; i < spawns_.size(); ++i)
      if (spawns_[i].contains(x, y) && areas_[i]) return *areas_[i];
    if (auto a = grow(Rect{x - 20, y - 20, x + 20, y + 20})) return *a;
    return Rect{x - 2, y - 2, x + 2, y + 2};
  }

  std::string Describe() const {
    std::string out;
    for (std::size_t i = 0; i < areas_.size(); ++i) {
      if (!areas_[i]) continue;
      const Rect& a = *areas_[i];
      out += fmt::format("{}[{:.0f},{:.0f} {:.0f}x{:.0f}]", out.empty() ? "" : " ", a.x0, a.y0, a.width(), a.height());
    }
    return out.empty() ? "(around each spawn point)" : out;
  }

 private:
  bool clear(const Rect& r) const {
    if (r.x0 < 0 || r.y0 < 0 || r.x1 > width_ || r.y1 > height_) return false;
    return std::none_of(obstacles_.begin(), obstacles_.end(), [&](const Rect& o) { return o.overlaps(r); });
  }
  std::optional<Rect> grow(Rect r) const {
    if (!clear(r)) return std::nullopt;
    constexpr double kStep = 8, kMargin = 8;
    for (bool grew = true; grew;) {
      grew = false;
      for (int side = 0; side < 4; ++side) {
        Rect t = r;
        (side == 0 ? t.x0 : side == 1 ? t.y0 : side == 2 ? t.x1 : t.y1) += side < 2 ? -kStep : kStep;
        if (t.width() <= maxSide_ && t.height() <= maxSide_ && clear(t)) {
          r = t;
          grew = true;
        }
      }
    }
    if (r.width() > 4 * kMargin && r.height() > 4 * kMargin) r = Rect{r.x0 + kMargin, r.y0 + kMargin, r.x1 - kMargin, r.y1 - kMargin};
    return r;
  }

  double width_ = 0, height_ = 0, maxSide_ = 0;
  std::vector<Rect> spawns_, obstacles_;
  std::vector<std::optional<Rect>> areas_;
};

struct SentMove {
  std::int64_t at = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct Walker {
  int index = 0;
  std::string password;  // account mode: the password it signs in with now
  std::unique_ptr<Stream> ws;
  beast::flat_buffer buffer;
  std::string id;
  std::uint16_t slot = 0;
  bool joined = false;
  bool alive = false;
  std::int32_t joinX16 = 0, joinY16 = 0;  // position at join, the peers' first base

  // Walking.
  Rect area;
  double fx = 0, fy = 0, heading = 0;
  bool hasBase = false;
  std::int32_t baseX = 0, baseY = 0;
  int sinceAbsolute = 0;
  std::uint32_t seq = 0;
  std::array<SentMove, 256> log{};
  std::mt19937 rng;

  // Receiving: bases of peers changed by absolute entries (made on the first one).
  std::vector<std::int64_t> peerBase;
};

constexpr std::int64_t kNoBase = INT64_MIN;

class Loadgen {
 public:
  Loadgen(asio::io_context& io, Options o) : io_(io), opt_(std::move(o)), slots_(32768, -1) {
    walkers_.resize(static_cast<std::size_t>(opt_.clients));
    for (int i = 0; i < opt_.clients; ++i) {
      walkers_[i].index = i;
      walkers_[i].rng.seed(opt_.seed * 7919u + static_cast<unsigned>(i));
    }
    hostHeader_ = fmt::format("{}:{}", opt_.host, opt_.port);
    origin_ = "http://" + hostHeader_;
    endpoint_ = tcp::endpoint(asio::ip::make_address(opt_.host), static_cast<unsigned short>(opt_.port));
  }

  asio::awaitable<void> Run();
  int ExitCode() const { return exitCode_; }

 private:
  asio::awaitable<bool> open(Stream& ws, const std::string& target, const std::string& cookie, std::string* setCookie,
                             std::string& failure);
  asio::awaitable<bool> exchange(const std::string& target, const std::string& text, std::string* setCookie,
                                 boost::json::object& answer, std::string& failure);
  asio::awaitable<bool> joinOnce(Walker& w, std::string& failure);
  asio::awaitable<void> joinClient(Walker& w);
  asio::awaitable<void> joinAll();
  asio::awaitable<void> readLoop(Walker& w);
  asio::awaitable<void> moveLoop(Walker& w, Steady::time_point first);
  asio::awaitable<void> sleep(Steady::duration d);
  bool takeWelcome(Walker& w, std::string_view text, std::string& failure);
  void onFrame(Walker& r, const unsigned char* d, std::size_t n, std::int64_t now);
  void onText(Walker& r, std::string_view text);
  std::size_t buildMove(Walker& w, unsigned char* frame);
  void closeAll();

  asio::io_context& io_;
  Options opt_;
  std::string hostHeader_, origin_;
  tcp::endpoint endpoint_;
  std::vector<Walker> walkers_;
  std::vector<int> slots_;  // slot -> walker index
  std::optional<MapAreas> areas_;
  Stats stats_;
  bool measuring_ = false;
  bool stopping_ = false;
  bool fatal_ = false;  // a refusal that every further join would get too
  int inflight_ = 0;
  int joined_ = 0, joinFailures_ = 0;
  std::uint64_t retries429_ = 0, retriesLimited_ = 0, retriesOther_ = 0, disconnects_ = 0;
  int passwordChanges_ = 0;
  std::string lastFailure_;
  int exitCode_ = 0;
};

asio::awaitable<void> Loadgen::sleep(Steady::duration d) {
  asio::steady_timer t(io_, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Connects and upgrades; `failure` gets "429", "http <status>" or the error text.
asio::awaitable<bool> Loadgen::open(Stream& ws, const std::string& target, const std::string& cookie, std::string* setCookie,
                                    std::string& failure) {
  auto& tcpStream = beast::get_lowest_layer(ws);
  tcpStream.expires_after(10s);
  auto [cec] = co_await tcpStream.async_connect(endpoint_, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    failure = "connect: " + cec.message();
    co_return false;
  }
  tcpStream.expires_never();
  boost::system::error_code ignored;
  tcpStream.socket().set_option(tcp::no_delay(true), ignored);
  ws.set_option(websocket::stream_base::timeout{20s, websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([origin = origin_, cookie](websocket::request_type& req) {
    req.set(http::field::origin, origin);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
  }));
  ws.read_message_max(64u << 20);  // "welcome" lists every participant
  ws.secure_prng(false);           // masking keys need no secrecy here
  websocket::response_type res;
  auto [hec] = co_await ws.async_handshake(res, hostHeader_, target, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    failure = res.result_int() == 429 ? "429" : res.result_int() ? fmt::format("http {}", res.result_int()) : hec.message();
    co_return false;
  }
  if (setCookie) {
    auto it = res.find(http::field::set_cookie);
    if (it != res.end()) {
      std::string_view v(it->value().data(), it->value().size());
      *setCookie = std::string(v.substr(0, v.find(';')));
    }
  }
  co_return true;
}

// One message and its one answer on a fresh connection (the map-list and password-change
// steps); the browser cookie of the answer is kept when `setCookie` is given.
asio::awaitable<bool> Loadgen::exchange(const std::string& target, const std::string& text, std::string* setCookie,
                                        boost::json::object& answer, std::string& failure) {
  Stream ws(io_);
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
  beast::get_lowest_layer(ws).close();
  co_return true;
}

// The two steps of a browser: the map list with the password (keeping the cookie), then
// the join with the grant. In the account mode a first sign-in replaces the issued
// password on the way.
asio::awaitable<bool> Loadgen::joinOnce(Walker& w, std::string& failure) {
  std::string cookie, grant;
  for (int step = 0; grant.empty(); ++step) {
    boost::json::object join{{"type", "join"}, {"name", fmt::format("load-{}", w.index)}};
    if (opt_.accounts.empty()) {
      join["password"] = opt_.password;
    } else {
      const auto& account = opt_.accounts[static_cast<std::size_t>(w.index) % opt_.accounts.size()];
      if (w.password.empty()) w.password = account.second;
      join["login_id"] = account.first;
      join["password"] = w.password;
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
    failure = code && code->is_string() ? std::string(code->as_string()) : "list answer";
    if (failure != "password_change_required" || step > 0) co_return false;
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
    ++passwordChanges_;
    w.password = opt_.password;
  }
  if (cookie.empty()) {
    failure = "no browser cookie";
    co_return false;
  }
  w.ws = std::make_unique<Stream>(io_);
  std::string target = fmt::format("/ws?map={}&batch=1", opt_.map);
  if (!co_await open(*w.ws, target, cookie, nullptr, failure)) co_return false;
  boost::json::object join{{"type", "join"}, {"grant", grant}, {"muted", true}};
  std::string text = boost::json::serialize(join);
  w.ws->text(true);
  auto [wec, wn] = co_await w.ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  if (wec) {
    failure = "join write: " + wec.message();
    co_return false;
  }
  for (;;) {
    w.buffer.clear();
    auto [rec, rn] = co_await w.ws->async_read(w.buffer, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      failure = "join read: " + rec.message();
      co_return false;
    }
    std::string_view msg(static_cast<const char*>(w.buffer.data().data()), w.buffer.size());
    if (w.ws->got_binary()) continue;
    if (msg.find("\"welcome\"") == std::string_view::npos && msg.find("\"error\"") == std::string_view::npos) continue;
    co_return takeWelcome(w, msg, failure);
  }
}

bool Loadgen::takeWelcome(Walker& w, std::string_view text, std::string& failure) {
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
    failure = code && code->is_string() ? std::string(code->as_string()) : std::string(text.substr(0, 200));
    return false;
  }
  const auto* id = o.if_contains("id");
  const auto* users = o.if_contains("users");
  if (!id || !id->is_string() || !users || !users->is_array()) {
    failure = "welcome without id or users";
    return false;
  }
  w.id = std::string(id->as_string());
  bool found = false;
  for (const auto& u : users->as_array()) {
    if (!u.is_object()) continue;
    const auto& user = u.as_object();
    const auto* uid = user.if_contains("id");
    if (!uid || !uid->is_string() || uid->as_string() != w.id) continue;
    w.slot = static_cast<std::uint16_t>(number(user.if_contains("slot")));
    double x = number(user.if_contains("x")), y = number(user.if_contains("y"));
    w.joinX16 = toWire(x);
    w.joinY16 = toWire(y);
    if (!areas_) {
      const auto* map = o.if_contains("map");
      areas_.emplace(map && map->is_object() ? map->as_object() : boost::json::object(), opt_.maxArea);
    }
    w.area = opt_.area ? *opt_.area : areas_->For(x, y);
    w.fx = std::clamp(x, w.area.x0, w.area.x1 - 1);
    w.fy = std::clamp(y, w.area.y0, w.area.y1 - 1);
    w.heading = std::uniform_real_distribution<double>(0, 2 * std::numbers::pi)(w.rng);
    found = true;
  }
  if (!found || w.slot == 0) {
    failure = "welcome without own slot";
    return false;
  }
  slots_[w.slot & 0x7FFF] = w.index;
  return true;
}

asio::awaitable<void> Loadgen::joinClient(Walker& w) {
  for (int attempt = 0; attempt < 60 && !stopping_ && !fatal_; ++attempt) {
    std::string failure;
    bool ok = co_await joinOnce(w, failure);
    if (ok) {
      w.joined = w.alive = true;
      ++joined_;
      --inflight_;
      asio::co_spawn(io_, readLoop(w), asio::detached);
      co_return;
    }
    if (w.ws) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*w.ws).socket().close(ignored);
      w.ws.reset();
    }
    lastFailure_ = failure;
    // Refusals that no retry can change (and wrong passwords would get this address blocked).
    static constexpr std::array<std::string_view, 7> kFatal = {"bad_password", "room_unavailable", "invalid_join", "unknown_map",
                                                               "forbidden", "invalid_avatar", "expired"};
    if (std::find(kFatal.begin(), kFatal.end(), failure) != kFatal.end()) {
      fatal_ = true;
      break;
    }
    Steady::duration wait = 200ms;
    if (failure == "429") {
      ++retries429_;
      wait = 100ms;
    } else if (failure == "rate_limited") {
      ++retriesLimited_;
      wait = 1s;
    } else {
      ++retriesOther_;
    }
    co_await sleep(wait);
  }
  ++joinFailures_;
  --inflight_;
}

asio::awaitable<void> Loadgen::joinAll() {
  auto interval = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / opt_.joinRate));
  auto next = Steady::now();
  asio::steady_timer t(io_);
  for (auto& w : walkers_) {
    while (inflight_ >= opt_.joinParallel) co_await sleep(1ms);
    if (fatal_) break;
    next = std::max(next + interval, Steady::now() - 10 * interval);
    t.expires_at(next);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    ++inflight_;
    asio::co_spawn(io_, joinClient(w), asio::detached);
  }
  while (inflight_ > 0) co_await sleep(10ms);
}

void Loadgen::onText(Walker& r, std::string_view text) {
  if (measuring_) {
    ++stats_.textFrames;
    stats_.bytes += text.size();
  }
  if (text.find("\"type\":\"move\"") != std::string_view::npos) {
    // Keys in alphabetical order and our own id first: a refused move sent back to us.
    if (text.starts_with("{\"id\":\"" + r.id + "\"")) ++stats_.corrections;
    else ++stats_.jsonMoves;
  } else if (text.find("\"type\":\"error\"") != std::string_view::npos) {
    lastFailure_ = std::string(text.substr(0, 300));
  }
}

void Loadgen::onFrame(Walker& r, const unsigned char* d, std::size_t n, std::int64_t now) {
  if (measuring_) {
    ++stats_.binaryFrames;
    stats_.bytes += n;
  }
  if (n < 1 || d[0] != 0xD1) {
    ++stats_.malformed;
    return;
  }
  std::size_t i = 1;
  while (i < n) {
    if (i + 6 > n) {
      ++stats_.malformed;
      return;
    }
    std::uint16_t field = be16(d + i);
    bool absolute = field & 0x8000;
    int peer = slots_[field & 0x7FFF];
    std::int32_t x, y;
    if (absolute) {
      if (i + 10 > n) {
        ++stats_.malformed;
        return;
      }
      x = be32(d + i + 2);
      y = be32(d + i + 6);
      i += 10;
      if (peer >= 0) {
        if (r.peerBase.empty()) r.peerBase.assign(walkers_.size(), kNoBase);
        r.peerBase[static_cast<std::size_t>(peer)] = static_cast<std::int64_t>(x) << 32 | static_cast<std::uint32_t>(y);
      }
    } else {
      auto dx = static_cast<std::int16_t>(be16(d + i + 2)), dy = static_cast<std::int16_t>(be16(d + i + 4));
      i += 6;
      if (peer < 0) {
        ++stats_.unknownSlot;
        continue;
      }
      const Walker& p = walkers_[static_cast<std::size_t>(peer)];
      std::int32_t bx = p.joinX16, by = p.joinY16;
      if (!r.peerBase.empty() && r.peerBase[static_cast<std::size_t>(peer)] != kNoBase) {
        std::int64_t b = r.peerBase[static_cast<std::size_t>(peer)];
        bx = static_cast<std::int32_t>(b >> 32);
        by = static_cast<std::int32_t>(static_cast<std::uint32_t>(b));
      }
      x = bx + dx;
      y = by + dy;
    }
    if (peer < 0) {
      ++stats_.unknownSlot;
      continue;
    }
    if (!measuring_) continue;
    ++stats_.entries;
    if (absolute) ++stats_.absoluteEntries;
    const Walker& p = walkers_[static_cast<std::size_t>(peer)];
    const SentMove& m = p.log[static_cast<std::size_t>((x & 15) << 4 | (y & 15))];
    if (m.at != 0 && m.x == x && m.y == y) {
      ++stats_.matched;
      stats_.latency.Add(now - m.at);
    } else {
      ++stats_.unmatched;
    }
  }
}

asio::awaitable<void> Loadgen::readLoop(Walker& w) {
  for (;;) {
    w.buffer.clear();
    auto [ec, n] = co_await w.ws->async_read(w.buffer, asio::as_tuple(asio::use_awaitable));
    std::int64_t now = nowNs();
    if (ec) {
      if (!stopping_) {
        ++disconnects_;
        if (lastFailure_.empty()) lastFailure_ = "read: " + ec.message();
      }
      w.alive = false;
      co_return;
    }
    const auto* data = static_cast<const unsigned char*>(w.buffer.data().data());
    if (w.ws->got_binary()) onFrame(w, data, w.buffer.size(), now);
    else onText(w, std::string_view(reinterpret_cast<const char*>(data), w.buffer.size()));
  }
}

// The next step of the walk, as a binary move: whole units plus the sequence in the
// fraction bits; mostly relative, absolute at the start and every `absoluteEvery` moves.
std::size_t Loadgen::buildMove(Walker& w, unsigned char* frame) {
  std::uniform_real_distribution<double> turn(-0.8, 0.8);
  if (w.rng() % 8 == 0) w.heading += turn(w.rng);
  double step = opt_.speed / opt_.hz;
  double nx = w.fx + std::cos(w.heading) * step, ny = w.fy + std::sin(w.heading) * step;
  if (nx < w.area.x0 || nx > w.area.x1 - 1) {
    w.heading = std::numbers::pi - w.heading;
    nx = std::clamp(nx, w.area.x0, w.area.x1 - 1);
  }
  if (ny < w.area.y0 || ny > w.area.y1 - 1) {
    w.heading = -w.heading;
    ny = std::clamp(ny, w.area.y0, w.area.y1 - 1);
  }
  w.fx = nx;
  w.fy = ny;
  unsigned s = w.seq++ & 255;
  std::int32_t px = static_cast<std::int32_t>(std::floor(nx)) * 16 + static_cast<std::int32_t>(s >> 4);
  std::int32_t py = static_cast<std::int32_t>(std::floor(ny)) * 16 + static_cast<std::int32_t>(s & 15);
  w.log[s] = SentMove{nowNs(), px, py};
  std::int64_t dx = static_cast<std::int64_t>(px) - w.baseX, dy = static_cast<std::int64_t>(py) - w.baseY;
  frame[1] = 1;  // muted, as joined: no mute change, so no JSON broadcast
  if (!w.hasBase || w.sinceAbsolute >= opt_.absoluteEvery || std::abs(dx) > 32000 || std::abs(dy) > 32000) {
    frame[0] = 0xD3;
    put32(frame + 2, px);
    put32(frame + 6, py);
    w.hasBase = true;
    w.baseX = px;
    w.baseY = py;
    w.sinceAbsolute = 0;
    return 10;
  }
  frame[0] = 0xD2;
  put16(frame + 2, static_cast<std::uint16_t>(static_cast<std::int16_t>(dx)));
  put16(frame + 4, static_cast<std::uint16_t>(static_cast<std::int16_t>(dy)));
  ++w.sinceAbsolute;
  return 6;
}

asio::awaitable<void> Loadgen::moveLoop(Walker& w, Steady::time_point first) {
  auto period = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / opt_.hz));
  asio::steady_timer t(io_);
  auto next = first;
  std::array<unsigned char, 10> frame{};
  while (!stopping_ && w.alive) {
    t.expires_at(next);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopping_ || !w.alive) break;
    next += period;
    if (auto now = Steady::now(); next < now) {
      // This thread fell behind by more than a period: count it and skip the missed moves.
      if (measuring_) ++stats_.lateTicks;
      next = now + period;
    }
    std::size_t len = buildMove(w, frame.data());
    if (measuring_) ++stats_.movesSent;
    w.ws->binary(true);
    auto [ec, n] = co_await w.ws->async_write(asio::buffer(frame.data(), len), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

void Loadgen::closeAll() {
  stopping_ = true;
  for (auto& w : walkers_) {
    if (!w.ws) continue;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*w.ws).socket().close(ignored);
  }
}

asio::awaitable<void> Loadgen::Run() {
  const int pid = opt_.serverPid;
  ProcSample before = sampleProc(pid);
  fmt::print("loadgen: {} clients -> ws://{}/ws?map={}&batch=1, {:.0f} Hz, join rate {:.0f}/s\n", opt_.clients, hostHeader_,
             opt_.map, opt_.hz, opt_.joinRate);
  std::fflush(stdout);

  auto joinStart = Steady::now();
  co_await joinAll();
  double joinSeconds = std::chrono::duration<double>(Steady::now() - joinStart).count();
  fmt::print("joined {} of {} in {:.1f} s ({} failed; retries: {} x 429, {} x rate_limited, {} other){}\n", joined_,
             opt_.clients, joinSeconds, joinFailures_, retries429_, retriesLimited_, retriesOther_,
             lastFailure_.empty() ? "" : "; last failure: " + lastFailure_);
  if (!opt_.accounts.empty()) {
    fmt::print("account sign-ins: {:.1f} joins/s ({} first sign-ins replaced the issued password)\n",
               joinSeconds > 0 ? joined_ / joinSeconds : 0.0, passwordChanges_);
  }
  std::fflush(stdout);
  if (joined_ < 2) {
    exitCode_ = 1;
    closeAll();
    co_return;
  }
  if (areas_) fmt::print("walking areas: {}\n", opt_.area ? "(--area)" : areas_->Describe());

  co_await sleep(std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(opt_.settle)));
  ProcSample idle = sampleProc(pid);

  // Movement, each walker at its own phase within the period.
  auto period = std::chrono::duration<double>(1.0 / opt_.hz);
  auto start = Steady::now() + 50ms;
  std::mt19937 phaseRng(opt_.seed);
  std::uniform_real_distribution<double> phase(0, period.count());
  for (auto& w : walkers_) {
    if (!w.alive) continue;
    auto first = start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(phase(phaseRng)));
    asio::co_spawn(io_, moveLoop(w, first), asio::detached);
  }
  co_await sleep(std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(opt_.warmup)));

  // The measured window.
  stats_ = Stats{};
  measuring_ = true;
  ProcSample cpu0 = sampleProc(pid);
  double self0 = selfCpuSeconds();
  auto t0 = Steady::now();
  long rssMax = 0;
  ProcSample last;
  auto end = t0 + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(opt_.duration));
  while (Steady::now() < end) {
    co_await sleep(std::min<Steady::duration>(1s, end - Steady::now()));
    last = sampleProc(pid);
    rssMax = std::max(rssMax, last.rssKiB);
  }
  measuring_ = false;
  double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  double selfCpu = (selfCpuSeconds() - self0) / seconds;
  double serverCpu = (cpu0.ok && last.ok) ? (last.cpuSeconds - cpu0.cpuSeconds) / seconds : -1;
  double serverWait = (cpu0.ok && last.ok) ? (last.waitSeconds - cpu0.waitSeconds) / seconds : -1;
  int moving = static_cast<int>(std::count_if(walkers_.begin(), walkers_.end(), [](const Walker& w) { return w.alive; }));
  const Stats& s = stats_;
  auto rate = [&](double v) { return v / seconds; };
  double perClient = (before.ok && idle.ok && joined_ > 0) ? static_cast<double>(idle.rssKiB - before.rssKiB) / joined_ : -1;

  fmt::print("measured {:.1f} s after {:.0f} s warm-up; {} walkers still connected, {} disconnects\n", seconds,
             opt_.warmup, moving, disconnects_);
  fmt::print("moves sent      {:>12.0f}/s  ({} late ticks of this thread)\n", rate(static_cast<double>(s.movesSent)), s.lateTicks);
  double perReceiver = moving > 0 ? rate(static_cast<double>(s.binaryFrames)) / moving : 0;
  fmt::print("frames received {:>12.0f}/s  ({:.0f} binary, {:.0f} text; {:.1f} motion frames per receiver per s)\n",
             rate(static_cast<double>(s.binaryFrames + s.textFrames)), rate(static_cast<double>(s.binaryFrames)),
             rate(static_cast<double>(s.textFrames)), perReceiver);
  fmt::print("bytes received  {:>12.0f}/s  (payload; {:.2f} MB/s)\n", rate(static_cast<double>(s.bytes)),
             rate(static_cast<double>(s.bytes)) / 1e6);
  fmt::print("entries         {:>12.0f}/s  ({} absolute, {} matched, {} unmatched, {} unknown slot, {} malformed)\n",
             rate(static_cast<double>(s.entries)), s.absoluteEntries, s.matched, s.unmatched, s.unknownSlot, s.malformed);
  fmt::print("latency ms      p50 {:.1f}  p90 {:.1f}  p99 {:.1f}  p99.9 {:.1f}  max {:.1f}  mean {:.1f}\n",
             s.latency.QuantileMs(0.5), s.latency.QuantileMs(0.9), s.latency.QuantileMs(0.99), s.latency.QuantileMs(0.999),
             s.latency.MaxMs(), s.latency.MeanMs());
  fmt::print("JSON moves      {} (zone/mute changes), {} refused-move corrections\n", s.jsonMoves, s.corrections);
  if (pid > 0) {
    fmt::print("server pid {}: CPU {:.2f} cores while moving (its threads waited {:.2f} s/s for a CPU); RSS {} KiB "
               "before joins, {} KiB after joins ({:.1f} KiB per joined client), {} KiB peak while moving\n",
               pid, serverCpu, serverWait, before.rssKiB, idle.rssKiB, perClient, rssMax);
  }
  fmt::print("loadgen CPU {:.2f} cores while moving; load average {}\n", selfCpu, loadAverage());
  fmt::print("RESULT clients={} joined={} moving={} disconnects={} moves_per_s={:.0f} frames_per_s={:.0f} bytes_per_s={:.0f} "
             "entries_per_s={:.0f} frames_per_receiver={:.1f} p50_ms={:.1f} p99_ms={:.1f} max_ms={:.1f} matched={} "
             "unmatched={} server_cpu={:.2f} server_wait={:.2f} rss_before_kib={} rss_joined_kib={} rss_moving_kib={} idle_kib_per_client={:.1f} loadgen_cpu={:.2f} "
             "join_s={:.1f} late_ticks={} loadavg={}\n",
             opt_.clients, joined_, moving, disconnects_, rate(static_cast<double>(s.movesSent)),
             rate(static_cast<double>(s.binaryFrames + s.textFrames)), rate(static_cast<double>(s.bytes)),
             rate(static_cast<double>(s.entries)), perReceiver, s.latency.QuantileMs(0.5), s.latency.QuantileMs(0.99),
             s.latency.MaxMs(), s.matched, s.unmatched, serverCpu, serverWait, before.rssKiB, idle.rssKiB, rssMax, perClient, selfCpu, joinSeconds,
             s.lateTicks, loadAverage());
  std::fflush(stdout);
  if (s.matched == 0) exitCode_ = 1;
  closeAll();
  io_.stop();
}

void usage() {
  std::fputs(
      "usage: loadgen --password P [--host 127.0.0.1] [--port 8080] [--map 08-park] [--clients N]\n"
      "               [--duration S] [--warmup S] [--server-pid PID] [--join-rate R] [--join-parallel K]\n"
      "               [--hz 10] [--speed UNITS_PER_S] [--settle S] [--area X,Y,W,H] [--seed N]\n"
      "               [--accounts FILE]   (account mode: login_id,password lines; --password is the\n"
      "                                    password that replaces an issued one at the first sign-in)\n"
      "Joins N clients with batch=1 into one map of a running server, moves each at --hz with binary\n"
      "frames and reports delivery latency, traffic and the server's CPU and memory.\n",
      stderr);
}

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") return std::nullopt;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "loadgen: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    std::string v = argv[++i];
    try {
      if (a == "--host") o.host = v;
      else if (a == "--port") o.port = std::stoi(v);
      else if (a == "--password") o.password = v;
      else if (a == "--map") o.map = v;
      else if (a == "--clients") o.clients = std::stoi(v);
      else if (a == "--duration") o.duration = std::stod(v);
      else if (a == "--warmup") o.warmup = std::stod(v);
      else if (a == "--server-pid") o.serverPid = std::stoi(v);
      else if (a == "--join-rate") o.joinRate = std::stod(v);
      else if (a == "--join-parallel") o.joinParallel = std::stoi(v);
      else if (a == "--hz") o.hz = std::stod(v);
      else if (a == "--speed") o.speed = std::stod(v);
      else if (a == "--settle") o.settle = std::stod(v);
      else if (a == "--seed") o.seed = static_cast<unsigned>(std::stoul(v));
      else if (a == "--accounts") {
        std::ifstream in(v);
        if (!in) throw std::invalid_argument("accounts");
        for (std::string line; std::getline(in, line);) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          auto comma = line.find(',');
          if (comma == std::string::npos || line.rfind("login_id,", 0) == 0) continue;
          o.accounts.emplace_back(line.substr(0, comma), line.substr(comma + 1));
        }
        if (o.accounts.empty()) throw std::invalid_argument("accounts");
      }
      else if (a == "--area") {
        double x, y, w, h;
        if (std::sscanf(v.c_str(), "%lf,%lf,%lf,%lf", &x, &y, &w, &h) != 4 || w < 2 || h < 2) throw std::invalid_argument("area");
        o.area = Rect{x, y, x + w, y + h};
      } else {
        std::fprintf(stderr, "loadgen: unknown option %s\n", argv[i - 1]);
        return std::nullopt;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "loadgen: bad value for %s: %s\n", argv[i - 1], v.c_str());
      return std::nullopt;
    }
  }
  if (o.password.empty() || o.clients < 2 || o.hz <= 0 || o.joinRate <= 0 || o.joinParallel < 1 || o.duration <= 0) {
    std::fputs("loadgen: --password is required; --clients must be at least 2; rates and duration positive\n", stderr);
    return std::nullopt;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseArgs(argc, argv);
  if (!options) {
    usage();
    return 2;
  }
  asio::io_context io(1);
  Loadgen gen(io, std::move(*options));
  asio::co_spawn(io, gen.Run(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "loadgen: %s\n", ex.what());
      std::exit(1);
    }
  });
  io.run();
  return gen.ExitCode();
}
