#include "http/accept_limits.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::http {
namespace {

using namespace std::chrono_literals;

// A lease that records whether its connection was closed to make room.
struct Conn {
  explicit Conn(AddressLimit& limit, const std::string& address) {
    auto taken = limit.TryTake(address, [this] { ++closed; });
    if (taken) lease.emplace(std::move(*taken));
  }
  std::optional<AddressLimit::Lease> lease;
  int closed = 0;
};

TEST(AddressLimitTest, CountsPerAddressUpToTheCap) {
  AddressLimit limit(2);
  auto a1 = std::make_unique<Conn>(limit, "127.0.0.2");
  auto a2 = std::make_unique<Conn>(limit, "127.0.0.2");
  ASSERT_TRUE(a1->lease && a2->lease);
  EXPECT_FALSE(Conn(limit, "127.0.0.2").lease) << "a third while both are busy";
  EXPECT_EQ(limit.Open("127.0.0.2"), 2u);
  Conn b(limit, "127.0.0.3");
  ASSERT_TRUE(b.lease) << "another address has its own count";

  // A moved lease counts once; a destroyed one gives its place back.
  AddressLimit::Lease moved = std::move(*a2->lease);
  a2.reset();
  EXPECT_EQ(limit.Open("127.0.0.2"), 2u);
  { AddressLimit::Lease gone = std::move(moved); }
  EXPECT_EQ(limit.Open("127.0.0.2"), 1u);
  EXPECT_TRUE(Conn(limit, "127.0.0.2").lease) << "the place came back (and goes again with the temporary)";

  // An address without connections leaves no entry behind.
  a1.reset();
  b.lease.reset();
  EXPECT_EQ(limit.Addresses(), 0u);
  EXPECT_EQ(limit.Open("127.0.0.2"), 0u);
}

TEST(AddressLimitTest, AtTheCapTheLongestIdleConnectionGivesWay) {
  AddressLimit limit(3);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(std::make_unique<Conn>(limit, "127.0.0.2"));
  // 1 waits first, then 2; 0 is busy.
  conns[1]->lease->SetIdle();
  conns[2]->lease->SetIdle();

  bool tookIdle = false;
  auto next = std::make_unique<Conn>(limit, "127.0.0.2");
  ASSERT_TRUE(next->lease);
  EXPECT_EQ(conns[1]->closed, 1) << "the longest idle one is closed";
  EXPECT_EQ(conns[2]->closed + conns[0]->closed, 0);
  EXPECT_EQ(limit.Open("127.0.0.2"), 3u) << "the count stays at the cap";
  EXPECT_FALSE(conns[1]->lease->SetBusy()) << "a request that comes now finds the place gone";
  conns[1].reset();
  EXPECT_EQ(limit.Open("127.0.0.2"), 3u) << "the closed one does not give back a place it no longer has";

  // A connection that became busy again is not taken; the next idle one is.
  conns[2]->lease->SetBusy();
  next->lease->SetIdle();
  auto last = limit.TryTake("127.0.0.2", [] {}, &tookIdle);
  EXPECT_TRUE(last && tookIdle);
  EXPECT_EQ(conns[2]->closed, 0);
  EXPECT_EQ(next->closed, 1);
  // Every place busy now: refused.
  tookIdle = false;
  EXPECT_FALSE(limit.TryTake("127.0.0.2", [] {}, &tookIdle));
  EXPECT_FALSE(tookIdle);

  next.reset();
  conns.clear();
  last.reset();
  EXPECT_EQ(limit.Addresses(), 0u) << "every place given back exactly once";
}

TEST(AddressLimitTest, NoCapStillCountsAndLeasesOutliveTheLimit) {
  std::optional<AddressLimit::Lease> kept;
  {
    AddressLimit limit(0);
    std::vector<AddressLimit::Lease> many;
    for (int i = 0; i < 1000; ++i) {
      many.push_back(*limit.TryTake("10.0.0.1", [] {}));
      many.back().SetIdle();
    }
    EXPECT_EQ(limit.Open("10.0.0.1"), 1000u);
    kept = std::move(many.front());
  }
  kept->SetBusy();
  kept.reset();  // after the limit itself is gone: a connection may end after its server
}

TEST(AcceptWarningsTest, OneLinePerBurstAndAReminderAMinute) {
  using Clock = AcceptWarnings::Clock;
  const Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    bool accepted;  // an accept that succeeded; otherwise one that failed
    bool logged;    // for failures
  };
  const std::vector<Step> steps = {
      {0ms, false, true},          // the first failure of a burst
      {100ms, false, false},       // retries stay quiet
      {200ms, false, false},
      {59'900ms, false, false},
      {60'000ms, false, true},     // a reminder a minute after the last line
      {60'100ms, false, false},
      {61'000ms, true, false},     // accepts again: the burst is over
      {62'000ms, false, false},    // a new burst, but too soon after the last line
      {62'100ms, true, false},
      {70'000ms, false, true},     // a new burst 10 s after the last line
      {70'100ms, false, false},
  };
  AcceptWarnings w;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    if (s.accepted) {
      w.Accepted();
    } else {
      EXPECT_EQ(w.Failed(t0 + s.at), s.logged);
    }
  }
}

}  // namespace
}  // namespace velmora::http
