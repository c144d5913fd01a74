// Voice as the room keeps it: "sfu" messages start, stop and feed one media peer per
// client; notices reach only the current peer's browser; each packet goes to the listeners
// that may hear it at that moment; the audience counts connected listeners.
#include <boost/json.hpp>

#include "hub_test_peer.h"

namespace velmora::hub {
namespace {

class FakePeer : public MediaPeer {
 public:
  explicit FakePeer(std::string session) : session_(std::move(session)) {}
  const std::string& Session() const override { return session_; }
  bool Connected() const override { return connected; }
  bool Deliver(std::string message) override {
    if (delivered.size() >= capacity) return false;
    delivered.push_back(std::move(message));
    return true;
  }
  // A real peer's task ends soon after; its end gives the room's lease back.
  void Stop() override {
    ++stops;
    work.reset();
  }

  WorkRegistry::Lease work;
  bool connected = false;
  std::size_t capacity = 64;
  std::vector<std::string> delivered;
  int stops = 0;

 private:
  std::string session_;
};

class FakeFactory : public MediaFactory {
 public:
  std::optional<MediaRoute> Route(std::string_view message) override {
    boost::system::error_code ec;
    auto v = boost::json::parse(message, ec);
    if (ec || !v.is_object()) return std::nullopt;
    MediaRoute r;
    if (const auto* a = v.as_object().if_contains("action"); a && a->is_string()) r.action = a->as_string();
    if (const auto* s = v.as_object().if_contains("session"); s && s->is_string()) r.session = s->as_string();
    return r;
  }
  std::shared_ptr<MediaPeer> Start(std::shared_ptr<Client> client, std::vector<turn::ICEServer> ice,
                                   WorkRegistry::Lease work) override {
    auto p = std::make_shared<FakePeer>("S" + std::to_string(peers.size() + 1));
    p->work = std::move(work);
    peers.push_back(p);
    started.push_back(client);
    iceGiven = std::move(ice);
    return p;
  }
  std::vector<std::shared_ptr<FakePeer>> peers;
  std::vector<ClientPtr> started;
  std::vector<turn::ICEServer> iceGiven;
};

class CountingSink : public AudioSink {
 public:
  void WriteRTP(std::span<const std::uint8_t>) override { ++packets; }
  int packets = 0;
};

// A fixture with the factory attached: HubFixture does not take one, so the hub is built here.
struct MediaTest : ::testing::Test {
  FakeFactory factory;
  std::shared_ptr<ManualTasks> tasks = std::make_shared<ManualTasks>();
  std::unique_ptr<Hub> hub;
  std::unique_ptr<HubTestPeer> peer;
  void SetUp() override {
    HubOptions o;
    o.tasks = tasks;
    o.media = &factory;
    hub = std::make_unique<Hub>(nullptr, nullptr, std::move(o));
    peer = std::make_unique<HubTestPeer>(*hub);
    config::MapSpec map = PlainMap(3000, 3000, 150);
    map.Zones.push_back(RectZone("stage", config::kZoneAnnouncement, 2800, 2800, 100, 100));
    hub->UpdateRoom("m", &map);
  }
  void TearDown() override {
    hub->Close();
  }
  ClientPtr Join(std::string id, double x, double y, bool muted = false) {
    return peer->Join({.id = std::move(id), .at = config::Point{x, y}, .muted = muted});
  }
  static std::string Sfu(std::string action, std::string session = "") {
    std::string m = R"({"type":"sfu","action":")" + action + "\"";
    if (!session.empty()) m += R"(,"session":")" + session + "\"";
    return m + "}";
  }
};

TEST_F(MediaTest, StartStopAndMessagesReachOnlyTheCurrentPeer) {
  auto a = Join("u-a", 100, 100);
  a->ice = {turn::ICEServer{}};
  hub->HandleMedia(a, Sfu("start"));
  hub->HandleMedia(a, Sfu("start"));  // no session: ignored while a peer exists
  ASSERT_EQ(factory.peers.size(), 1u);
  EXPECT_EQ(factory.iceGiven.size(), 1u);
  auto& p = *factory.peers[0];

  hub->HandleMedia(a, Sfu("answer", "S1"));
  hub->HandleMedia(a, Sfu("candidate", "other-session"));
  hub->HandleMedia(a, "not json");
  hub->HandleMedia(a, Sfu("start", "S1"));  // names the session: handed over like any message
  EXPECT_EQ(p.delivered, (std::vector<std::string>{Sfu("answer", "S1"), Sfu("start", "S1")}));

  hub->HandleMedia(a, Sfu("stop", "wrong"));
  EXPECT_EQ(p.stops, 0);
  hub->HandleMedia(a, Sfu("stop", "S1"));
  EXPECT_EQ(p.stops, 1);

  // A flood: the peer's queue is full, so the peer goes.
  p.capacity = p.delivered.size();
  hub->HandleMedia(a, Sfu("candidate", "S1"));
  EXPECT_EQ(p.stops, 2);

  // Its end clears it; a new start makes a new peer.
  hub->MediaEnded(a, &p);
  hub->HandleMedia(a, Sfu("start"));
  EXPECT_EQ(factory.peers.size(), 2u);
}

TEST_F(MediaTest, NoticesReachTheBrowserOfTheCurrentPeerOnly) {
  auto a = Join("u-a", 100, 100);
  hub->HandleMedia(a, Sfu("start"));
  auto* first = factory.peers[0].get();
  hub->MediaNotice(a, first, "offer-1");
  hub->MediaEnded(a, first);
  first->work.reset();  // as a peer's end does after it
  hub->HandleMedia(a, Sfu("start"));
  hub->MediaNotice(a, first, "from-the-old-peer");
  hub->MediaNotice(a, factory.peers[1].get(), "offer-2");
  EXPECT_EQ(HubTestPeer::Out(a).Take(), (std::vector<std::string>{"offer-1", "offer-2"}));

  // Leaving stops the peer; its notices are not sent any more.
  hub->removeClient(a);
  EXPECT_EQ(factory.peers[1]->stops, 1);
  hub->MediaNotice(a, factory.peers[1].get(), "closed");
  EXPECT_TRUE(HubTestPeer::Out(a).Take().empty());
  hub->HandleMedia(a, Sfu("start"));  // no longer registered
  EXPECT_EQ(factory.peers.size(), 2u);
}

TEST_F(MediaTest, EachPacketGoesToTheListenersThatMayHearItNow) {
  auto speaker = Join("u-speaker", 1000, 1000);
  auto near = Join("u-near", 1100, 1000, true);
  auto far = Join("u-far", 1300, 1000, true);
  hub->HandleMedia(speaker, Sfu("start"));
  auto* m = factory.peers[0].get();

  auto wanted = hub->WantedSpeakers(*near);
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0], speaker);
  EXPECT_TRUE(hub->WantedSpeakers(*far).empty());

  auto toNear = std::make_shared<CountingSink>();
  auto toFar = std::make_shared<CountingSink>();
  hub->Subscribe(speaker, near, toNear);
  hub->Subscribe(speaker, far, toFar);  // a stale subscription: far is out of range
  std::vector<std::shared_ptr<AudioSink>> out;
  auto collect = [&] {
    hub->CollectSinks(*speaker, m, out);
    return out.size();
  };
  EXPECT_EQ(collect(), 1u);
  EXPECT_EQ(out[0], toNear);

  struct Step {
    const char* name;
    std::function<void()> change;
    std::size_t want;
  };
  const Step steps[] = {
      {"the speaker mutes: silent from the next packet",
       [&] { peer->Edit([&] { speaker->user.muted = true; }); }, 0},
      {"unmuted again", [&] { peer->Edit([&] { speaker->user.muted = false; }); }, 1},
      {"far walks into range", [&] { peer->Edit([&] { far->user.x = 1140; }); }, 2},
      {"near walks away", [&] { peer->Edit([&] { near->user.x = 2000; }); }, 1},
      {"far leaves", [&] { hub->removeClient(far); }, 0},
      {"near comes back", [&] { peer->Edit([&] { near->user.x = 1100; }); }, 1},
      {"near's media ends: it listens to nobody", [&] { hub->MediaEnded(near, nullptr); }, 0},
  };
  for (const Step& s : steps) {
    s.change();
    EXPECT_EQ(collect(), s.want) << s.name;
  }
  // A packet from a peer that is not the speaker's current one goes nowhere.
  hub->Subscribe(speaker, near, toNear);
  hub->CollectSinks(*speaker, nullptr, out);
  EXPECT_TRUE(out.empty());
}

TEST_F(MediaTest, TheAudienceCountsConnectedListenersInRange) {
  auto speaker = Join("u-speaker", 1000, 1000);
  std::vector<ClientPtr> listeners;
  for (int i = 0; i < 4; ++i) {
    auto l = Join("u-l" + std::to_string(i), 1000 + 20 * i, 1050, true);
    hub->HandleMedia(l, Sfu("start"));
    hub->Subscribe(speaker, l, std::make_shared<CountingSink>());
    listeners.push_back(l);
  }
  EXPECT_EQ(hub->NearbyAudience(*speaker), (std::pair<int, bool>{0, false}));  // nobody connected yet
  for (int i = 0; i < 3; ++i) factory.peers[static_cast<std::size_t>(i)]->connected = true;
  EXPECT_EQ(hub->NearbyAudience(*speaker), (std::pair<int, bool>{3, false}));
  peer->Edit([&] { listeners[0]->user.x = 2500; });
  EXPECT_EQ(hub->NearbyAudience(*speaker), (std::pair<int, bool>{2, false}));
  peer->Edit([&] { speaker->user.muted = true; });
  EXPECT_EQ(hub->NearbyAudience(*speaker), (std::pair<int, bool>{0, false}));
  peer->Edit([&] {
    speaker->user.x = 2850;  // on the stage
    speaker->user.y = 2850;
  });
  EXPECT_EQ(hub->NearbyAudience(*speaker), (std::pair<int, bool>{0, true}));
}

TEST_F(MediaTest, ClosingTheHubStopsEveryPeer) {
  auto a = Join("u-a", 100, 100);
  auto b = Join("u-b", 200, 100);
  hub->HandleMedia(a, Sfu("start"));
  hub->HandleMedia(b, Sfu("start"));
  // Close stops every peer and waits for their leases, which the peers' ends give back.
  auto left = hub->Close(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(left, WorkRegistry::Outstanding{});
  for (auto& p : factory.peers) EXPECT_EQ(p->stops, 1);
}

}  // namespace
}  // namespace velmora::hub
