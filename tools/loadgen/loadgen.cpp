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
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/measure.h"
#include "common/room_session.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velmora::tools::Histogram;
using velmora::tools::ProcSample;

std::int64_t nowNs() { return velmora::tools::NowNs(); }
double number(const boost::json::value* v, double fallback = 0) { return velmora::tools::JsonNumber(v, fallback); }

// A box in map units. contains() counts the edges as inside, while overlaps() ignores a shared
// edge, so a walking area may end exactly where an obstacle begins.
struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool contains(double x, double y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
  bool overlaps(const Rect& o) const { return o.x0 < x1 && o.x1 > x0 && o.y0 < y1 && o.y1 > y0; }
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
};

// Settings of a run, filled by parseArgs. maxArea and absoluteEvery have no command-line option
// and keep their defaults.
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
  // When set, all walkers use this rectangle and the areas worked out from the map are ignored.
  std::optional<Rect> area;
  unsigned seed = 1;
  // Account mode: "login_id,password" per line (a heading line is skipped); client i signs
  // in as line i. An account that must replace its issued password changes it to --password.
  std::vector<std::pair<std::string, std::string>> accounts;
};

// Totals of the measured window. Frame, byte, entry, match and send counts are gated by
// measuring_. The counts of unknown slots, malformed frames, corrections and JSON moves are not,
// but Run resets the object when the window opens and prints it without suspending after the
// window closes.
struct Stats {
  std::uint64_t binaryFrames = 0, textFrames = 0, bytes = 0, entries = 0, absoluteEntries = 0;
  std::uint64_t matched = 0, unmatched = 0, unknownSlot = 0, malformed = 0;
  std::uint64_t movesSent = 0, lateTicks = 0, corrections = 0, jsonMoves = 0;
  Histogram latency;
};

// Map units to wire units: 100.5 becomes 1608.
std::int32_t toWire(double v) { return static_cast<std::int32_t>(std::round(v * 16)); }

// Motion frames carry their numbers in big-endian order. Working byte by byte needs neither
// alignment nor a known host byte order.
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// The bytes are joined as unsigned and the result is read as signed: FF FF FF F0 is -16, one map
// unit left of the origin.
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
  // Sorts the zones into spawns and obstacles, then grows one area per spawn. A missing size reads
  // as 1200 x 800. Without zones the lists stay empty, and For() grows an area around each walker
  // instead.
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
          // A zone with points is reduced to their bounding box. The starting box is inside out,
          // so the first point sets all four sides: (10, 20) and (40, 5) give a box from (10, 5)
          // to (40, 20).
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
    // This has to wait until the last zone is read, since grow() tests against the complete
    // obstacle list. One entry is pushed per spawn, blocked or not, so areas_[i] stays the partner
    // of spawns_[i].
    for (const Rect& s : spawns_) areas_.push_back(grow(s));
  }

  // The area for a walker that spawned at (x, y).
  Rect For(double x, double y) const {
    // Three choices in order: the area of a spawn zone that holds the point, a new area grown from
    // a 40-unit square around it, and last a 4-unit square taken as it is, so that every walker
    // gets an area.
    for (std::size_t i = 0; i < spawns_.size(); ++i)
      if (spawns_[i].contains(x, y) && areas_[i]) return *areas_[i];
    if (auto a = grow(Rect{x - 20, y - 20, x + 20, y + 20})) return *a;
    return Rect{x - 2, y - 2, x + 2, y + 2};
  }

  // Spawn zones whose area is empty are left out of the list.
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
  // True when the rectangle lies within the map and overlaps no obstacle's box.
  bool clear(const Rect& r) const {
    if (r.x0 < 0 || r.y0 < 0 || r.x1 > width_ || r.y1 > height_) return false;
    return std::none_of(obstacles_.begin(), obstacles_.end(), [&](const Rect& o) { return o.overlaps(r); });
  }
  // Greedy growth: each round tries to move the left, top, right and bottom sides out by 8 units,
  // one after the other, and keeps a step if the result is clear and no side exceeds maxSide_. It
  // ends after a round in which nothing moved. A start 100 units wide reaches at most 1596 under a
  // limit of 1600, as one more step would make 1604. A start that is already blocked gives no
  // area.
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
    // Pulls each side back by 8 units to keep a distance from what stopped the growth. It applies
    // only when both sides are longer than 32, so more than 16 units remain each way.
    if (r.width() > 4 * kMargin && r.height() > 4 * kMargin) r = Rect{r.x0 + kMargin, r.y0 + kMargin, r.x1 - kMargin, r.y1 - kMargin};
    return r;
  }

  double width_ = 0, height_ = 0, maxSide_ = 0;
  std::vector<Rect> spawns_, obstacles_;
  std::vector<std::optional<Rect>> areas_;
};

// One logged move: when it was sent and its position in wire units. A time of 0 marks an entry
// that has not been written yet; onFrame tests for it.
struct SentMove {
  std::int64_t at = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// One simulated browser, which both sends and receives. Receivers check a peer's position directly
// in that peer's log, which needs no lock because one thread runs everything.
struct Walker : velmora::tools::RoomSession {
  std::uint16_t slot = 0;
  std::int32_t joinX16 = 0, joinY16 = 0;  // position at join, the peers' first base

  // Walking.
  Rect area;
  // The exact position. buildMove sends its whole part but keeps the fraction here, so even steps
  // of 0.4 units add up to movement.
  double fx = 0, fy = 0, heading = 0;
  bool hasBase = false;
  std::int32_t baseX = 0, baseY = 0;
  int sinceAbsolute = 0;
  std::uint32_t seq = 0;
  // Entry s is overwritten 256 moves later, which limits how late a delivery can still be matched:
  // at 50 Hz that is 5.12 s.
  std::array<SentMove, 256> log{};
  std::mt19937 rng;

  // Receiving: bases of peers changed by absolute entries (made on the first one).
  std::vector<std::int64_t> peerBase;
};

// Stands for "no absolute entry received yet", in which case the join position is the base. Read
// as a packed pair it would be x = -2147483648 and y = 0, far outside a map.
constexpr std::int64_t kNoBase = INT64_MIN;

// Runs the measurement from the first join to the report. A walker's readLoop starts as soon as it
// has joined and its moveLoop after the settling time; Run opens and closes the measured window
// around them with measuring_. The loops are detached coroutines that hold references to this
// object and its walkers, so it must outlive their last step in io.run().
class Loadgen {
 public:
  // joiner_ is built from opt_, as o has been moved from by then; this relies on opt_ being
  // declared first. The slot table covers the 15 bits a motion entry has for a slot, and -1 marks
  // a slot that is not one of the walkers.
  Loadgen(asio::io_context& io, Options o) : io_(io), opt_(std::move(o)), joiner_(io, joinOptions(opt_)), slots_(32768, -1) {
    // Sized once and not changed afterwards, because the joiner and the spawned loops keep
    // pointers and references to the elements.
    walkers_.resize(static_cast<std::size_t>(opt_.clients));
    for (int i = 0; i < opt_.clients; ++i) {
      walkers_[i].index = i;
      // Each walker has its own generator, so its random draws do not depend on the order in which
      // walkers run. Seed 1 and client 3 give 7922; neighbouring seeds share no value with up to
      // 7919 clients.
      walkers_[i].rng.seed(opt_.seed * 7919u + static_cast<unsigned>(i));
    }
  }

  asio::awaitable<void> Run();
  int ExitCode() const { return exitCode_; }

 private:
  static velmora::tools::JoinOptions joinOptions(const Options& o) {
    velmora::tools::JoinOptions j;
    j.host = o.host;
    j.port = o.port;
    j.password = o.password;
    j.map = o.map;
    j.joinRate = o.joinRate;
    j.joinParallel = o.joinParallel;
    j.accounts = o.accounts;
    return j;
  }
  asio::awaitable<void> joinAll();
  asio::awaitable<void> readLoop(Walker& w);
  asio::awaitable<void> moveLoop(Walker& w, Steady::time_point first);
  asio::awaitable<void> sleep(Steady::duration d) { return joiner_.Sleep(d); }
  bool takeWelcome(Walker& w, const boost::json::object& o, const boost::json::object* self, std::string& failure);
  void onFrame(Walker& r, const unsigned char* d, std::size_t n, std::int64_t now);
  void onText(Walker& r, std::string_view text);
  std::size_t buildMove(Walker& w, unsigned char* frame);
  void closeAll();

  asio::io_context& io_;
  Options opt_;
  velmora::tools::RoomJoiner joiner_;
  std::vector<Walker> walkers_;
  std::vector<int> slots_;  // slot -> walker index
  std::optional<MapAreas> areas_;
  Stats stats_;
  bool measuring_ = false;
  // Set before the sockets are closed, so the read errors this causes are not counted as
  // disconnects.
  bool stopping_ = false;
  std::uint64_t disconnects_ = 0;
  // The joiner's text under a second name: join failures and later errors end up in the same
  // place, and the last one written is reported.
  std::string& lastFailure_ = joiner_.lastFailure;
  int exitCode_ = 0;
};
// The walker's own entry of "welcome": its slot, join position and walking area.
bool Loadgen::takeWelcome(Walker& w, const boost::json::object& o, const boost::json::object* self, std::string& failure) {
  if (self) {
    const auto& user = *self;
    w.slot = static_cast<std::uint16_t>(number(user.if_contains("slot")));
    double x = number(user.if_contains("x")), y = number(user.if_contains("y"));
    w.joinX16 = toWire(x);
    w.joinY16 = toWire(y);
    // Built from the first welcome and used for all walkers, since they join the same map.
    if (!areas_) {
      const auto* map = o.if_contains("map");
      areas_.emplace(map && map->is_object() ? map->as_object() : boost::json::object(), opt_.maxArea);
    }
    w.area = opt_.area ? *opt_.area : areas_->For(x, y);
    // The last unit before the far edge stays free because the sequence bits add up to 15/16 to
    // the whole unit. A walker at x1 - 1 is therefore sent as x1 - 1/16 at most.
    w.fx = std::clamp(x, w.area.x0, w.area.x1 - 1);
    w.fy = std::clamp(y, w.area.y0, w.area.y1 - 1);
    w.heading = std::uniform_real_distribution<double>(0, 2 * std::numbers::pi)(w.rng);
  }
  // A missing slot reads as 0, so 0 is refused along with a missing own entry.
  if (!self || w.slot == 0) {
    failure = "welcome without own slot";
    return false;
  }
  // Masked to 15 bits, as the top bit of an entry's slot field is its absolute flag. Until this
  // line runs, entries about this walker count as an unknown slot at its peers.
  slots_[w.slot & 0x7FFF] = w.index;
  return true;
}

// The casts to Walker hold because every session handed to the joiner is an element of walkers_.
// Reading starts in the second callback, after takeWelcome has accepted the session.
asio::awaitable<void> Loadgen::joinAll() {
  std::vector<velmora::tools::RoomSession*> sessions;
  for (auto& w : walkers_) sessions.push_back(&w);
  co_await joiner_.JoinAll(
      std::move(sessions),
      [this](velmora::tools::RoomSession& s, const boost::json::object& o, const boost::json::object* self,
             std::string& failure) { return takeWelcome(static_cast<Walker&>(s), o, self, failure); },
      [this](velmora::tools::RoomSession& s) { asio::co_spawn(io_, readLoop(static_cast<Walker&>(s)), asio::detached); });
}
void Loadgen::onText(Walker& r, std::string_view text) {
  if (measuring_) {
    ++stats_.textFrames;
    stats_.bytes += text.size();
  }
  // The text is searched and not parsed, which relies on the server writing its JSON without
  // spaces around the colon.
  if (text.find("\"type\":\"move\"") != std::string_view::npos) {
    // Keys in alphabetical order and our own id first: a refused move sent back to us.
    if (text.starts_with("{\"id\":\"" + r.id + "\"")) ++stats_.corrections;
    else ++stats_.jsonMoves;
  } else if (text.find("\"type\":\"error\"") != std::string_view::npos) {
    lastFailure_ = std::string(text.substr(0, 300));
  }
}

// Decodes one motion frame: the byte 0xD1, then entries that each start with a 16-bit field
// holding the absolute flag in its top bit and the slot below it. A relative entry has 6 bytes
// (field, then dx and dy of 16 bits), an absolute one 10 (field, then x and y of 32 bits), so a
// frame with one of each has 17 bytes.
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
    // The field has to be read before the entry's length is known, so the shorter length is
    // checked first. After a truncated entry the next boundary is unknown, and the rest of the
    // frame is dropped.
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
        // Indexed by walker and not by slot. A receiver that has seen no absolute entry keeps no
        // table; with 1000 walkers a table takes 8000 bytes.
        if (r.peerBase.empty()) r.peerBase.assign(walkers_.size(), kNoBase);
        // Stored outside the measured window too, since relative entries inside it build on this
        // base. x goes into the upper half and y into the lower; the cast to unsigned keeps the
        // sign bits of a negative y out of x.
        r.peerBase[static_cast<std::size_t>(peer)] = static_cast<std::int64_t>(x) << 32 | static_cast<std::uint32_t>(y);
      }
    } else {
      auto dx = static_cast<std::int16_t>(be16(d + i + 2)), dy = static_cast<std::int16_t>(be16(d + i + 4));
      i += 6;
      // A slot outside the table of walkers, for example another participant in the room. The
      // position i has already moved on, so decoding continues with the next entry.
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
      // With a base of 1600 and dx = 67 the peer is at x = 1667, which is 104 whole units and 3 in
      // the fraction bits.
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
    // Reads the sequence back from the fraction bits: x = 1667 and y = 810 hold 3 and 10, which
    // gives entry 3 * 16 + 10 = 58.
    const SentMove& m = p.log[static_cast<std::size_t>((x & 15) << 4 | (y & 15))];
    // The whole position must agree, not just the sequence: the entry may already hold a move sent
    // 256 steps later, or the position may have been rebuilt from the wrong base.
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
    // Taken before decoding, so the work on this frame is not part of its latency. Time the frame
    // spent waiting for this thread is included.
    std::int64_t now = nowNs();
    if (ec) {
      if (!stopping_) {
        ++disconnects_;
        if (lastFailure_.empty()) lastFailure_ = "read: " + ec.message();
      }
      // Tells this walker's moveLoop to end at its next check.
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
  // On average one step in eight turns the walker, by at most 0.8 radians either way.
  if (w.rng() % 8 == 0) w.heading += turn(w.rng);
  double step = opt_.speed / opt_.hz;
  double nx = w.fx + std::cos(w.heading) * step, ny = w.fy + std::sin(w.heading) * step;
  // At an edge the walker is put back inside and its heading mirrored: pi - heading reverses the x
  // direction, and -heading below reverses y. A heading of 0, to the right, becomes pi, to the
  // left.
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
  // Step 58 at the whole position (104, 50) is sent as x = 104 * 16 + 3 = 1667 and y = 50 * 16 +
  // 10 = 810. floor() keeps whole units a multiple of 16, so the low four bits carry nothing but
  // the sequence.
  unsigned s = w.seq++ & 255;
  std::int32_t px = static_cast<std::int32_t>(std::floor(nx)) * 16 + static_cast<std::int32_t>(s >> 4);
  std::int32_t py = static_cast<std::int32_t>(std::floor(ny)) * 16 + static_cast<std::int32_t>(s & 15);
  // Logged before the frame is written, so the entry exists when a peer receives it, and the
  // latency includes the time of the write.
  w.log[s] = SentMove{nowNs(), px, py};
  std::int64_t dx = static_cast<std::int64_t>(px) - w.baseX, dy = static_cast<std::int64_t>(py) - w.baseY;
  frame[1] = 1;  // muted, as joined: no mute change, so no JSON broadcast
  // A relative move needs a base and offsets that fit into 16 bits; the limit of 32000 wire units
  // is 2000 map units. The periodic absolute move renews the base before the offsets get that
  // large in a normal walk.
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
  // The offset counts from the last absolute move and not from the previous move, so the base is
  // left as it is here.
  frame[0] = 0xD2;
  put16(frame + 2, static_cast<std::uint16_t>(static_cast<std::int16_t>(dx)));
  put16(frame + 4, static_cast<std::uint16_t>(static_cast<std::int16_t>(dy)));
  ++w.sinceAbsolute;
  return 6;
}

// Sends one move per period until the run stops or the connection is lost. Each deadline is the
// previous one plus a period, not the current time plus a period, so small timer delays do not add
// up and the rate holds.
asio::awaitable<void> Loadgen::moveLoop(Walker& w, Steady::time_point first) {
  auto period = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / opt_.hz));
  asio::steady_timer t(io_);
  auto next = first;
  std::array<unsigned char, 10> frame{};
  while (!stopping_ && w.alive) {
    t.expires_at(next);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    // Checked again because the run may have stopped or the connection failed during the wait.
    if (stopping_ || !w.alive) break;
    next += period;
    // At 10 Hz, a walker due at 0 ms that wakes at 130 ms finds its next deadline of 100 ms
    // already past. It sends one move now and sets the next for 230 ms instead of sending a burst.
    if (auto now = Steady::now(); next < now) {
      // This thread fell behind by more than a period: count it and skip the missed moves.
      if (measuring_) ++stats_.lateTicks;
      next = now + period;
    }
    std::size_t len = buildMove(w, frame.data());
    if (measuring_) ++stats_.movesSent;
    w.ws->binary(true);
    // The write is awaited before the next move is built, so the frame buffer is not changed under
    // it and the stream has one write under way at a time, as Beast requires. The read in readLoop
    // may run beside it.
    auto [ec, n] = co_await w.ws->async_write(asio::buffer(frame.data(), len), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

// Closes the sockets without a WebSocket closing handshake; pending reads and writes then fail,
// which ends their loops.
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
  // Memory before the first join, the baseline for the figure per client.
  ProcSample before = velmora::tools::SampleProc(pid);
  fmt::print("loadgen: {} clients -> ws://{}/ws?map={}&batch=1, {:.0f} Hz, join rate {:.0f}/s\n", opt_.clients, joiner_.HostHeader(),
             opt_.map, opt_.hz, opt_.joinRate);
  std::fflush(stdout);

  auto joinStart = Steady::now();
  co_await joinAll();
  double joinSeconds = std::chrono::duration<double>(Steady::now() - joinStart).count();
  fmt::print("joined {} of {} in {:.1f} s ({} failed; retries: {} x 429, {} x rate_limited, {} other){}\n", joiner_.joined,
             opt_.clients, joinSeconds, joiner_.failures, joiner_.retries429, joiner_.retriesLimited, joiner_.retriesOther,
             lastFailure_.empty() ? "" : "; last failure: " + lastFailure_);
  if (!opt_.accounts.empty()) {
    fmt::print("account sign-ins: {:.1f} joins/s ({} first sign-ins replaced the issued password)\n",
               joinSeconds > 0 ? joiner_.joined / joinSeconds : 0.0, joiner_.passwordChanges);
  }
  std::fflush(stdout);
  // A single walker has no peer to receive its moves. Closing the sockets ends the read loops, so
  // io.run() returns without a call to stop().
  if (joiner_.joined < 2) {
    exitCode_ = 1;
    closeAll();
    co_return;
  }
  if (areas_) fmt::print("walking areas: {}\n", opt_.area ? "(--area)" : areas_->Describe());

  // Lets the join traffic die down, so the idle sample shows the memory of clients that are
  // connected but not moving.
  co_await sleep(std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(opt_.settle)));
  ProcSample idle = velmora::tools::SampleProc(pid);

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
  // Nothing suspends from the reset above to the first samples below, so no frame falls between
  // the counters and the clock they are divided by.
  measuring_ = true;
  ProcSample cpu0 = velmora::tools::SampleProc(pid);
  double self0 = velmora::tools::SelfCpuSeconds();
  auto t0 = Steady::now();
  long rssMax = 0;
  ProcSample last;
  auto end = t0 + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(opt_.duration));
  // Wakes once a second to catch the memory peak and shortens the final sleep to what is left: a
  // window of 20.5 s ends with one of about 0.5 s. The last sample then also closes the CPU
  // interval.
  while (Steady::now() < end) {
    co_await sleep(std::min<Steady::duration>(1s, end - Steady::now()));
    last = velmora::tools::SampleProc(pid);
    rssMax = std::max(rssMax, last.rssKiB);
  }
  measuring_ = false;
  double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  // CPU seconds per second of the window: 5 s of CPU time in 20 s is 0.25 cores. Near 1 this
  // single thread is busy throughout and adds its own delay to the latencies.
  double selfCpu = (velmora::tools::SelfCpuSeconds() - self0) / seconds;
  // -1 stands for a figure that could not be taken, here because the process could not be read at
  // the start or the end of the window.
  double serverCpu = (cpu0.ok && last.ok) ? (last.cpuSeconds - cpu0.cpuSeconds) / seconds : -1;
  double serverWait = (cpu0.ok && last.ok) ? (last.waitSeconds - cpu0.waitSeconds) / seconds : -1;
  int moving = static_cast<int>(std::count_if(walkers_.begin(), walkers_.end(), [](const Walker& w) { return w.alive; }));
  const Stats& s = stats_;
  auto rate = [&](double v) { return v / seconds; };
  // Growth in memory shared out over the joined clients: from 50000 to 70000 KiB with 100 clients
  // is 200 KiB each.
  double perClient = (before.ok && idle.ok && joiner_.joined > 0) ? static_cast<double>(idle.rssKiB - before.rssKiB) / joiner_.joined : -1;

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
  fmt::print("loadgen CPU {:.2f} cores while moving; load average {}\n", selfCpu, velmora::tools::LoadAverage());
  fmt::print("RESULT clients={} joined={} moving={} disconnects={} moves_per_s={:.0f} frames_per_s={:.0f} bytes_per_s={:.0f} "
             "entries_per_s={:.0f} frames_per_receiver={:.1f} p50_ms={:.1f} p99_ms={:.1f} max_ms={:.1f} matched={} "
             "unmatched={} server_cpu={:.2f} server_wait={:.2f} rss_before_kib={} rss_joined_kib={} rss_moving_kib={} idle_kib_per_client={:.1f} loadgen_cpu={:.2f} "
             "join_s={:.1f} late_ticks={} loadavg={}\n",
             opt_.clients, joiner_.joined, moving, disconnects_, rate(static_cast<double>(s.movesSent)),
             rate(static_cast<double>(s.binaryFrames + s.textFrames)), rate(static_cast<double>(s.bytes)),
             rate(static_cast<double>(s.entries)), perReceiver, s.latency.QuantileMs(0.5), s.latency.QuantileMs(0.99),
             s.latency.MaxMs(), s.matched, s.unmatched, serverCpu, serverWait, before.rssKiB, idle.rssKiB, rssMax, perClient, selfCpu, joinSeconds,
             s.lateTicks, velmora::tools::LoadAverage());
  std::fflush(stdout);
  // Without a match there is no latency sample, so the run fails even if every client stayed
  // connected.
  if (s.matched == 0) exitCode_ = 1;
  closeAll();
  // Makes io.run() in main return without waiting for loops that are still suspended.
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

// Turns the command line into Options. An empty result means help was asked for or something was
// wrong; main then prints the usage and exits with 2. Every option except help takes exactly one
// value.
std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") return std::nullopt;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "loadgen: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    // From here on argv[i] is the value and argv[i - 1] the option, which is why the messages
    // below use i - 1.
    std::string v = argv[++i];
    // stoi and its relatives throw on text that is no number or out of range. The accounts and
    // area branches throw as well, so one handler reports a bad value for any option.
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
          // Removes the carriage return of a file with Windows line ends, which would otherwise
          // become part of the password.
          if (!line.empty() && line.back() == '\r') line.pop_back();
          auto comma = line.find(',');
          if (comma == std::string::npos || line.rfind("login_id,", 0) == 0) continue;
          // Split at the first comma, so a password may contain commas; quotes are not interpreted
          // and stay part of the text.
          o.accounts.emplace_back(line.substr(0, comma), line.substr(comma + 1));
        }
        // An empty list would make the joiner use the room password instead of accounts, so a file
        // without a usable line is refused.
        if (o.accounts.empty()) throw std::invalid_argument("accounts");
      }
      else if (a == "--area") {
        double x, y, w, h;
        // The sides must be at least 2 because walkers stay one unit off the far edge: the clamp
        // needs x1 - 1 to be no less than x0. The test for four numbers comes first, so w and h
        // are not read unless they were set.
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
  // hz, joinRate and duration are used as divisors, and with joinParallel at 0 JoinAll would wait
  // forever for a free place.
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
  // Declared after io and so destroyed before it, as its joiner, timers and streams refer to the
  // io_context.
  Loadgen gen(io, std::move(*options));
  // An exception from Run ends the process at once; otherwise the detached loops would keep
  // io.run() going with nobody left to stop them.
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
