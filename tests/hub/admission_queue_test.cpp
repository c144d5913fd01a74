// The gates in front of the room on their own: request caps, the four active places, joiners
// passed over while they do not fit, and places given back exactly once.
#include "hub/admission_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::hub {
namespace {

// The wake callback keeps the raw counter pointer, so the counter must outlive every call to it.
// Waiters built with the default address count as one address, which matters for the per-address
// limits.
std::shared_ptr<WaitingBrowser> Browser(bool joining, std::string ip = "192.0.2.1", int* wakes = nullptr) {
  auto w = std::make_shared<WaitingBrowser>();
  w->joining = joining;
  w->ip = std::move(ip);
  if (wakes) w->wake = [wakes] { ++*wakes; };
  return w;
}

// Leaves the decision to the active places and the order of the line, since no joiner is ever held
// back.
const AdmissionQueue::Fits kAlwaysFits = [](const WaitingBrowser&, int) { return true; };

TEST(AdmissionQueueTest, RequestCapsOverallAndPerAddressGrowWithCapacityForWaiters) {
  struct Case {
    const char* name;
    bool waits;
    int capacity;
    int perIP;  // requests one address may hold
  };
  // The waiting rows match the larger of 32 and capacity plus 8: 10 + 8 stays under 32, while 100
  // + 8 gives 108. Plain requests stay at 32 even with a capacity of 1000.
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
  // Four addresses with 32 requests each use up the total of 128; the later ones get nothing,
  // though they hold none themselves.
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
  // Still the place it got when added, although four of those ahead have been admitted.
  EXPECT_EQ(q.Position(*all[5]), 6) << "positions are counted at a refresh, not at every change";
  q.RefreshPositions();
  EXPECT_EQ(q.Position(*all[4]), 1);
  EXPECT_EQ(q.Position(*all[5]), 2);

  q.Finish(all[1]);
  q.Finish(all[1]);  // a second finish gives nothing back twice
  // One place came back, so only all[4] may enter; if the second Finish counted too, all[5] would
  // be ready as well.
  q.Advance(kAlwaysFits);
  EXPECT_TRUE(all[4]->ready);
  EXPECT_FALSE(all[5]->ready);
  q.RefreshPositions();
  EXPECT_EQ(q.Position(*all[5]), 1);

  // A browser that leaves while waiting frees no active place.
  q.Finish(all[5]);
  q.Advance(kAlwaysFits);
  // Places are still held by 0, 2, 3 and 4, so a newcomer gets in only if the departure of all[5]
  // wrongly freed one.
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
  // Starts at -1 so that a predicate that was never called can be told from one that was given 0.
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
  // The lister was admitted too but is not counted here; the joiner counts until Finish.
  EXPECT_EQ(q.Joining(), 1);

  auto second = Browser(true, "203.0.113.9");
  q.Add(second);
  q.Advance(fits);
  EXPECT_EQ(seenInFlight, 1) << "the first join of that address is still in flight";
  q.Finish(joiner);
  q.Finish(second);
  EXPECT_EQ(q.Joining(), 0);
}

TEST(AdmissionQueueTest, ANewcomerFromAnotherAddressGoesAheadOfOneAddresssLine) {
  AdmissionQueue q;
  std::vector<std::shared_ptr<WaitingBrowser>> crowd;
  for (int i = 0; i < 40; ++i) {
    crowd.push_back(Browser(false, "198.51.100.7"));
    q.Add(crowd.back());
    q.Advance(kAlwaysFits);
  }
  auto newcomer = Browser(false, "203.0.113.5");
  q.Add(newcomer);
  // Add alone gives this position, with no RefreshPositions in between.
  EXPECT_EQ(q.Position(*newcomer), 1) << "the crowd's four hold the places; the newcomer is next";
  // The crowd's places come back one by one: the newcomer takes the first, and the crowd's
  // own order is kept behind it.
  q.Finish(crowd[0]);
  q.Advance(kAlwaysFits);
  EXPECT_TRUE(newcomer->ready);
  EXPECT_FALSE(crowd[4]->ready);
  // The crowd now holds only 2 and 3 and the newcomer one place, so the free fourth goes to
  // crowd[4].
  q.Finish(crowd[1]);
  q.Advance(kAlwaysFits);
  EXPECT_TRUE(crowd[4]->ready);
  EXPECT_FALSE(crowd[5]->ready);
  q.RefreshPositions();
  // The first five have left the line, so crowd[5] is at 1 and crowd[39] at 35.
  for (int i = 5; i < 40; ++i) EXPECT_EQ(q.Position(*crowd[i]), i - 4) << i;
}

TEST(AdmissionQueueTest, OneAddressHoldsAtMostThreePlacesWhileAnotherWaits) {
  struct Case {
    const char* name;
    bool otherWaits;
    int crowdAdmitted;
  };
  const Case cases[] = {{"alone, all four places", false, 4}, {"another address waits", true, 3}};
  for (const auto& c : cases) {
    AdmissionQueue q;
    // The other address's browser is a joiner that does not fit yet: it waits all along.
    auto other = Browser(true, "203.0.113.5");
    if (c.otherWaits) q.Add(other);
    // Refusing joiners keeps the other address in line for the whole Advance, so its mere waiting
    // is what limits the crowd.
    const AdmissionQueue::Fits listsOnly = [](const WaitingBrowser& w, int) { return !w.joining; };
    std::vector<std::shared_ptr<WaitingBrowser>> crowd;
    for (int i = 0; i < 6; ++i) {
      crowd.push_back(Browser(false, "198.51.100.7"));
      q.Add(crowd.back());
    }
    q.Advance(listsOnly);
    int admitted = 0;
    for (auto& w : crowd) admitted += w->ready ? 1 : 0;
    // With the other address waiting, the fourth place stays empty rather than going to a fourth
    // browser of the crowd.
    EXPECT_EQ(admitted, c.crowdAdmitted) << c.name;
  }
}

TEST(AdmissionQueueTest, PastTheTotalAnAddressWithFewRequestsStillQueues) {
  AdmissionQueue q;
  // Capacity 256: 264 waiting requests per address, 520 in total.
  int taken = 0;
  for (const char* ip : {"198.51.100.1", "198.51.100.2"})
    for (int i = 0; i < 260; ++i) taken += q.Reserve(ip, true, 256) ? 1 : 0;
  // Each address made 260 requests, below its own 264, so none of these was refused.
  EXPECT_EQ(taken, 520);
  EXPECT_FALSE(q.Reserve("198.51.100.3", false, 256)) << "plain requests keep the total";
  for (int i = 0; i < AdmissionQueue::kFewPerAddress; ++i)
    EXPECT_TRUE(q.Reserve("198.51.100.3", true, 256)) << "a few for the queue from a new address: " << i;
  EXPECT_FALSE(q.Reserve("198.51.100.3", true, 256));
  // This address holds 260, four short of its own cap, so it is the total that refuses it.
  EXPECT_FALSE(q.Reserve("198.51.100.1", true, 256)) << "the busy addresses get no more";
}

TEST(AdmissionQueueTest, WakeAllReachesEveryWaiter) {
  AdmissionQueue q;
  int wakes = 0;
  for (int i = 0; i < 6; ++i) q.Add(Browser(true, "192.0.2.1", &wakes));
  // Advance is never called, so no waiter has been admitted and all six wakes on the shared
  // counter must come from this call.
  q.WakeAll();
  EXPECT_EQ(wakes, 6);
}

}  // namespace
}  // namespace velmora::hub
