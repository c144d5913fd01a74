// map.json arrives from administrators (uploads and the editor) and from disk. Whatever the
// text:
//   - a map that parses writes back (compact and indented) to text that parses to the same
//     record, and the geometry runs on it as loaded (only the size is checked on load);
//   - a map that validates validates again unchanged, every zone's interior point lies in the
//     zone, a spawn zone's interior is clear of walls, and participants admitted to it are
//     placed inside the map and outside every wall.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/geometry.h"
#include "config/map_spec.h"
#include "hub/hub.h"

#include "fuzz_check.h"

namespace {

using namespace velmora;
using namespace velmora::config;

void roundTrip(const MapSpec& m) {
  for (int indent : {0, 2}) {
    auto back = ParseMapSpec(MapSpecJSON(m, indent));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == m);
  }
}

// What movement and zone lookup do with a loaded map, which need not be valid.
void exercise(const MapSpec& m) {
  const Point probes[] = {m.Spawn, {0, 0}, {m.Width, m.Height}, {m.Width / 2, m.Height / 3}};
  for (const ZoneSpec& z : m.Zones) {
    const auto corners = z.Corners();
    FUZZ_CHECK(corners.size() == (z.Points.empty() ? 4 : z.Points.size()));
    for (const Point& p : probes) (void)z.Contains(p);
    (void)z.Interior();
  }
  for (const Point& a : probes)
    for (const Point& b : probes) (void)m.Blocked(a, b);
}

class Sink : public hub::Outbox {
 public:
  bool TryPush(std::string, bool) override { return true; }
  std::size_t Size() const override { return 0; }
  void Clear() override {}
  void CloseSend() override {}
  void CloseConnection() override {}
};

// Timers that never fire: placement needs none.
class NoTimers : public hub::TaskRunner {
  struct Never : hub::Cancelable {
    void Cancel() override {}
  };

 public:
  std::shared_ptr<hub::Cancelable> After(std::chrono::nanoseconds, std::function<void()>) override {
    return std::make_shared<Never>();
  }
  std::shared_ptr<hub::Cancelable> Every(std::chrono::nanoseconds, std::function<void()>) override {
    return std::make_shared<Never>();
  }
};

void admit(const MapSpec& m) {
  hub::HubOptions o;
  o.tasks = std::make_shared<NoTimers>();
  o.now = [] { return hub::SysClock::time_point(std::chrono::seconds(1'700'000'000)); };
  o.monotonicNow = [] { return hub::SteadyClock::time_point(std::chrono::hours(1)); };
  hub::Hub room(nullptr, nullptr, std::move(o));
  room.UpdateRoom("m", &m);
  for (int i = 0; i < 3; ++i) {
    hub::JoinRequest r;
    r.userID = "u" + std::to_string(i);
    r.name = r.userID;
    r.mapID = "m";
    r.mode = "shared";
    r.batch = true;
    r.ip = "192.0.2.1";
    r.send = std::make_shared<Sink>();
    auto c = room.Admit(std::move(r));
    FUZZ_CHECK(c.has_value());
    const hub::User& u = (*c)->user;
    FUZZ_CHECK(u.x >= 0 && u.x <= m.Width && u.y >= 0 && u.y <= m.Height);
    FUZZ_CHECK(!m.Blocked({u.x, u.y}, {u.x, u.y}));
  }
  room.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto parsed = ParseMapSpec(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  roundTrip(*parsed);
  exercise(*parsed);

  MapSpec m = *parsed;
  if (!ValidateMapSpec(&m)) return 0;
  roundTrip(m);
  MapSpec again = m;
  FUZZ_CHECK(ValidateMapSpec(&again).has_value());
  FUZZ_CHECK(again == m);
  for (const ZoneSpec& z : m.Zones) {
    const Point p = z.Interior();
    FUZZ_CHECK(z.Contains(p));
    if (z.Type == kZoneSpawn) FUZZ_CHECK(!m.Blocked(p, p));
  }
  admit(m);
  return 0;
}
