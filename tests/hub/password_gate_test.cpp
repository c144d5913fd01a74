// The places for password checks: four at once, the rest wait in line and are woken, in
// order, as places come back; a waiter that gives up leaves the line.
#include "hub/password_gate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora::hub {
namespace {

TEST(PasswordGateTest, TheFifthWaitsAndIsWokenWhenAPlaceComesBack) {
  PasswordGate gate;
  std::vector<PasswordGate::Place> held;
  for (int i = 0; i < PasswordGate::kPlaces; ++i) {
    held.push_back(gate.Take(nullptr));
    EXPECT_TRUE(gate.Granted(held.back())) << i;
  }
  int wokenFifth = 0, wokenSixth = 0;
  auto fifth = gate.Take([&] { ++wokenFifth; });
  auto sixth = gate.Take([&] { ++wokenSixth; });
  EXPECT_FALSE(gate.Granted(fifth));
  EXPECT_FALSE(gate.Granted(sixth));

  held[0].reset();
  EXPECT_TRUE(gate.Granted(fifth));
  EXPECT_EQ(wokenFifth, 1);
  EXPECT_FALSE(gate.Granted(sixth));
  EXPECT_EQ(wokenSixth, 0);

  held[0].reset();  // twice: no second place appears
  EXPECT_FALSE(gate.Granted(sixth));
  fifth.reset();
  EXPECT_TRUE(gate.Granted(sixth));
  EXPECT_EQ(wokenSixth, 1);
}

TEST(PasswordGateTest, AWaiterThatGivesUpLeavesTheLineAndTakesNoPlace) {
  PasswordGate gate(1);
  auto first = gate.Take(nullptr);
  int wokenQuitter = 0, wokenNext = 0;
  auto quitter = gate.Take([&] { ++wokenQuitter; });
  auto next = gate.Take([&] { ++wokenNext; });
  quitter.reset();
  first.reset();
  EXPECT_EQ(wokenQuitter, 0);
  EXPECT_TRUE(gate.Granted(next));
  next.reset();
  EXPECT_TRUE(gate.Granted(gate.Take(nullptr)));
}

TEST(PasswordGateTest, PlacesAreNeverOverBookedUnderContention) {
  PasswordGate gate(2);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // The wake may come after the waiter already saw its grant: it holds what it touches.
        auto woken = std::make_shared<std::atomic<bool>>(false);
        auto ticket = gate.Take([woken] { *woken = true; });
        while (!gate.Granted(ticket)) std::this_thread::yield();
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
        ticket.reset();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);
}

}  // namespace
}  // namespace velmora::hub
