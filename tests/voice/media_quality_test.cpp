// Quality tiers for large audiences (up after 5 s at a threshold, down after 30 s below
// four fifths of it, best tier on a stage) and the check of the packet length browsers send.
#include "voice/media_quality.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/log.h"

namespace velmora::voice {
namespace {

using namespace std::chrono_literals;

// Drives a QualityControl tick by tick (300 ms apart) through phases of a fixed audience.
struct Ticker {
  QualityControl q;
  SteadyClock::time_point now = SteadyClock::time_point{} + 1h;
  int changes = 0;
  void Hold(int listeners, SteadyClock::duration d, bool podium = false) {
    for (auto end = now + d; now < end; now += 300ms) changes += q.update(listeners, podium, now);
  }
};

TEST(QualityControl, TiersFollowTheAudienceWithHysteresis) {
  struct Phase {
    int listeners;
    SteadyClock::duration hold;
    bool podium;
    int tier;
  };
  struct Case {
    const char* name;
    std::vector<Phase> phases;
  };
  const Case cases[] = {
      {"0 to 130 reaches tier 2 after 5 s", {{130, 4800ms, false, 0}, {130, 600ms, false, 2}}},
      {"119 stays at tier 1", {{119, 5400ms, false, 1}, {119, 60s, false, 1}}},
      {"130 dropping to 95 returns to tier 1 only after 30 s",
       {{130, 6s, false, 2}, {95, 29700ms, false, 2}, {95, 600ms, false, 1}}},
      {"a 10 s dip to 95 changes nothing", {{130, 6s, false, 2}, {95, 10s, false, 2}, {130, 30s, false, 2}}},
      {"between 96 and 119 after tier 2 it stays", {{130, 6s, false, 2}, {100, 60s, false, 2}}},
      {"300 reaches tier 3", {{300, 5400ms, false, 3}}},
      {"a stage resets at the next tick", {{400, 6s, false, 3}, {400, 300ms, true, 0}}},
      {"stepping off the stage starts the 5 s over", {{400, 6s, true, 0}, {400, 4800ms, false, 0}, {400, 600ms, false, 3}}},
      {"a muted speaker (no audience) drifts back to 0 after 30 s",
       {{50, 6s, false, 1}, {0, 29700ms, false, 1}, {0, 600ms, false, 0}}},
  };
  for (const Case& c : cases) {
    Ticker t;
    int i = 0;
    for (const Phase& p : c.phases) {
      t.Hold(p.listeners, p.hold, p.podium);
      EXPECT_EQ(t.q.tier(), p.tier) << c.name << ", phase " << i;
      ++i;
    }
  }
}

TEST(QualityControl, ReportsEachChangeOnceAndOffersTheTiersProfile) {
  Ticker t;
  t.Hold(130, 6s);
  EXPECT_EQ(t.changes, 1);  // 0 -> 2 in one tick: both thresholds held for 5 s together
  EXPECT_EQ(t.q.profile(), (AudioProfile{20000, 40}));
  JsonWriter w;
  t.q.profile().WriteJSON(w);
  EXPECT_EQ(w.Take(), R"({"maxBitrate":20000,"packetMs":40})");
  EXPECT_TRUE(t.q.update(10, true, t.now));
  EXPECT_FALSE(t.q.update(10, true, t.now + 300ms));  // already at 0: no renegotiation
}

struct PacketTimingTest : ::testing::Test {
  std::vector<std::string> lines;
  PacketTiming timing;
  SteadyClock::time_point start = SteadyClock::time_point{} + 1h;
  std::uint16_t seq = 65530;  // sequence numbers and timestamps wrap during the runs
  std::uint32_t ts = 4'294'950'000u;
  void SetUp() override {
    log::SetSinkForTesting([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override { log::SetSinkForTesting(nullptr); }
  // n packets of `ms` each, `size` payload bytes, starting at `at`.
  void Send(int n, int ms, SteadyClock::time_point at, std::size_t size = 60, int want = 40) {
    for (int i = 0; i < n; ++i) {
      timing.observe(want, seq, ts, size, at + std::chrono::milliseconds(ms * i), "u-0123456789ab");
      ++seq;
      ts += static_cast<std::uint32_t>(ms * 48);
    }
  }
};

TEST_F(PacketTimingTest, ABrowserThatKeepsSending20msIsLoggedOnceAfter12PacketsAnd3Seconds) {
  Send(1, 20, start);  // starts the record for the 40 ms request
  Send(20, 20, start + 100ms);
  EXPECT_TRUE(lines.empty()) << "12 packets, but not yet 3 s";
  Send(12, 20, start + 3s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("SFU audio u-0123456789ab: requested 40 ms, received 20 ms"), std::string::npos);
  Send(50, 20, start + 4s);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(PacketTimingTest, ACompliantBrowserIsLoggedWith40BothTimes) {
  Send(1, 40, start);
  Send(12, 40, start + 3s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("requested 40 ms, received 40 ms"), std::string::npos);
}

TEST_F(PacketTimingTest, GapsSilenceAndOtherRequestsResetTheRun) {
  struct Case {
    const char* name;
    std::function<void(PacketTimingTest&)> disturb;
  };
  const Case cases[] = {
      {"a packet after a lost one", [](PacketTimingTest& t) {
         t.seq += 1;
         t.Send(1, 20, t.start + 3s);
       }},
      {"a tiny silence packet", [](PacketTimingTest& t) { t.Send(1, 20, t.start + 3s, 3); }},
      {"a timestamp that does not move", [](PacketTimingTest& t) {
         t.timing.observe(40, t.seq++, t.ts - 960, 60, t.start + 3s, "u");  // same ts as the last packet
       }},
  };
  for (const Case& c : cases) {
    lines.clear();
    timing = PacketTiming{};
    Send(1, 20, start);
    Send(11, 20, start + 3s);
    c.disturb(*this);
    Send(11, 20, start + 4s);
    EXPECT_TRUE(lines.empty()) << c.name << ": 11 + 11 packets around the disturbance";
    Send(1, 20, start + 5s);
    EXPECT_EQ(lines.size(), 1u) << c.name << ": the 12th after it";
  }
  // A request of 20 ms is never checked; a new 40 ms request starts a new record.
  lines.clear();
  timing = PacketTiming{};
  Send(40, 20, start, 60, 20);
  EXPECT_TRUE(lines.empty());
  Send(1, 20, start + 10s);
  Send(12, 20, start + 13s);
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace velmora::voice
