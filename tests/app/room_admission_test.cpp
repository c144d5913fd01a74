// The gates in front of the room, seen from browsers: the admission queue with its
// "waiting" and "ready" messages, the full room, and the cap on requests in progress.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "room_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReady = R"({"type":"ready","position":0,"full":false})";

std::string waitingJSON(int position, bool full) {
  return R"({"type":"waiting","position":)" + std::to_string(position) + R"(,"full":)" + (full ? "true" : "false") + "}";
}

std::string passwordJoin(const std::string& name) {
  return joinMessage({{"name", jsonString(name)}, {"password", jsonString(kPassword)}});
}

TEST(RoomAdmissionTest, FourBrowsersAtATime) {
  RoomServer s({.server = "  max_participants: 2\n"});
  // One after the other, so that the queue order is the order of opening.
  std::vector<std::unique_ptr<WsClient>> admitted;
  for (int i = 0; i < 4; ++i) {
    admitted.push_back(std::make_unique<WsClient>(s.port, "/ws?list=1&wait=1", s.origin()));
    auto m = admitted.back()->Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, kReady);
  }
  // A browser that goes away while waiting loses its place to the one behind it.
  {
    WsClient gone(s.port, "/ws?list=1&wait=1", s.origin());
    auto m = gone.Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, waitingJSON(1, false));
  }
  WsClient fifth(s.port, "/ws?list=1&wait=1", s.origin());
  auto first = fifth.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, waitingJSON(2, false));
  // The four admitted browsers send nothing: their places come back within about a second
  // (not after the join timeout), and the fifth moves in.
  auto rounds = readThrough(fifth, [](const WsMessage& m) { return m.data == kReady; }, 5s);
  ASSERT_FALSE(rounds.empty());
  EXPECT_EQ(rounds.back().data, kReady);
  for (std::size_t i = 0; i + 1 < rounds.size(); ++i)
    EXPECT_TRUE(rounds[i].data == waitingJSON(2, false) || rounds[i].data == waitingJSON(1, false)) << rounds[i].data;
  EXPECT_LE(rounds.size(), 3u);

  // A browser whose place went back still gets its map list when its join comes: it
  // queues again without a word.
  admitted[0]->SendText(passwordJoin("あおい"));
  auto maps = admitted[0]->Read();
  ASSERT_TRUE(maps);
  EXPECT_NE(maps->data.find(R"("type":"maps")"), std::string::npos);
  fifth.SendText(passwordJoin("ひかる"));
  auto fifthMaps = fifth.Read();
  ASSERT_TRUE(fifthMaps);
  EXPECT_NE(fifthMaps->data.find(R"("type":"maps")"), std::string::npos);
}

// Upgrades that then never send anything, from one address.
std::vector<std::unique_ptr<WsClient>> silentUpgrades(const RoomServer& s, int n, const std::string& from) {
  std::vector<std::unique_ptr<WsClient>> out;
  for (int i = 0; i < n; ++i)
    out.push_back(std::make_unique<WsClient>(s.port, "/ws?list=1&wait=1", s.origin(), HeaderList{},
                                             WsSocketOptions{.localAddress = from}));
  return out;
}

TEST(RoomAdmissionTest, SilentUpgradesFromOneAddressHoldNeitherThePlacesNorTheQueue) {
  const struct {
    const char* name;
    int silent;
    std::vector<std::string> from;
  } cases[] = {
      {"four, all the places", 4, {"127.0.0.2"}},
      {"32", 32, {"127.0.0.2"}},
      {"264, the most one address may open", 264, {"127.0.0.2"}},
      {"260 from each of two addresses, the whole total", 260, {"127.0.0.2", "127.0.0.3"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RoomServer s;
    std::vector<std::unique_ptr<WsClient>> held;
    for (const auto& from : tc.from)
      for (auto& c : silentUpgrades(s, tc.silent, from)) held.push_back(std::move(c));
    // A browser from another address goes ahead of the silent ones' line: it is never told
    // of more than one browser before it, and is admitted.
    auto opened = std::chrono::steady_clock::now();
    WsClient newcomer(s.port, "/ws?list=1&wait=1", s.origin(), HeaderList{},
                      WsSocketOptions{.localAddress = "127.0.0.9"});
    auto rounds = readThrough(newcomer, [](const WsMessage& m) { return m.data == kReady; }, 5s);
    auto readyAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
    ASSERT_FALSE(rounds.empty()) << newcomer.ReadFailure();
    EXPECT_EQ(rounds.back().data, kReady);
    for (std::size_t i = 0; i + 1 < rounds.size(); ++i)
      EXPECT_TRUE(rounds[i].data == waitingJSON(1, false) || rounds[i].data == waitingJSON(2, false)) << rounds[i].data;
    RecordProperty(std::string("ready_after_ms_") + std::to_string(tc.silent) + "x" + std::to_string(tc.from.size()),
                   static_cast<int>(readyAfter.count()));
    newcomer.SendText(passwordJoin("つばさ"));
    auto maps = newcomer.Read();
    ASSERT_TRUE(maps) << newcomer.ReadFailure();
    EXPECT_NE(maps->data.find(R"("type":"maps")"), std::string::npos);
  }
}

TEST(RoomAdmissionTest, JoinerWaitsWhileTheRoomIsFull) {
  RoomServer s({.server = "  max_participants: 2\n"});
  // Each address may join only `capacity` times a minute, so the two in the room come from
  // addresses of their own.
  Joined a = joinMap(s, "あおい", "01-round", {.socket = {.localAddress = "127.0.0.2"}});
  Joined b = joinMap(s, "ひかる", "01-round", {.socket = {.localAddress = "127.0.0.3"}});

  ListAnswer c = listMaps(s, "つばさ");
  WsClient joiner(s.port, "/ws?map=01-round&wait=1&batch=1", s.origin(), cookieHeader(c.cookie));
  auto waiting = joiner.Read();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->data, waitingJSON(1, true));

  // A map-list browser behind the joiner is admitted past it.
  WsClient lister(s.port, "/ws?list=1&wait=1", s.origin());
  auto listerReady = lister.Read();
  ASSERT_TRUE(listerReady);
  EXPECT_EQ(listerReady->data, kReady);
  lister.Close();

  // A place frees up: the joiner is admitted at its next round, within about a second.
  a.ws->Close();
  readThrough(*b.ws, isType("leave", a.id));
  auto freed = std::chrono::steady_clock::now();
  auto rounds = readThrough(joiner, [](const WsMessage& m) { return m.data == kReady; }, 5s);
  auto admittedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - freed);
  for (std::size_t i = 0; i + 1 < rounds.size(); ++i) EXPECT_EQ(rounds[i].data, waitingJSON(1, true));
  EXPECT_LE(rounds.size(), 3u) << "admitted only after " << admittedAfter.count() << " ms";
  RecordProperty("admitted_after_ms", static_cast<int>(admittedAfter.count()));

  joiner.SendText(joinMessage({{"grant", jsonString(c.grant)}}));
  auto welcome = joiner.Read();
  ASSERT_TRUE(welcome);
  EXPECT_NE(welcome->data.find(R"("type":"welcome")"), std::string::npos);
}

TEST(RoomAdmissionTest, JoinWithoutWaitingIntoAFullRoomIsRefused) {
  RoomServer s({.server = "  max_participants: 1\n"});
  Joined a = joinMap(s, "あおい", "01-round");
  ListAnswer b = listMaps(s, "ひかる");
  auto ws = openJoin(s, "01-round", b.cookie, b.grant);
  auto m = ws->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data,
            R"({"type":"error","code":"rate_limited","message":"現在入室できません。しばらく待ってから再試行してください"})");
  EXPECT_FALSE(ws->Read());
  EXPECT_EQ(ws->CloseCode(), 1008);
}

// Connections that upgrade and then never send anything hold their request place.
std::vector<std::unique_ptr<WsClient>> idleConnections(const RoomServer& s, int n, const std::string& target,
                                                       const std::string& from) {
  std::vector<std::unique_ptr<WsClient>> out;
  for (int i = 0; i < n; ++i)
    out.push_back(std::make_unique<WsClient>(s.port, target, s.origin(), HeaderList{}, WsSocketOptions{.localAddress = from}));
  return out;
}

int upgradeFrom(const RoomServer& s, const std::string& target, const std::string& from, std::string* body = nullptr) {
  return UpgradeStatus(s.port, target, s.origin(), body, {.localAddress = from});
}

TEST(RoomAdmissionTest, RequestsInProgressPerAddress) {
  // With capacity 40 a waiting request may be one of 48 per address, others one of 32.
  RoomServer s({.server = "  max_participants: 40\n"});
  auto plain = idleConnections(s, 32, "/ws?map=01-round", "127.0.0.1");
  std::string body;
  EXPECT_EQ(upgradeFrom(s, "/ws?map=01-round", "127.0.0.1", &body), 429);
  EXPECT_EQ(body, "too many pending connections\n");
  // Another address has places of its own.
  EXPECT_EQ(upgradeFrom(s, "/ws?map=01-round", "127.0.0.2"), 0);

  auto queued = idleConnections(s, 16, "/ws?list=1&wait=1", "127.0.0.1");
  EXPECT_EQ(upgradeFrom(s, "/ws?list=1&wait=1", "127.0.0.1", &body), 429);
  EXPECT_EQ(upgradeFrom(s, "/ws?map=01-round", "127.0.0.1"), 429);

  // A connection that goes away gives its place back (47 of 48 are then in use).
  plain.pop_back();
  int status = 429;
  for (int i = 0; i < 200 && status == 429; ++i) {
    status = upgradeFrom(s, "/ws?list=1&wait=1", "127.0.0.1");
    if (status == 429) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 0);
}

// Raw upgrade requests sent all at once; returns the status of each answer (0: none).
std::vector<int> upgradeStorm(int port, int n, const std::string& origin) {
  std::vector<int> fds;
  const std::string request = "GET /ws?map=01-round HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " + origin + "\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      ADD_FAILURE() << "connection " << i << " failed";
    fds.push_back(fd);
  }
  std::vector<int> statuses;
  for (int fd : fds) {
    std::string head;
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    while (head.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) break;
      head.append(buf, static_cast<std::size_t>(got));
    }
    statuses.push_back(head.starts_with("HTTP/1.1 ") ? std::atoi(head.c_str() + 9) : 0);
  }
  for (int fd : fds) ::close(fd);
  return statuses;
}

TEST(RoomAdmissionTest, FiveHundredAttemptsAtOnceFromOneAddress) {
  RoomServer s;
  auto statuses = upgradeStorm(s.port, 500, s.origin());
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 101), 32);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 468);
  // The server is up and lets people in once the attempts are gone.
  int status = 429;
  for (int i = 0; i < 200 && status == 429; ++i) {
    status = UpgradeStatus(s.port, "/ws?list=1", s.origin());
    if (status == 429) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 0);
  Joined j = joinMap(s, "あおい", "01-round");
  EXPECT_FALSE(j.id.empty());
}

TEST(RoomAdmissionTest, RequestsInProgressInTotal) {
  RoomServer s;
  std::vector<std::unique_ptr<WsClient>> held;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    auto some = idleConnections(s, 32, "/ws?map=01-round", from);
    for (auto& c : some) held.push_back(std::move(c));
  }
  std::string body;
  EXPECT_EQ(upgradeFrom(s, "/ws?map=01-round", "127.0.0.6", &body), 429);
  EXPECT_EQ(body, "too many pending connections\n");
  // Waiting requests have a larger total (2 x 256 + 8).
  EXPECT_EQ(upgradeFrom(s, "/ws?list=1&wait=1", "127.0.0.6"), 0);
  held.clear();
  // Everybody that held a place is gone; the server serves as before.
  int status = 429;
  for (int i = 0; i < 200 && status == 429; ++i) {
    status = upgradeFrom(s, "/ws?map=01-round", "127.0.0.6");
    if (status == 429) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 0);
  Joined j = joinMap(s, "あおい", "01-round");
  EXPECT_FALSE(j.id.empty());
}

}  // namespace
}  // namespace velmora::testing
