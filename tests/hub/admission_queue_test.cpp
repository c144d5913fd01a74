// The gates in front of the room on their own: request caps, the four active places, joiners
// passed over while they do not fit, and places given back exactly once.
#include "hub/admission_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::hub {
namespace {

std::shared_ptr<WaitingBrowser> Browser(bool joining, std::string ip = "192.0.2.1", int* wakes = nullptr) {
  auto w = std::make_shared<WaitingBrowser>();
  w->joining = joining;
  w->ip = std::move(ip);
  if (wakes) w->wake = [wakes] { ++*wakes; };
  return w;
}

const AdmissionQueue::Fits kAlwaysFits = [](const WaitingBrowser&, int) { return true; };

TEST(AdmissionQueueTest, RequestCapsOverallAndPerAddressGrowWithCapacityForWaiters) {
  struct Case {
    const char* name;
    bool waits;
    int capacity;
    int perIP;  // requests one address may hold
  };
  const Case cases[] = {
      {"plain requests", false, 1000, 32},
      {"waiting requests, small room", true, 10, 32},
      {"waiting requests, large room", true, 100, 108},
  };
  for (const auto& c : cases) {
    AdmissionQueue q;
    int taken = 0;
    while (taken < 1000 && q.Reserve("198.51.100.1", c.waits, c.capacity)) ++taken;
    EXPECT_EQ(taken, c.perIP) << c.name;
    EXPECT_TRUE(q.Reserve("198.51.100.2", c.waits, c.capacity)) << c.name << ": another address still gets in";
    q.Unreserve("198.51.100.1");
    EXPECT_TRUE(q.Reserve("198.51.100.1", c.waits, c.capacity)) << c.name << ": a place given back is free again";
  }
  AdmissionQueue q;
  int total = 0;
  for (int ip = 0; ip < 100 && total < 1000; ++ip)
    while (q.Reserve("10.0.0." + std::to_string(ip), false, 1000)) ++total;
  EXPECT_EQ(total, 128);
}

TEST(AdmissionQueueTest, FourActiveAtATimeInOrderAndTheNextAdmittedWhenOneFinishes) {
  AdmissionQueue q;
  std::vector<std::shared_ptr<WaitingBrowser>> all;
  int wakes[6] = {};
  for (int i = 0; i < 6; ++i) {
    all.push_back(Browser(false, "192.0.2.1", &wakes[i]));
    q.Add(all.back());
  }
  q.Advance(kAlwaysFits);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(all[i]->ready, i < 4) << i;
  EXPECT_EQ(wakes[0], 1);
  EXPECT_EQ(q.Position(*all[4]), 1);
  EXPECT_EQ(q.Position(*all[5]), 2);

  q.Finish(all[1]);
  q.Finish(all[1]);  // a second finish gives nothing back twice
  q.Advance(kAlwaysFits);
  EXPECT_TRUE(all[4]->ready);
  EXPECT_FALSE(all[5]->ready);
  EXPECT_EQ(q.Position(*all[5]), 1);

  // A browser that leaves while waiting frees no active place.
  q.Finish(all[5]);
  q.Advance(kAlwaysFits);
  auto late = Browser(false);
  q.Add(late);
  q.Advance(kAlwaysFits);
  EXPECT_FALSE(late->ready);
}

TEST(AdmissionQueueTest, AJoinerThatDoesNotFitIsPassedOverNotDropped) {
  AdmissionQueue q;
  auto joiner = Browser(true, "203.0.113.9");
  auto lister = Browser(false);
  q.Add(joiner);
  q.Add(lister);
  bool roomFull = true;
  int seenInFlight = -1;
  AdmissionQueue::Fits fits = [&](const WaitingBrowser&, int inFlight) {
    seenInFlight = inFlight;
    return !roomFull;
  };
  q.Advance(fits);
  EXPECT_FALSE(joiner->ready);
  EXPECT_TRUE(lister->ready) << "the map list does not wait for room in a map";
  EXPECT_EQ(q.Position(*joiner), 1);

  roomFull = false;
  q.Advance(fits);
  EXPECT_TRUE(joiner->ready);
  EXPECT_EQ(seenInFlight, 0);
  EXPECT_EQ(q.Joining(), 1);

  auto second = Browser(true, "203.0.113.9");
  q.Add(second);
  q.Advance(fits);
  EXPECT_EQ(seenInFlight, 1) << "the first join of that address is still in flight";
  q.Finish(joiner);
  q.Finish(second);
  EXPECT_EQ(q.Joining(), 0);
}

TEST(AdmissionQueueTest, WakeAllReachesEveryWaiter) {
  AdmissionQueue q;
  int wakes = 0;
  for (int i = 0; i < 6; ++i) q.Add(Browser(true, "192.0.2.1", &wakes));
  q.WakeAll();
  EXPECT_EQ(wakes, 6);
}

}  // namespace
}  // namespace velmora::hub
