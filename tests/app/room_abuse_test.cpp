// Bad and excessive input against the real server: floods past the frame window, frames
// over the size limit, malformed messages, and a browser that stops reading. The server
// stays up, keeps its limits, and the others keep receiving.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "room_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RoomAbuseTest : public ::testing::Test {
 protected:
  RoomAbuseTest() : s({}, layOpenMap) {}
  Joined join(const std::string& name, JoinOptions o = {}) { return joinMap(s, name, kOpenMapID, o); }
  RoomServer s;
};

TEST_F(RoomAbuseTest, FrameWindowOf160PerSecond) {
  Joined watcher = join("見守り");
  Joined steady = join("160通");
  Joined flood = join("161通");
  const std::string quiet = R"({"type":"voice_status","issue":"relay"})";
  auto start = Clock::now();
  for (int i = 0; i < 160; ++i) steady.ws->SendText(quiet);
  // The next message opens a new window only a second after the first.
  std::this_thread::sleep_until(start + 1100ms);
  auto seen = mark(steady, {&watcher, &steady});
  EXPECT_TRUE(ofType(seen[0], "leave").empty());

  for (int i = 0; i < 161; ++i) flood.ws->SendText(quiet);
  auto gone = readThrough(*watcher.ws, isType("leave"));
  EXPECT_EQ(gone.back().data, R"({"type":"leave","id":")" + flood.id + R"("})");
  // It gets no error message: the connection just ends.
  while (auto m = flood.ws->Read(3s)) EXPECT_FALSE(isType("error")(*m)) << m->data;
  EXPECT_TRUE(flood.ws->Closed());
}

std::string paddedMessage(std::size_t size) {
  std::string m = R"({"type":"voice_status","issue":")";
  m += std::string(size - m.size() - 2, 'x');
  return m + "\"}";
}

TEST_F(RoomAbuseTest, MessagesUpToTheSizeLimitAreRead) {
  Joined watcher = join("見守り");
  Joined a = join("大きい人");
  ASSERT_EQ(paddedMessage(16384).size(), 16384u);
  a.ws->SendText(paddedMessage(16384));
  a.ws->SendBinary(std::string(16384, '\xD3'));
  EXPECT_TRUE(ofType(mark(a, {&watcher})[0], "leave").empty());
}

// Frames the connection cannot accept end it, and the room is told at once, also when the
// sender never answers the server's close frame.
TEST_F(RoomAbuseTest, FramesOverTheLimitOrNotTextEndTheConnection) {
  Joined watcher = join("見守り");
  struct Case {
    const char* name;
    std::function<void(WsClient&)> send;
  } cases[] = {
      {"text of 16385 bytes", [](WsClient& ws) { ws.SendText(paddedMessage(16385)); }},
      {"binary of 16385 bytes", [](WsClient& ws) { ws.SendBinary(std::string(16385, '\xD3')); }},
      {"text that is not UTF-8", [](WsClient& ws) { ws.SendText("{\"type\":\"chat\",\"text\":\"\xff\xfe\"}"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Joined a = join("大きい人");
    readThrough(*watcher.ws, isType("join", a.id));
    c.send(*a.ws);
    auto gone = readThrough(*watcher.ws, isType("leave"), 5s);
    EXPECT_EQ(gone.back().data, R"({"type":"leave","id":")" + a.id + R"("})");
    EXPECT_TRUE(ofType(gone, "chat").empty());
  }
}

TEST_F(RoomAbuseTest, MalformedMessagesAreIgnored) {
  Joined watcher = join("見守り", {.batch = false});
  Joined a = join("変な人");
  const std::vector<std::string> texts = {
      "hello",
      "{",
      "[]",
      "null",
      "42",
      "\"move\"",
      R"({})",
      R"({"type":5})",
      R"({"type":null})",
      R"({"type":"unknown"})",
      R"({"type":"move","x":"100","y":"200","muted":true})",
      R"({"type":"move","x":100,"y":"200","muted":true})",
      R"({"type":"move","x":NaN,"y":1,"muted":true})",
      R"({"type":"move","x":Infinity,"y":1,"muted":true})",
      R"({"type":"move","x":1e999,"y":1,"muted":true})",
      R"({"type":"move","x":true,"y":1,"muted":true})",
      R"({"type":"move","x":[1],"y":1,"muted":true})",
      R"({"type":"move","x":100,"y":200,"muted":"no"})",
      R"({"type":"chat","text":{"a":1}})",
      R"({"type":"reaction"})",
      R"({"type":"avatar","avatar":null})",
      R"({"type":"avatar","avatar":12})",
      R"({"type":"sfu","action":"offer","sdp":"v=0"})",
      std::string("\x00\x01\x02", 3),
  };
  for (const auto& t : texts) a.ws->SendText(t);
  for (const auto& b : {std::string("\xff\xff\xff"), std::string(7, '\0'), std::string("{\"type\":\"move\"}")})
    a.ws->SendBinary(b);
  auto seen = mark(a, {&a, &watcher});
  // Nothing was answered and nobody moved.
  EXPECT_EQ(ofType(seen[0], "error").size(), 0u);
  EXPECT_TRUE(ofType(seen[1], "move").empty());
  EXPECT_TRUE(ofType(seen[1], "leave").empty());
  EXPECT_EQ(seen[0].size(), 1u) << seen[0][0].data;

  // The server is up and the same connection still moves.
  a.ws->SendText(R"({"type":"move","x":640,"y":470,"muted":true})");
  auto move = parseObject(readThrough(*watcher.ws, isType("move", a.id)).back().data);
  EXPECT_EQ(num(move.at("x")), 640);
  Joined late = join("後から");
  EXPECT_EQ(late.welcome.at("users").as_array().size(), 3u);
}

// A browser whose socket fills up and which never reads again is cut off once its queue of
// 64 messages is full; a browser reading normally receives every message in the meantime.
TEST_F(RoomAbuseTest, SlowReaderIsDisconnectedOthersKeepReceiving) {
  Joined observer = join("普通の人", {.batch = false});
  Joined slow = join("読まない人", {.batch = false, .socket = {.receiveBuffer = 4096, .maxSegment = 536}});
  std::vector<Joined> senders;
  for (int i = 0; i < 4; ++i) senders.push_back(join("送る人" + std::to_string(i)));
  for (auto& sender : senders) readThrough(*observer.ws, isType("join", sender.id));

  // Moves carry their number in x; the reader thread measures when each one arrives.
  std::mutex mu;
  std::map<std::pair<std::string, int>, Clock::time_point> sentAt;
  std::vector<double> delaysMs;
  std::map<std::string, int> received;
  std::map<std::string, int> lastReceived;
  std::atomic<bool> slowGone = false;
  std::thread reader([&] {
    try {
      auto deadline = Clock::now() + 40s;
      while (Clock::now() < deadline) {
        auto m = observer.ws->Read(10s);
        if (!m) return;
        if (isType("leave", slow.id)(*m)) slowGone = true;
        if (isType("reaction", observer.id)(*m)) return;  // the end marker
        if (!isType("move")(*m)) continue;
        auto o = parseObject(m->data);
        int k = static_cast<int>(std::lround((num(o.at("x")) - 550) * 100));
        std::lock_guard lock(mu);
        auto it = sentAt.find({str(o.at("id")), k});
        if (it != sentAt.end()) delaysMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
        ++received[str(o.at("id"))];
        lastReceived[str(o.at("id"))] = k;
      }
    } catch (const std::exception&) {
    }
  });

  const std::string avatar = largestAvatar();
  ASSERT_GT(avatar.size(), 8000u);
  auto start = Clock::now();
  int rounds = 0;
  std::map<std::string, int> sent;
  while (!slowGone && Clock::now() - start < 30s) {
    ++rounds;
    for (auto& sender : senders) {
      std::lock_guard lock(mu);
      sentAt[{sender.id, rounds}] = Clock::now();
      sender.ws->SendText(R"({"type":"move","x":)" + std::to_string(550 + rounds / 100.0) + R"(,"y":450,"muted":true})");
      ++sent[sender.id];
      if (rounds % 4 == 0) sender.ws->SendText(R"({"type":"avatar","avatar":)" + jsonString(avatar) + "}");
      if (rounds % 3 == 0) sender.ws->SendText(R"({"type":"reaction","reaction":"like"})");
    }
    std::this_thread::sleep_for(100ms);
  }
  auto cutOff = Clock::now() - start;
  // The end marker: the observer's own reaction, after every move it was sent.
  std::this_thread::sleep_for(1100ms);
  observer.ws->SendText(R"({"type":"reaction","reaction":"clap"})");
  reader.join();

  EXPECT_TRUE(slowGone) << "the browser that stopped reading was not disconnected";
  // The observer got every sender's last position, and (throttle permitting) nearly all moves.
  for (auto& sender : senders) {
    EXPECT_EQ(lastReceived[sender.id], rounds) << sender.name;
    EXPECT_GT(received[sender.id], 0);
    std::printf("%s: sent %d moves, observer received %d\n", sender.name.c_str(), sent[sender.id], received[sender.id]);
  }
  std::sort(delaysMs.begin(), delaysMs.end());
  ASSERT_FALSE(delaysMs.empty());
  double p99 = delaysMs[delaysMs.size() * 99 / 100];
  std::printf("slow reader cut off after %lld ms (%d rounds); observer: %zu moves, median %.1f ms, p99 %.1f ms, max %.1f ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(cutOff).count()), rounds,
              delaysMs.size(), delaysMs[delaysMs.size() / 2], p99, delaysMs.back());
  RecordProperty("cut_off_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(cutOff).count()));
  RecordProperty("observer_p99_us", static_cast<int>(p99 * 1000));
}

}  // namespace
}  // namespace velmora::testing
