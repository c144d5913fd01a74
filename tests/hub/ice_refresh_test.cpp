// The TURN credential lifecycle: fresh ICE server lists pushed to joined clients, the user
// names each client was given (kept until they expire), and their revocation with retries
// when the client leaves, when its join is refused, or when a refresh finds it gone. The
// first tests drive the hub directly; the last run the real join handshake and connection
// on 127.0.0.1 with a WebSocket client.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

#include "http/server.h"
#include "hub/asio_task_runner.h"
#include "hub_test_peer.h"
#include "support/log_capture.h"
#include "support/ws_client.h"
#include "turn/none_provider.h"

namespace velmora::hub {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

constexpr std::string_view kRevocationWarning = "[WARN] TURN credential revocation failed after retries";

// A revoking provider (as the built-in TURN server is): each list is the public STUN entry
// and two TURN entries that share one user name, new at every call unless `sameName` asks
// for the previous one again. Revocations fail `failures` times before they succeed. Every
// call fails the test when made with the hub lock held.
class FakeProvider : public turn::Provider {
 public:
  Status Close() override { return {}; }

  std::vector<turn::ICEServer> ICEServers(std::stop_token stop, std::string_view userID) override {
    watch.ExpectFree("ICEServers");
    std::function<void(std::stop_token, int)> hook;
    int call = 0;
    {
      std::lock_guard lock(mu_);
      call = ++calls_;
      hook = duringFetch;
    }
    if (hook) hook(stop, call);
    std::lock_guard lock(mu_);
    if (empty) return {};
    if (!sameName || issued_.empty()) issued_.push_back(std::to_string(1700000000 + calls_) + ":" + std::string(userID));
    const std::string& name = issued_.back();
    turn::ICEServer udp{{"turn:192.0.2.7:3478?transport=udp"}, true, name, "pw"};
    turn::ICEServer tls{{"turns:192.0.2.7:5349?transport=tcp"}, true, name, "pw"};
    return {turn::PublicSTUNEntry(), udp, tls};
  }
  Result<std::vector<turn::ICEServer>> Probe(std::stop_token) override { return std::vector<turn::ICEServer>{}; }
  bool CanRevoke() const override { return true; }
  Status Revoke(std::stop_token stop, std::string_view username) override {
    watch.ExpectFree("Revoke");
    std::function<void(std::stop_token)> hook;
    std::chrono::milliseconds delay{};
    {
      std::lock_guard lock(mu_);
      ++attempts_;
      hook = duringRevoke;
      delay = revokeDelay;
    }
    if (hook) hook(stop);
    // Recorded only once the slow part is over: whoever sees it knows the call has ended.
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu_);
    if (failures > 0) {
      --failures;
      return Fail("revocation endpoint unreachable");
    }
    revoked_.push_back(std::string(username));
    return {};
  }
  std::string_view Name() const override { return "builtin"; }

  // Settings (under the lock once the hub's threads may call in).
  template <class F>
  void Set(F change) {
    std::lock_guard lock(mu_);
    change(*this);
  }
  bool empty = false;
  bool sameName = false;
  int failures = 0;
  std::chrono::milliseconds revokeDelay{0};
  std::function<void(std::stop_token, int call)> duringFetch;
  std::function<void(std::stop_token)> duringRevoke;

  std::vector<std::string> Issued() {
    std::lock_guard lock(mu_);
    return issued_;
  }
  std::vector<std::string> Revoked() {
    std::lock_guard lock(mu_);
    return revoked_;
  }
  int Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ResetCounts() {
    std::lock_guard lock(mu_);
    attempts_ = 0;
    revoked_.clear();
  }

  LockWatch watch;

 private:
  std::mutex mu_;
  int calls_ = 0;
  int attempts_ = 0;
  std::vector<std::string> issued_;
  std::vector<std::string> revoked_;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The TURN user name of a list as the browser receives it.
std::string turnUserOf(const boost::json::array& servers) {
  for (const auto& s : servers)
    if (const auto* u = s.as_object().if_contains("username")) return std::string(u->as_string());
  return "";
}

// --- The hub on its own: manual timers, a settable clock, pauses recorded, not slept.

struct IceRefreshTest : ::testing::Test {
  FakeProvider provider;
  config::Config cfg = config::Default();
  std::shared_ptr<ManualTasks> tasks = std::make_shared<ManualTasks>();
  std::shared_ptr<SysTime> clock = std::make_shared<SysTime>(SysTime{} + 1'700'000'000s);
  std::vector<std::chrono::nanoseconds> pauses;
  std::unique_ptr<Hub> hub;
  std::unique_ptr<HubTestPeer> peer;

  void SetUp() override {
    cfg.Turn.Provider = "builtin";
    cfg.Turn.TTL = 600;
    Build(&provider);
  }
  void TearDown() override { hub->Close(); }
  void Build(turn::Provider* p) {
    if (hub) hub->Close();
    HubOptions o;
    o.tasks = tasks;
    o.now = [c = clock] { return *c; };
    o.sleep = [this](std::chrono::nanoseconds d) { pauses.push_back(d); };
    hub = std::make_unique<Hub>(&cfg, p, std::move(o));
    peer = std::make_unique<HubTestPeer>(*hub);
    provider.watch.held = [p = peer.get()] { return p->LockHeldHere(); };
    config::MapSpec map = PlainMap(1000, 1000);
    hub->UpdateRoom("m", &map);
  }
  // A join as the handshake makes it: the list fetched for the new user id goes along.
  ClientPtr Join(const std::string& id, turn::Provider& from) {
    JoinRequest r;
    r.userID = id;
    r.mapID = "m";
    r.mode = "shared";
    r.name = id;
    r.ip = "192.0.2.1";
    r.send = std::make_shared<FakeOutbox>();
    r.iceServers = from.ICEServers({}, id);
    auto admitted = hub->Admit(std::move(r));
    if (!admitted) throw std::runtime_error("join refused: " + admitted.error().code);
    HubTestPeer::Out(*admitted).Take();
    return *admitted;
  }
  ClientPtr Join(const std::string& id) { return Join(id, provider); }
  std::map<std::string, SysTime> Grants(const ClientPtr& c) {
    std::map<std::string, SysTime> out;
    peer->Edit([&] { out.insert(c->turnGrants.begin(), c->turnGrants.end()); });
    return out;
  }
  std::vector<turn::ICEServer> Ice(const ClientPtr& c) {
    std::vector<turn::ICEServer> out;
    peer->Edit([&] { out = c->ice; });
    return out;
  }
};

TEST_F(IceRefreshTest, EachRefreshSendsAFreshListKeepsItAndRemembersItsUserName) {
  const SysTime joinedAt = *clock;
  auto c = Join("u-a");
  const std::string joinUser = provider.Issued().back();
  EXPECT_EQ(Grants(c), (std::map<std::string, SysTime>{{joinUser, joinedAt + 660s}}));
  ASSERT_EQ(Ice(c).size(), 3u);

  // Two ticks of the refresh interval (3/4 of the TTL): at the second the join's name
  // has expired and is dropped.
  std::vector<std::string> fresh;
  for (int round = 1; round <= 2; ++round) {
    *clock += 450s;
    hub->pushFreshICEServers(c, {});
    auto sent = OfType(HubTestPeer::Out(c).Take(), "ice_servers");
    ASSERT_EQ(sent.size(), 1u) << "round " << round;
    auto message = boost::json::parse(sent[0]).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : message) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "iceServers"}));
    const auto& servers = message.at("iceServers").as_array();
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].as_object().at("urls"), "stun:stun.cloudflare.com:3478");

    fresh.push_back(turnUserOf(servers));
    EXPECT_EQ(fresh.back(), provider.Issued().back());
    ASSERT_EQ(Ice(c).size(), 3u);
    EXPECT_EQ(Ice(c)[1].Username, fresh.back());
    if (round == 1) {
      EXPECT_EQ(Grants(c), (std::map<std::string, SysTime>{{joinUser, joinedAt + 660s},
                                                            {fresh[0], joinedAt + 450s + 660s}}));
    }
  }
  EXPECT_NE(fresh[0], joinUser);
  EXPECT_NE(fresh[1], fresh[0]);
  EXPECT_EQ(Grants(c), (std::map<std::string, SysTime>{{fresh[0], joinedAt + 450s + 660s},
                                                        {fresh[1], joinedAt + 900s + 660s}}));
  EXPECT_TRUE(provider.Revoked().empty());
}

TEST_F(IceRefreshTest, ADeliveryDropsTheUserNamesThatHaveExpired) {
  // Expiry = issue time + TTL 600 s + 60 s; a name is dropped once its expiry is not
  // after now.
  const struct {
    std::chrono::seconds later;
    bool kept;
  } cases[] = {{659s, true}, {660s, false}, {2000s, false}};
  int n = 0;
  for (const auto& tc : cases) {
    auto c = Join("u-" + std::to_string(++n));
    const std::string joinUser = provider.Issued().back();
    *clock += tc.later;
    hub->pushFreshICEServers(c, {});
    auto grants = Grants(c);
    EXPECT_EQ(grants.contains(joinUser), tc.kept) << tc.later.count();
    EXPECT_TRUE(grants.contains(provider.Issued().back()));
    EXPECT_EQ(grants.size(), tc.kept ? 2u : 1u);
  }
}

TEST_F(IceRefreshTest, TheExpiryUsesTheConfiguredTTLNotTheProvidersCap) {
  cfg.Turn.Provider = "external";  // its credentials live 120 s at most, whatever turn.ttl says
  cfg.Turn.TTL = 86400;
  Build(&provider);
  const SysTime joinedAt = *clock;
  auto c = Join("u-a");
  EXPECT_EQ(Grants(c).at(provider.Issued().back()), joinedAt + 86460s);
}

TEST_F(IceRefreshTest, ARefreshForAClientThatLeftMeanwhileRevokesWhatItFetched) {
  const struct {
    const char* name;
    std::function<void(Hub&, const ClientPtr&)> leave;
  } cases[] = {
      {"connection ended", [](Hub& h, const ClientPtr& c) { h.removeClient(c); }},
      {"kicked", [](Hub& h, const ClientPtr& c) { h.KickUser(c->user.id); }},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Join("u-" + std::to_string(++n));
    const auto grantsBefore = Grants(c);
    const auto iceBefore = Ice(c);
    provider.ResetCounts();
    provider.Set([&](FakeProvider& p) {
      p.duringFetch = [&](std::stop_token, int) { tc.leave(*hub, c); };
    });
    hub->pushFreshICEServers(c, {});
    provider.Set([](FakeProvider& p) { p.duringFetch = nullptr; });

    // The one user name of the fetched list, once although two entries carry it.
    EXPECT_EQ(provider.Revoked(), (std::vector<std::string>{provider.Issued().back()}));
    EXPECT_TRUE(OfType(HubTestPeer::Out(c).Take(), "ice_servers").empty());
    EXPECT_EQ(Grants(c), grantsBefore);
    EXPECT_EQ(Ice(c), iceBefore);
  }
}

TEST_F(IceRefreshTest, NothingIsFetchedForAClientNoLongerInTheRoomOrAfterClose) {
  auto gone = Join("u-gone");
  auto stays = Join("u-stays");
  const auto issued = provider.Issued().size();
  hub->removeClient(gone);
  hub->pushFreshICEServers(gone, {});
  EXPECT_EQ(provider.Issued().size(), issued);

  hub->Close();
  hub->pushFreshICEServers(stays, {});
  EXPECT_EQ(provider.Issued().size(), issued);
  EXPECT_TRUE(provider.Revoked().empty());
}

TEST_F(IceRefreshTest, AnEmptyListIsNotSent) {
  auto c = Join("u-a");
  const auto grantsBefore = Grants(c);
  const auto iceBefore = Ice(c);
  provider.Set([](FakeProvider& p) { p.empty = true; });
  *clock += 450s;
  hub->pushFreshICEServers(c, {});
  EXPECT_TRUE(HubTestPeer::Out(c).Take().empty());
  EXPECT_EQ(Grants(c), grantsBefore);
  EXPECT_EQ(Ice(c), iceBefore);
}

TEST_F(IceRefreshTest, LeavingRevokesEachDistinctUserNameOnce) {
  auto c = Join("u-a");
  auto other = Join("u-b");
  *clock += 30s;
  hub->pushFreshICEServers(c, {});
  // The same second twice gives the same name (as REST credentials do): one grant.
  provider.Set([](FakeProvider& p) { p.sameName = true; });
  hub->pushFreshICEServers(c, {});
  provider.Set([](FakeProvider& p) { p.sameName = false; });
  *clock += 30s;
  hub->pushFreshICEServers(c, {});
  std::vector<std::string> issued = provider.Issued();
  issued.erase(std::remove(issued.begin(), issued.end(), issued[1]), issued.end());  // u-b's
  ASSERT_EQ(issued.size(), 3u);

  hub->removeClient(c);
  hub->revokeClientTURN(*c);
  EXPECT_EQ(sorted(provider.Revoked()), sorted(issued));
  EXPECT_TRUE(Grants(c).empty());
  hub->revokeClientTURN(*c);
  EXPECT_EQ(provider.Revoked().size(), 3u);
  EXPECT_EQ(Grants(other).size(), 1u);
}

TEST_F(IceRefreshTest, RevokeServersHandlesEachDistinctNameOnceInListOrder) {
  std::vector<turn::ICEServer> list = {
      turn::PublicSTUNEntry(),
      {{"turn:a"}, true, "200:u-x", "p"},
      {{"turn:b"}, true, "100:u-x", "p"},
      {{"turns:a"}, true, "200:u-x", "p"},
      {{"turn:c"}, true, "", "p"},
  };
  hub->revokeServers(list);
  EXPECT_EQ(provider.Revoked(), (std::vector<std::string>{"200:u-x", "100:u-x"}));
}

TEST_F(IceRefreshTest, RevocationTriesThreeTimesWithPausesAndWarnsOnceWithoutTheName) {
  const struct {
    int failures;
    int attempts;
    std::vector<std::chrono::nanoseconds> pauses;
    bool revoked;
  } cases[] = {
      {0, 1, {}, true},
      {1, 2, {1s}, true},
      {2, 3, {1s, 2s}, true},
      {1000, 3, {1s, 2s}, false},  // an endpoint that always fails
  };
  const std::string name = "1700000660:u-secret";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.failures);
    provider.ResetCounts();
    pauses.clear();
    int deadlinesSeen = 0;
    provider.Set([&](FakeProvider& p) {
      p.failures = tc.failures;
      // Each attempt has a 5 s deadline of its own that stops the attempt's token.
      p.duringRevoke = [&](std::stop_token stop) {
        EXPECT_EQ(tasks->ArmedOnce(), (std::vector<std::chrono::nanoseconds>{5s}));
        EXPECT_FALSE(stop.stop_requested());
        tasks->FireOnce();
        EXPECT_TRUE(stop.stop_requested());
        ++deadlinesSeen;
      };
    });
    testing::LogCapture log;
    hub->revokeTURN(name);

    EXPECT_EQ(provider.Attempts(), tc.attempts);
    EXPECT_EQ(deadlinesSeen, tc.attempts);
    EXPECT_EQ(pauses, tc.pauses);
    EXPECT_EQ(provider.Revoked().size(), tc.revoked ? 1u : 0u);
    EXPECT_EQ(log.Count(kRevocationWarning), tc.revoked ? 0 : 1);
    EXPECT_EQ(log.Count("u-secret"), 0);
    EXPECT_EQ(log.Count("1700000660"), 0);
  }
}

TEST_F(IceRefreshTest, AnAttemptsDeadlineIsCancelledWhenItEnds) {
  hub->revokeTURN("1700000660:u-a");
  EXPECT_EQ(provider.Revoked().size(), 1u);
  EXPECT_TRUE(tasks->ArmedOnce().empty());
}

TEST_F(IceRefreshTest, TheNoneProviderGivesNoIceListAndNothingToRevoke) {
  cfg.Turn.Provider = "none";
  turn::noneProvider none;
  Build(&none);
  auto c = Join("u-a", none);
  EXPECT_TRUE(Ice(c).empty());
  EXPECT_TRUE(Grants(c).empty());
  hub->Close();
}

// --- The real handshake and connection: an HTTP server on 127.0.0.1 in this process, the
// hub's timers on its I/O threads, and a WebSocket client.

constexpr const char* kRoomPassword = "correct-horse-battery";

class LiveRoom {
 public:
  LiveRoom(turn::Provider* provider, FakeProvider* watched, const config::Config& cfg, std::chrono::nanoseconds refresh)
      : cfg_(cfg) {
    HubOptions o;
    o.tasks = NewAsioTaskRunner(io_.get_executor());
    hub = std::make_unique<Hub>(&cfg_, provider, std::move(o));
    peer = std::make_unique<HubTestPeer>(*hub);
    if (refresh > 0ns) peer->SetIceRefreshInterval(refresh);
    if (watched) watched->watch.held = [p = peer.get()] { return p->LockHeldHere(); };
    config::MapSpec map = PlainMap(1000, 1000);
    hub->UpdateRoom("m", &map);
    hub->SetRoomPassword(kRoomPassword);

    http::ServerOptions options;
    options.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(io_, options, http::OneHandler([this](http::Request& req, http::Response& resp) {
      hub->ServeWS(req, resp);
    }), blocking_);
    if (!server_->Listen()) throw std::runtime_error("listen failed");
    std::string addr = server_->LocalAddr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    server_->Serve([](Status) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LiveRoom() {
    hub->Close();
    server_->Shutdown(std::chrono::steady_clock::now() + 2s);
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    // Before the I/O context, whose timers the hub holds.
    peer.reset();
    hub.reset();
  }

  // A browser that joins map "m" with the room password; the "welcome" is read.
  std::unique_ptr<testing::WsClient> Join(boost::json::object* welcome = nullptr) {
    auto ws = std::make_unique<testing::WsClient>(port, "/ws?map=m", "http://127.0.0.1:" + std::to_string(port));
    ws->SendText(std::string(R"({"type":"join","name":"alice","password":")") + kRoomPassword + "\"}");
    auto m = ws->ReadUntil("\"welcome\"");
    if (!m) throw std::runtime_error("no welcome: " + ws->ReadFailure());
    if (welcome) *welcome = boost::json::parse(*m).as_object();
    return ws;
  }

  std::unique_ptr<Hub> hub;
  std::unique_ptr<HubTestPeer> peer;
  int port = 0;

 private:
  config::Config cfg_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  boost::asio::thread_pool blocking_{1};
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
};

config::Config builtinConfig() {
  config::Config cfg = config::Default();
  cfg.Turn.Provider = "builtin";
  cfg.Turn.TTL = 600;
  return cfg;
}

TEST(IceRefreshLive, EachTickDeliversAFreshListAndLeavingRevokesEveryNameOnce) {
  FakeProvider provider;
  LiveRoom room(&provider, &provider, builtinConfig(), 150ms);
  boost::json::object welcome;
  auto ws = room.Join(&welcome);
  std::vector<std::string> seen = {turnUserOf(welcome.at("iceServers").as_array())};
  for (int tick = 0; tick < 2; ++tick) {
    auto m = ws->ReadUntil("\"ice_servers\"");
    ASSERT_TRUE(m) << ws->ReadFailure();
    std::string user = turnUserOf(boost::json::parse(*m).as_object().at("iceServers").as_array());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), user), 0) << user;
    seen.push_back(user);
  }
  ws->Close();
  // Close waits for the leave's revocations and for any refresh still under way (which
  // revokes what it fetched itself): then every name issued is revoked exactly once.
  room.hub->Close();
  auto issued = provider.Issued();
  EXPECT_GE(issued.size(), 3u);
  EXPECT_EQ(sorted(provider.Revoked()), sorted(issued));
}

TEST(IceRefreshLive, TheWritersEndCancelsARefreshUnderWay) {
  FakeProvider provider;
  std::atomic<bool> cancelled{false};
  provider.duringFetch = [&](std::stop_token stop, int call) {
    if (call == 1) return;  // the join's own list
    for (int i = 0; i < 500 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    if (stop.stop_requested()) cancelled = true;
  };
  LiveRoom room(&provider, &provider, builtinConfig(), 100ms);
  auto ws = room.Join();
  // Once the first refresh waits on the provider, the browser goes.
  for (int i = 0; i < 500 && provider.Calls() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(provider.Calls(), 2);
  ws->Close();
  for (int i = 0; i < 300 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled);
  room.hub->Close();
  EXPECT_EQ(sorted(provider.Revoked()), sorted(provider.Issued()));
}

TEST(IceRefreshLive, AJoinRefusedByTheJoinRateLimitRevokesBeforeTheError) {
  FakeProvider provider;
  provider.revokeDelay = 300ms;
  LiveRoom room(&provider, &provider, builtinConfig(), 0ns);
  room.hub->SetCapacity(2);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(room.hub->JoinLimiter().allowWithinMinute("127.0.0.1", room.hub->monotonicNow(), 2));

  testing::WsClient ws(room.port, "/ws?map=m", "http://127.0.0.1:" + std::to_string(room.port));
  ws.SendText(std::string(R"({"type":"join","name":"alice","password":")") + kRoomPassword + "\"}");
  auto m = ws.ReadUntil("\"error\"");
  ASSERT_TRUE(m) << ws.ReadFailure();
  auto error = boost::json::parse(*m).as_object();
  EXPECT_EQ(error.at("code"), "rate_limited");
  EXPECT_EQ(error.at("message"), "短時間の入室回数が上限に達しました。しばらく待ってから再試行してください");
  // Already revoked when the error arrived (each revocation takes 300 ms here).
  ASSERT_EQ(provider.Issued().size(), 1u);
  EXPECT_EQ(provider.Revoked(), provider.Issued());
}

TEST(IceRefreshLive, CloseWaitsForASlowRevocation) {
  FakeProvider provider;
  LiveRoom room(&provider, &provider, builtinConfig(), 0ns);
  auto ws = room.Join();
  provider.Set([](FakeProvider& p) { p.revokeDelay = 500ms; });
  room.hub->Close();
  EXPECT_EQ(provider.Revoked(), provider.Issued());
}

TEST(IceRefreshLive, TheNoneProviderNeverSendsIceServers) {
  turn::noneProvider none;
  config::Config cfg = config::Default();
  cfg.Turn.Provider = "none";
  cfg.Turn.TTL = 20;
  LiveRoom room(&none, nullptr, cfg, 0ns);
  boost::json::object welcome;
  auto ws = room.Join(&welcome);
  EXPECT_EQ(boost::json::serialize(welcome.at("iceServers")), R"([{"urls":"stun:stun.cloudflare.com:3478"}])");
  EXPECT_FALSE(ws->ReadUntil("ice_servers", 500ms));
}

}  // namespace
}  // namespace velmora::hub
