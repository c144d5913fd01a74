// The room's handling of what joined browsers send, without a network: a hub on hand-fired
// timers, three participants (two binary, one JSON) on one of a few maps, and a run of
// messages, clock steps, motion ticks and rejoins taken from the input. After every step:
//   - a position stays inside the map and never moves through a wall;
//   - a binary move lands where the frame says: an absolute one at its point, a delta at the
//     last absolute point plus the delta (refused without one), unless a wall is in the way;
//   - what each browser reconstructs from "welcome", "join" and the 0xD1 motion frames (or
//     from the JSON moves, for the JSON browser once its throttle has fired) is where
//     everybody really is.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/json_fields.h"
#include "config/geometry.h"
#include "config/map_spec.h"
#include "room_ws/dispatch.h"
#include "hub/hub.h"
#include "hub/wire.h"

#include "fuzz_check.h"

namespace {

using namespace velmora;
using namespace velmora::hub;
using velmora::room_ws::Dispatcher;

class Queue : public Outbox {
 public:
  bool TryPush(std::string message, bool binary) override {
    if (closed || messages.size() >= kSendQueueCapacity) return false;
    const bool frame = !message.empty() && static_cast<unsigned char>(message[0]) == 0xD1;
    FUZZ_CHECK(binary == frame);
    messages.push_back(std::move(message));
    return true;
  }
  std::size_t Size() const override { return messages.size(); }
  void Clear() override { messages.clear(); }
  void CloseSend() override { closed = true; }
  void CloseConnection() override { closed = true; }
  std::vector<std::string> messages;
  bool closed = false;
};

class Timers : public TaskRunner {
 public:
  struct Timer {
    std::function<void()> fn;
    bool repeat;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  class Handle : public Cancelable {
   public:
    explicit Handle(std::shared_ptr<std::atomic<bool>> f) : f_(std::move(f)) {}
    void Cancel() override { *f_ = true; }

   private:
    std::shared_ptr<std::atomic<bool>> f_;
  };
  std::shared_ptr<Cancelable> After(std::chrono::nanoseconds, std::function<void()> fn) override {
    return add(std::move(fn), false);
  }
  std::shared_ptr<Cancelable> Every(std::chrono::nanoseconds, std::function<void()> fn) override {
    return add(std::move(fn), true);
  }
  // Runs every armed periodic timer, or every armed one-shot timer, once.
  void Fire(bool repeating) {
    std::vector<std::function<void()>> due;
    std::vector<Timer> keep;
    for (auto& t : timers) {
      if (*t.cancelled) continue;
      if (t.repeat == repeating) due.push_back(t.fn);
      if (t.repeat || repeating) keep.push_back(std::move(t));  // fired one-shots are done
    }
    timers = std::move(keep);
    for (auto& fn : due) fn();
  }

 private:
  std::shared_ptr<Cancelable> add(std::function<void()> fn, bool repeat) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    timers.push_back(Timer{std::move(fn), repeat, flag});
    return std::make_shared<Handle>(flag);
  }
  std::vector<Timer> timers;
};

config::ZoneSpec rect(std::string id, std::string_view type, double x, double y, double w, double h) {
  config::ZoneSpec z;
  z.ID = std::move(id);
  z.Type = std::string(type);
  z.X = x;
  z.Y = y;
  z.W = w;
  z.H = h;
  return z;
}

config::MapSpec makeMap(int choice) {
  config::MapSpec m;
  m.Name = "fuzz";
  m.Background = "stock-blank.svg";
  m.Width = 1200;
  m.Height = 800;
  m.Spawn = {600, 400};
  m.VoiceRadius = 150;
  if (choice == 0) return m;
  m.Zones.push_back(rect("w1", config::kZoneWall, 300, 0, 20, 500));
  m.Zones.push_back(rect("talk", config::kZoneDiscussion, 700, 100, 200, 200));
  m.Zones.push_back(rect("stage", config::kZoneAnnouncement, 50, 600, 200, 150));
  config::ZoneSpec tri = rect("w2", config::kZoneWall, 800, 450, 300, 300);
  tri.Points = {{800, 450}, {1100, 600}, {850, 750}};
  m.Zones.push_back(tri);
  if (choice == 2) {
    m.Width = 120000;  // positions far beyond 16-bit deltas
    m.Zones.push_back(rect("in", config::kZoneSpawn, 400, 100, 100, 100));
  }
  return m;
}

using Wire = std::pair<std::int32_t, std::int32_t>;

Wire wireOf(const User& u) { return {wire::ToWireUnits(u.x), wire::ToWireUnits(u.y)}; }

// One browser: its connection and what it has learnt of the others.
struct Browser {
  ClientPtr client;
  std::shared_ptr<Queue> queue;
  std::unique_ptr<Dispatcher> dispatch;
  bool batch = false;
  std::optional<Wire> lastAbsolute;  // what the hub must take deltas against
  std::map<std::string, std::uint16_t> slotOf;       // id -> slot
  std::map<std::uint16_t, Wire> base, shown;         // by slot, in 1/16 units
  std::map<std::string, std::pair<double, double>> jsonShown;  // by id, from JSON messages
};

double number(const boost::json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  FUZZ_CHECK(v.is_uint64());
  return static_cast<double>(v.get_uint64());
}

void learnUser(Browser& b, const boost::json::object& u) {
  const std::string id(u.at("id").as_string());
  const double x = number(u.at("x")), y = number(u.at("y"));
  b.jsonShown[id] = {x, y};
  if (const auto* slot = u.if_contains("slot")) {
    auto s = static_cast<std::uint16_t>(slot->as_int64());
    b.slotOf[id] = s;
    b.base[s] = b.shown[s] = {wire::ToWireUnits(x), wire::ToWireUnits(y)};
  }
}

std::int32_t getBE(const std::string& f, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(f[at + i]);
  return n == 2 ? static_cast<std::int16_t>(v) : static_cast<std::int32_t>(v);
}

// Reads everything queued for the browser, as the web client does.
void drain(Browser& b) {
  for (const std::string& m : b.queue->messages) {
    if (!m.empty() && static_cast<unsigned char>(m[0]) == 0xD1) {
      std::size_t at = 1;
      while (at < m.size()) {
        FUZZ_CHECK(at + 2 <= m.size());
        const auto head = static_cast<std::uint16_t>(getBE(m, at, 2));
        const std::uint16_t slot = head & 0x7FFF;
        if (head & 0x8000) {
          FUZZ_CHECK(at + 10 <= m.size());
          b.base[slot] = b.shown[slot] = {getBE(m, at + 2, 4), getBE(m, at + 6, 4)};
          at += 10;
        } else {
          FUZZ_CHECK(at + 6 <= m.size());
          auto it = b.base.find(slot);
          FUZZ_CHECK(it != b.base.end());  // a delta needs a base the browser knows
          b.shown[slot] = {it->second.first + getBE(m, at + 2, 2), it->second.second + getBE(m, at + 4, 2)};
          at += 6;
        }
      }
      continue;
    }
    boost::system::error_code ec;
    boost::json::value v = jsonfield::Parse(m, ec);  // numbers as exactly as a browser reads them
    FUZZ_CHECK(!ec);
    const auto& o = v.as_object();
    const std::string type(o.at("type").as_string());
    if (type == "welcome") {
      for (const auto& u : o.at("users").as_array()) learnUser(b, u.as_object());
    } else if (type == "join") {
      learnUser(b, o);
    } else if (type == "move") {
      const std::string id(o.at("id").as_string());
      b.jsonShown[id] = {number(o.at("x")), number(o.at("y"))};
    } else if (type == "leave") {
      const std::string id(o.at("id").as_string());
      if (auto it = b.slotOf.find(id); it != b.slotOf.end()) {
        b.base.erase(it->second);
        b.shown.erase(it->second);
        b.slotOf.erase(it);
      }
      b.jsonShown.erase(id);
    }
  }
  b.queue->messages.clear();
}

struct Room {
  std::shared_ptr<Timers> timers = std::make_shared<Timers>();
  std::shared_ptr<SteadyClock::time_point> clock = std::make_shared<SteadyClock::time_point>(std::chrono::hours(1));
  config::MapSpec map;
  std::unique_ptr<Hub> hub;
  std::vector<Browser> browsers;
  int joined = 0;

  explicit Room(int choice) : map(makeMap(choice)) {
    HubOptions o;
    o.tasks = timers;
    o.now = [] { return SysClock::time_point(std::chrono::seconds(1'700'000'000)); };
    o.monotonicNow = [c = clock] { return *c; };
    hub = std::make_unique<Hub>(nullptr, nullptr, std::move(o));
    hub->UpdateRoom("m", &map);
  }

  void join(bool batch) {
    Browser b;
    b.batch = batch;
    b.queue = std::make_shared<Queue>();
    JoinRequest r;
    r.userID = "u" + std::to_string(++joined);
    r.name = r.userID;
    r.mapID = "m";
    r.mode = "shared";
    r.batch = batch;
    r.ip = "192.0.2." + std::to_string(joined % 200);
    r.send = b.queue;
    auto c = hub->Admit(std::move(r));
    FUZZ_CHECK(c.has_value());
    b.client = *c;
    b.dispatch = std::make_unique<Dispatcher>(*hub, b.client);
    // The newcomer's arrival reaches everybody before anything else happens.
    browsers.push_back(std::move(b));
    for (Browser& other : browsers) drain(other);
  }

  void leave(std::size_t i) {
    hub->removeClient(browsers[i].client);
    browsers.erase(browsers.begin() + static_cast<std::ptrdiff_t>(i));
    for (Browser& other : browsers) drain(other);
  }

  void checkInside(const Browser& b) const {
    const User& u = b.client->user;
    FUZZ_CHECK(std::isfinite(u.x) && std::isfinite(u.y));
    FUZZ_CHECK(u.x >= 0 && u.x <= map.Width && u.y >= 0 && u.y <= map.Height);
  }

  // Everybody's reconstruction of everybody else after a motion tick.
  void checkViews() const {
    for (const Browser& r : browsers) {
      if (!r.batch) continue;
      for (const Browser& p : browsers) {
        if (&p == &r) continue;
        auto it = r.shown.find(p.client->user.slot);
        FUZZ_CHECK(it != r.shown.end());
        FUZZ_CHECK(it->second == wireOf(p.client->user));
      }
    }
  }

  // The JSON browser's view once every throttled move has gone out.
  void checkJSONViews() const {
    for (const Browser& r : browsers) {
      if (r.batch) continue;
      for (const Browser& p : browsers) {
        if (&p == &r) continue;
        auto it = r.jsonShown.find(p.client->user.id);
        FUZZ_CHECK(it != r.jsonShown.end());
        FUZZ_CHECK(it->second == std::pair(p.client->user.x, p.client->user.y));
      }
    }
  }
};

// Where a binary move should put its sender (nullopt: nowhere, the frame is dropped).
std::optional<std::pair<double, double>> expectedTarget(Browser& b, const std::string& frame, const Room& room) {
  auto m = wire::ParseBinaryMove(frame);
  if (!m) return std::nullopt;
  double x, y;
  if (m->absolute) {
    b.lastAbsolute = Wire{m->x, m->y};
    x = m->x / 16.0;
    y = m->y / 16.0;
  } else {
    if (!b.lastAbsolute) return std::nullopt;
    x = (static_cast<std::int64_t>(b.lastAbsolute->first) + m->x) / 16.0;
    y = (static_cast<std::int64_t>(b.lastAbsolute->second) + m->y) / 16.0;
  }
  return std::pair{std::clamp(x, 0.0, room.map.Width), std::clamp(y, 0.0, room.map.Height)};
}

std::string putBE(std::uint32_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Room room(in.ConsumeIntegralInRange(0, 2));
  room.join(true);
  room.join(true);
  room.join(false);

  for (int steps = 0; steps < 200 && in.remaining_bytes() > 0; ++steps) {
    const auto op = in.ConsumeIntegralInRange(0, 9);
    if (room.browsers.empty()) {
      room.join(in.ConsumeBool());
      continue;
    }
    Browser& b = room.browsers[in.ConsumeIntegralInRange<std::size_t>(0, room.browsers.size() - 1)];
    std::string message;
    bool binary = true;
    switch (op) {
      case 0:
      case 1: {  // absolute move
        message.push_back(wire::FrameByte(wire::Frame::MoveAbsolute));
        message.push_back(static_cast<char>(in.ConsumeIntegral<std::uint8_t>() & 1));
        message += putBE(in.ConsumeIntegral<std::uint32_t>(), 4);
        message += putBE(in.ConsumeIntegral<std::uint32_t>(), 4);
        break;
      }
      case 2:
      case 3: {  // delta move
        message.push_back(wire::FrameByte(wire::Frame::MoveDelta));
        message.push_back(static_cast<char>(in.ConsumeIntegral<std::uint8_t>() & 1));
        message += putBE(in.ConsumeIntegral<std::uint16_t>(), 2);
        message += putBE(in.ConsumeIntegral<std::uint16_t>(), 2);
        break;
      }
      case 4:  // any bytes as a frame
        message = in.ConsumeRandomLengthString(16);
        break;
      case 5: {  // any text, most often a JSON move
        binary = false;
        message = in.ConsumeRandomLengthString(96);
        break;
      }
      case 6:
        // Ten ticks: every receiver gets one full frame (the others carry only its 32
        // nearest peers, which a newcomer may not be among yet).
        for (int tick = 0; tick < 10; ++tick) {
          room.timers->Fire(true);
          for (Browser& r : room.browsers) drain(r);
        }
        room.checkViews();
        continue;
      case 7:
        *room.clock += std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 2000));
        room.timers->Fire(false);
        for (Browser& r : room.browsers) drain(r);
        room.checkJSONViews();
        continue;
      case 8:
        if (room.browsers.size() < 4) room.join(in.ConsumeBool());
        continue;
      case 9:
        room.leave(static_cast<std::size_t>(&b - room.browsers.data()));
        continue;
    }
    const User before = b.client->user;
    std::optional<std::pair<double, double>> target;
    if (binary && b.batch) target = expectedTarget(b, message, room);
    // Messages spaced out enough for the rate window.
    *room.clock += std::chrono::milliseconds(10);
    const bool keep = b.dispatch->Handle(message, binary, *room.clock);
    room.checkInside(b);
    const User& after = b.client->user;
    const bool moved = after.x != before.x || after.y != before.y;
    if (moved) FUZZ_CHECK(!room.map.Blocked({before.x, before.y}, {after.x, after.y}));
    if (binary && !b.batch) FUZZ_CHECK(!moved);  // frames from a JSON browser mean nothing
    if (binary && b.batch) {
      if (!target) {
        FUZZ_CHECK(!moved);
      } else if (room.map.Blocked({before.x, before.y}, {target->first, target->second})) {
        FUZZ_CHECK(!moved);
      } else {
        FUZZ_CHECK(after.x == target->first && after.y == target->second);
      }
    }
    for (Browser& r : room.browsers) drain(r);
    if (!keep) room.leave(static_cast<std::size_t>(&b - room.browsers.data()));
  }
  return 0;
}
