// The reader's rules for a joined client's messages: the rate windows run on the monotonic
// clock, so a wall clock that steps back cannot hold a window open and cut a walker off.
#include "room_ws/dispatch.h"

#include "hub/hub_test_peer.h"

namespace velmora::hub {
namespace {

using namespace std::chrono_literals;
using room_ws::Dispatcher;

struct DispatchTest : ::testing::Test {
  HubFixture f;
  void SetUp() override {
    config::MapSpec map = PlainMap(2000, 2000);
    f.hub->UpdateRoom("m", &map);
  }
  // std::to_string writes a double with six decimals, so 100 goes out as 100.000000, still a valid
  // JSON number.
  std::string Move(double x, double y) { return R"({"type":"move","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + "}"; }
};

TEST_F(DispatchTest, AWalkerIsNeverCutOffWhileTheWallClockStepsBack) {
  auto walker = f.Join({.id = "u-w", .at = config::Point{100, 100}, .batch = false});
  Dispatcher d(*f.hub, walker);
  // Ten moves a second for a minute; after five seconds the wall clock jumps back an hour.
  for (int i = 0; i < 600; ++i) {
    // By now 50 moves of 100 ms have passed. Only the wall clock steps back; the monotonic clock
    // handed to Handle keeps advancing.
    if (i == 50) *f.clock -= 1h;
    *f.clock += 100ms;
    *f.monotonic += 100ms;
    ASSERT_TRUE(d.Handle(Move(100 + i % 50, 100), false, *f.monotonic)) << "cut off after move " << i;
  }
  auto users = f.hub->AdminListUsers();
  ASSERT_EQ(users.size(), 1u);
  // The last move has i = 599, and 599 % 50 = 49, so x must be 149. This shows that the moves were
  // applied, not merely tolerated.
  EXPECT_EQ(users[0].x, 100 + 599 % 50);
}

TEST_F(DispatchTest, AFloodWithinOneSecondEndsTheConnectionAndTheWindowReopensAfterIt) {
  auto c = f.Join({.id = "u-f"});
  Dispatcher d(*f.hub, c);
  // The monotonic clock stands still here, so all 160 moves fall into one window and the 161st is
  // the first to be refused.
  for (int i = 0; i < 160; ++i) ASSERT_TRUE(d.Handle(Move(10, 10), false, *f.monotonic)) << i;
  EXPECT_FALSE(d.Handle(Move(10, 10), false, *f.monotonic));

  // A new dispatcher for the same client starts with an empty window; the counts belong to the
  // dispatcher, not to the client.
  Dispatcher fresh(*f.hub, c);
  for (int i = 0; i < 160; ++i) ASSERT_TRUE(fresh.Handle(Move(10, 10), false, *f.monotonic));
  *f.monotonic += 1s;
  EXPECT_TRUE(fresh.Handle(Move(10, 10), false, *f.monotonic));
}

TEST_F(DispatchTest, ChatHasItsOwnWindowOfEightLinesInFiveSeconds) {
  auto speaker = f.Join({.id = "u-s", .at = config::Point{100, 100}});
  auto listener = f.Join({.id = "u-l", .at = config::Point{110, 100}});
  f.Drain({speaker, listener});
  Dispatcher d(*f.hub, speaker);
  // All ten calls return true: lines over the chat limit are dropped without ending the
  // connection, unlike a flood of moves. The listener gets eight, and lines nine and ten are lost.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(d.Handle(R"({"type":"chat","text":"hello"})", false, *f.monotonic));
  EXPECT_EQ(OfType(HubTestPeer::Out(listener).Take(), "chat").size(), 8u);
  *f.monotonic += 5s;
  ASSERT_TRUE(d.Handle(R"({"type":"chat","text":"again"})", false, *f.monotonic));
  // One, not nine: the Take above already removed the first eight lines.
  EXPECT_EQ(OfType(HubTestPeer::Out(listener).Take(), "chat").size(), 1u);
}

TEST_F(DispatchTest, WhatEndsTheConnectionAndWhatIsIgnored) {
  struct Case {
    const char* name;
    std::string data;
    bool binary;
    bool keepsConnection;
  };
  // Only the second join ends the connection. The binary case passes its length of 10 explicitly,
  // because its data holds zero bytes at which a plain C string would stop.
  const Case cases[] = {
      {"a second join", R"({"type":"join","password":"x"})", false, false},
      {"not JSON", "{not json", false, true},
      {"no type", R"({"x":1})", false, true},
      {"a type that is not a string", R"({"type":5})", false, true},
      {"an unknown type", R"({"type":"teleport"})", false, true},
      {"voice signalling", R"({"type":"sfu","sdp":"v=0"})", false, true},
      {"binary from a client without batch", std::string("\xD3\x00\x00\x00\x00\x10\x00\x00\x00\x10", 10), true, true},
  };
  for (const auto& c : cases) {
    // Each case gets its own client, so one that ends its connection cannot affect the next. The
    // last case depends on batch being false.
    auto client = f.Join({.id = std::string("u-") + c.name, .batch = false});
    Dispatcher d(*f.hub, client);
    EXPECT_EQ(d.Handle(c.data, c.binary, *f.monotonic), c.keepsConnection) << c.name;
  }
}

}  // namespace
}  // namespace velmora::hub
