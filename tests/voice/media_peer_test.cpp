// Media peers end to end inside one process: the real hub and media engine, and browsers
// played by answering WebRTC peers on 127.0.0.1 whose signalling goes through the hub as a
// browser's "sfu" messages would. What a browser does wrong ends its own peer only.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "hub/hub_test_peer.h"
#include "support/rtc/test_peer.h"
#include "voice/media_engine.h"
#include "voice/media_message.h"

namespace velmora::voice {
namespace {

using namespace std::chrono_literals;
using hub::ClientPtr;
namespace json = boost::json;

// A browser: the room client it joined as, its WebRTC side, and every "sfu" notice it got.
struct Browser {
  ClientPtr client;
  std::unique_ptr<rtc::TestPeer> peer;
  // Guards session and notices: Pump writes both, while the local candidate callback reads
  // session.
  std::mutex mu;
  std::string session;              // of the last offer
  std::vector<json::object> notices;
  bool answer = true;               // answer offers at all
  // Makes Pump hold the answer back until a local candidate has been seen.
  bool candidatesBeforeAnswer = false;
  bool ignoreServerCandidates = false;  // then only the server's checks can connect
  // Atomic because Pump polls it without taking mu.
  std::atomic<int> localCandidates{0};

  // Returns copies, so a test can index the result without holding mu while later pumps append
  // more notices.
  std::vector<json::object> Notices(std::string_view action) {
    std::lock_guard lock(mu);
    std::vector<json::object> out;
    for (const auto& n : notices)
      if (n.at("action").as_string() == action) out.push_back(n);
    return out;
  }
  std::string Session() {
    std::lock_guard lock(mu);
    return session;
  }
  // Gives 0 both when there is no entry for the speaker and when its entry has no packets yet, so
  // tests can compare counts before any track exists.
  uint64_t From(const ClientPtr& speaker) {
    auto received = peer->Received();
    auto it = received.find(speaker->user.id);
    return it == received.end() ? 0 : it->second.packets;
  }
};

// An empty session is left out of the encoded text, which is the form a "start" takes, since no
// session exists yet.
std::string Sfu(std::string action, std::string session = "") {
  return EncodeMediaMessage({.action = std::move(action), .session = std::move(session)});
}

// Joins a real Hub to a real MediaEngine. Messages to the server go straight into HandleMedia, but
// those to a browser stay queued on its client until Pump takes them. So nothing is answered
// unless the test is inside Until or Wait, and a test that needs other loops or another deadline
// calls TearDown and then Build.
class MediaPeerTest : public ::testing::Test {
 public:
  void SetUp() override { Build({}); }

  // The answer deadline is short only where a test waits for it: a loaded machine may take
  // a while to answer forty offers.
  void Build(std::vector<std::shared_ptr<rtc::IceLoop>> loops, std::chrono::milliseconds answerDeadline = 20s) {
    MediaEngineOptions options;
    options.loops = 1;
    options.givenLoops = std::move(loops);
    options.tick = 50ms;
    options.answerDeadline = answerDeadline;
    auto made = MediaEngine::Create(options);
    ASSERT_TRUE(made.has_value());
    // On a rebuild this destroys the previous engine, to which the previous hub holds a raw
    // pointer, so TearDown must have closed that hub first.
    engine = std::move(*made);
    hub::HubOptions o;
    o.tasks = tasks;
    o.media = engine.get();
    room = std::make_unique<hub::Hub>(nullptr, nullptr, std::move(o));
    access = std::make_unique<hub::HubTestPeer>(*room);
    config::MapSpec map = hub::PlainMap(3000, 3000, 150);
    room->UpdateRoom("m", &map);
  }

  void TearDown() override {
    // The connections go first, while room and the Browser objects still exist, because their
    // candidate callbacks use both.
    for (auto& b : browsers) b->peer.reset();
    room->Close();  // returns once every media peer has finished its teardown
    browsers.clear();
  }

  // Joins the room without starting voice; Connect or a "start" does that. The reference stays
  // valid while more browsers are opened, since the vector holds pointers and growing it does not
  // move the Browser objects.
  Browser& Open(std::string id, double x, double y, bool muted, std::string ip = "127.0.0.1") {
    auto b = std::make_unique<Browser>();
    b->client = access->Join({.id = std::move(id), .at = config::Point{x, y}, .muted = muted, .ip = std::move(ip)});
    rtc::TestPeer::Options po;
    po.config.loopbackCandidates = true;
    po.config.hostCandidates = false;
    po.streamId = b->client->user.id;
    auto peer = rtc::TestPeer::Create(po);
    EXPECT_TRUE(peer.has_value());
    b->peer = std::move(*peer);
    // Still points to the right object after b is moved into the vector, and is valid until
    // browsers is cleared.
    Browser* self = b.get();
    b->peer->Connection().OnLocalCandidate([this, self](const rtc::IceCandidateInit& c) {
      std::string session;
      {
        // The session is copied under the lock and the hub is called after it is released, so mu
        // is not held during HandleMedia.
        std::lock_guard lock(self->mu);
        ++self->localCandidates;
        session = self->session;
      }
      room->HandleMedia(self->client, EncodeMediaMessage({.action = "candidate", .session = session, .candidate = c}));
    });
    browsers.push_back(std::move(b));
    return *browsers.back();
  }

  // Plays every browser's side of the signalling that the hub has queued for it.
  void Pump() {
    for (auto& b : browsers) {
      std::vector<std::string> queued;
      // Takes the whole queue inside Edit and handles it afterwards, so the HandleMedia calls
      // below are made outside Edit.
      access->Edit([&] { queued = hub::HubTestPeer::Out(b->client).Take(); });
      for (const auto& text : queued) {
        auto m = json::parse(text).as_object();
        if (m.at("type").as_string() != "sfu") continue;
        {
          std::lock_guard lock(b->mu);
          // Recorded even when the browser will not answer, so tests with answer set to false can
          // still inspect the offers.
          b->notices.push_back(m);
        }
        const std::string action(m.at("action").as_string());
        if (action == "offer" && b->answer) {
          {
            // The session must be stored before Answer is called: answering starts candidate
            // gathering, and the callback puts this session on each candidate it sends.
            std::lock_guard lock(b->mu);
            b->session = std::string(m.at("session").as_string());
          }
          auto answer = b->peer->Answer(std::string(m.at("sdp").as_string()));
          ASSERT_TRUE(answer.has_value()) << answer.error().message;
          // The wait inside runs with pump set to false, because Pump is already on the stack and
          // would otherwise call itself.
          if (b->candidatesBeforeAnswer) {
            // The browser's candidates reach the server first (loopback gathers at once).
            ASSERT_TRUE(Until([&] { return b->localCandidates > 0; }, 5s, false));
            // The callback raises localCandidates before it calls HandleMedia, so a positive count
            // does not yet mean delivery. The pause gives that call time to finish.
            std::this_thread::sleep_for(100ms);
          }
          room->HandleMedia(b->client, EncodeMediaMessage({.action = "answer", .session = b->Session(), .sdp = *answer}));
        } else if (action == "candidate" && !b->ignoreServerCandidates) {
          const auto& c = m.at("candidate").as_object();
          rtc::IceCandidateInit init;
          init.candidate = std::string(c.at("candidate").as_string());
          // Either member may be null or absent, and then the field in init stays unset.
          if (const auto* mid = c.if_contains("sdpMid"); mid && mid->is_string()) init.sdpMid = std::string(mid->as_string());
          if (const auto* i = c.if_contains("sdpMLineIndex"); i && i->is_int64()) init.sdpMLineIndex = static_cast<uint16_t>(i->as_int64());
          (void)b->peer->Connection().AddRemoteCandidate(init);
        }
      }
    }
  }

  // Pumps before each check, so done sees the notices that have just arrived. It polls about every
  // 10 ms and returns false once the timeout has passed, without a last check.
  bool Until(const std::function<bool()>& done, std::chrono::milliseconds timeout, bool pump = true) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (pump) Pump();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Plays the browsers' side for a while.
  void Wait(std::chrono::milliseconds d) { Until([] { return false; }, d); }

  // Starts voice and waits for the connection.
  void Connect(Browser& b) {
    room->HandleMedia(b.client, Sfu("start"));
    // The offer, the answer and the candidates all travel through Pump, so the connection can only
    // come up while this wait is pumping.
    ASSERT_TRUE(Until([&] { return b.peer->Connection().State() == rtc::PeerState::Connected; }, 10s))
        << b.client->user.id << " did not connect";
  }

  // The order of these members matters, as they are destroyed in reverse: browsers and access go
  // before the room they refer to, and room before the engine it points to.
  std::shared_ptr<hub::ManualTasks> tasks = std::make_shared<hub::ManualTasks>();
  std::unique_ptr<MediaEngine> engine;
  std::unique_ptr<hub::Hub> room;
  std::unique_ptr<hub::HubTestPeer> access;
  std::vector<std::unique_ptr<Browser>> browsers;
};

TEST_F(MediaPeerTest, RelaysASpeakerToListenersInRangeAndFollowsThem) {
  Browser& a = Open("u-aaaaaaaaaaaa", 1000, 1000, false);
  Browser& b = Open("u-bbbbbbbbbbbb", 1100, 1000, true);
  // The listener b stands 100 from the speaker and far stands 400 away. Later b moves to a
  // distance of 1000 and far to 50, so the two swap roles.
  Browser& far = Open("u-ffffffffffff", 1400, 1000, true);
  Connect(a);
  Connect(b);
  Connect(far);

  const auto first = a.Notices("offer").at(0);
  EXPECT_TRUE(std::regex_match(std::string(first.at("session").as_string()), std::regex("[A-Z2-7]{26}")));
  EXPECT_EQ(json::serialize(first.at("quality")), R"({"maxBitrate":40000,"packetMs":20})");

  a.peer->StartSending();
  ASSERT_TRUE(Until([&] { return b.From(a.client) > 20; }, 10s)) << "the listener in range hears the speaker";
  EXPECT_EQ(far.From(a.client), 0u) << "out of range: no track, no packets";
  EXPECT_EQ(a.From(b.client), 0u) << "a muted participant is heard by nobody";

  // Walking away silences at once, while the listener's next offer is still unanswered.
  b.answer = false;
  const auto offers = b.Notices("offer").size();
  access->Edit([&] { b.client->user.x = 2000; });
  Wait(200ms);
  // The 200 ms before this, four engine ticks, let the move take effect and packets under way
  // arrive. From here the count must stand still.
  const auto heard = b.From(a.client);
  Wait(300ms);
  EXPECT_EQ(b.From(a.client), heard) << "no packet after walking away";
  EXPECT_GT(b.Notices("offer").size(), offers) << "the track is removed by a new offer";
  // SDP keeps the media section of a removed track, so the removal shows as an inactive section in
  // the new offer.
  EXPECT_TRUE(b.Notices("offer").back().at("sdp").as_string().find("a=inactive") != json::string::npos);

  // The far listener walks in: a track is added and the voice flows to it.
  access->Edit([&] { far.client->user.x = 1050; });
  ASSERT_TRUE(Until([&] { return far.From(a.client) > 20; }, 10s)) << "a listener that walks in hears the speaker";
}

TEST_F(MediaPeerTest, ASpeakerWhoRestartsVoiceFlowsIntoTheSameTrack) {
  Browser& a = Open("u-aaaaaaaaaaaa", 1000, 1000, false);
  Browser& b = Open("u-bbbbbbbbbbbb", 1100, 1000, true);
  Connect(a);
  Connect(b);
  a.peer->StartSending();
  ASSERT_TRUE(Until([&] { return b.From(a.client) > 10; }, 10s));
  // Taken before the speaker stops, so an offer caused by either the stop or the restart would
  // show up in the comparison at the end.
  const auto offersToListener = b.Notices("offer").size();

  room->HandleMedia(a.client, Sfu("stop", a.Session()));
  // A second start does not replace a living peer, so the old one must be gone before the browser
  // starts again.
  ASSERT_TRUE(Until([&] { return !a.Notices("closed").empty(); }, 5s));
  a.peer = std::move(*rtc::TestPeer::Create([&] {
    rtc::TestPeer::Options po;
    po.config.loopbackCandidates = true;
    po.config.hostCandidates = false;
    po.streamId = a.client->user.id;
    return po;
  }()));
  // The callback that Open installed belonged to the replaced connection, so the new one needs its
  // own or its candidates would not reach the hub.
  Browser* self = &a;
  a.peer->Connection().OnLocalCandidate([this, self](const rtc::IceCandidateInit& c) {
    room->HandleMedia(self->client, EncodeMediaMessage({.action = "candidate", .session = self->Session(), .candidate = c}));
  });
  Connect(a);
  a.peer->StartSending();
  // The listener's count carries on from the old connection, so new packets are measured against
  // this value.
  const auto before = b.From(a.client);
  ASSERT_TRUE(Until([&] { return b.From(a.client) > before + 20; }, 10s)) << "the new connection's voice arrives";
  EXPECT_EQ(b.Notices("offer").size(), offersToListener) << "the listener's track stayed: no renegotiation";
  EXPECT_EQ(b.peer->Received().at(a.client->user.id).ssrcs.size(), 1u) << "one stream at the listener";
}

// What a browser may get wrong in the signalling, each ending (or not) its own peer only.
TEST_F(MediaPeerTest, SignallingFaultsEndOnlyTheirOwnPeer) {
  struct Case {
    const char* name;
    std::function<void(MediaPeerTest&, Browser&)> act;
    // Whether b's own peer must close; the bystander's peer must survive in both cases.
    bool ends;
  };
  const Case cases[] = {
      {"stop with its session", [](MediaPeerTest& t, Browser& b) { t.room->HandleMedia(b.client, Sfu("stop", b.Session())); }, true},
      {"stop with another session", [](MediaPeerTest& t, Browser& b) { t.room->HandleMedia(b.client, Sfu("stop", "AAAAAAAAAAAAAAAAAAAAAAAAAA")); }, false},
      {"a second start", [](MediaPeerTest& t, Browser& b) { t.room->HandleMedia(b.client, Sfu("start")); }, false},
      {"an answer when no offer is pending",
       [](MediaPeerTest& t, Browser& b) {
         // After connecting, this is the answer the browser already sent, so the SDP is well
         // formed and only its timing is wrong.
         auto sdp = b.peer->Connection().LocalDescription();
         t.room->HandleMedia(b.client, EncodeMediaMessage({.action = "answer", .session = b.Session(), .sdp = sdp}));
       },
       false},
      {"candidates for unknown mids and broken ones",
       [](MediaPeerTest& t, Browser& b) {
         // Sends mids m0 to m39, with unreadable candidate text for odd i. Forty stays below the
         // 65 messages with which the flood test ends a peer, so the count is not what is tested
         // here.
         for (int i = 0; i < 40; ++i) {
           rtc::IceCandidateInit c{.candidate = "candidate:1 1 udp 1 192.0.2.9 " + std::to_string(9000 + i) + " typ host",
                                   .sdpMid = "m" + std::to_string(i)};
           if (i % 2) c.candidate = "candidate:garbage";
           t.room->HandleMedia(b.client, EncodeMediaMessage({.action = "candidate", .session = b.Session(), .candidate = c}));
         }
       },
       false},
      {"undecodable messages",
       [](MediaPeerTest& t, Browser& b) {
         for (std::string m : {"", "{", "[]", R"({"type":"sfu","action":7})", R"({"type":"sfu","action":"answer","session":1})"})
           t.room->HandleMedia(b.client, m);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp, so it is undone first. Each case then gets a new hub and
    // engine, and the same user ids can join again.
    TearDown();
    SetUp();
    Browser& bystander = Open("u-bystander00", 1000, 1000, false);
    Browser& b = Open("u-bbbbbbbbbbbb", 1100, 1000, false);
    Connect(bystander);
    Connect(b);
    bystander.peer->StartSending();
    const std::string session = b.Session();
    c.act(*this, b);
    if (c.ends) {
      ASSERT_TRUE(Until([&] { return !b.Notices("closed").empty(); }, 5s));
      EXPECT_EQ(b.Notices("closed").at(0).at("session").as_string(), session);
    } else {
      // That nothing closes can only be shown by waiting; 300 ms spans six engine ticks.
      Wait(300ms);
      EXPECT_TRUE(b.Notices("closed").empty());
      EXPECT_EQ(b.Notices("offer").at(0).at("session").as_string(), session) << "still the one peer";
    }
    const auto heard = bystander.From(bystander.client);  // nothing: a speaker never hears itself
    EXPECT_EQ(heard, 0u);
    // Counted after the fault, so the packets required below must have arrived after it.
    const auto before = b.From(bystander.client);
    if (!c.ends) {
      EXPECT_TRUE(Until([&] { return b.From(bystander.client) > before + 10; }, 5s)) << "the peer still works";
    }
    EXPECT_TRUE(bystander.Notices("closed").empty()) << "the other browser keeps its peer";
  }
}

TEST_F(MediaPeerTest, BrokenOrMissingAnswersEndThePeer) {
  struct Case {
    const char* name;
    std::function<void(MediaPeerTest&, Browser&, const std::string& session)> act;
  };
  const Case cases[] = {
      {"broken SDP",
       [](MediaPeerTest& t, Browser& b, const std::string& s) {
         t.room->HandleMedia(b.client, EncodeMediaMessage({.action = "answer", .session = s, .sdp = "v=0\r\nnonsense"}));
       }},
      {"no answer within the deadline", [](MediaPeerTest&, Browser&, const std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    Build({}, 800ms);
    Browser& b = Open("u-bbbbbbbbbbbb", 1100, 1000, false);
    // Keeps Pump from answering, so the offer is still pending when act runs, and in the second
    // case until the 800 ms deadline passes.
    b.answer = false;
    room->HandleMedia(b.client, Sfu("start"));
    ASSERT_TRUE(Until([&] { return !b.Notices("offer").empty(); }, 5s));
    const std::string session(b.Notices("offer").at(0).at("session").as_string());
    c.act(*this, b, session);
    ASSERT_TRUE(Until([&] { return !b.Notices("closed").empty(); }, 5s));
    EXPECT_EQ(b.Notices("closed").at(0).at("session").as_string(), session);
    // A new start makes a new peer.
    b.answer = true;
    room->HandleMedia(b.client, Sfu("start"));
    // notices still holds the first peer's offer at index 0, so the new peer's offer is the one at
    // index 1.
    ASSERT_TRUE(Until([&] { return b.Notices("offer").size() == 2; }, 5s));
    EXPECT_NE(b.Notices("offer").at(1).at("session").as_string(), session);
  }
}

TEST_F(MediaPeerTest, CandidatesBeforeTheAnswerAreHeldAndApplied) {
  Browser& a = Open("u-aaaaaaaaaaaa", 1000, 1000, false);
  // The answer now leaves after the first candidates, so the server receives them while it has no
  // remote description to apply them to.
  a.candidatesBeforeAnswer = true;
  a.ignoreServerCandidates = true;
  Connect(a);  // connects only if the server kept the early candidates for after the answer
  EXPECT_GT(a.localCandidates, 0);
}

TEST_F(MediaPeerTest, AFloodOfMessagesEndsThePeer) {
  // A loop of our own, held still so that nothing is consumed while the browser floods.
  auto loop = rtc::IceLoop::Create();
  TearDown();
  Build({loop});
  Browser& b = Open("u-bbbbbbbbbbbb", 1100, 1000, false);
  // Connecting needs the loop, so it has to be done before the loop is blocked.
  Connect(b);
  std::latch release(1);
  // The task holds the latch by reference and occupies the loop's thread until count_down, so the
  // messages below pile up however fast the machine is.
  loop->Post([&release] { release.wait(); });
  const std::string session = b.Session();
  // The candidate text is unreadable, but the signalling test shows that this alone does not end a
  // peer; here it is the number of waiting messages.
  for (int i = 0; i < 65; ++i)
    room->HandleMedia(b.client, EncodeMediaMessage({.action = "candidate", .session = session,
                                                    .candidate = rtc::IceCandidateInit{.candidate = "candidate:x"}}));
  // Has to come before the wait for "closed", because the peer was given just this one loop.
  release.count_down();
  ASSERT_TRUE(Until([&] { return !b.Notices("closed").empty(); }, 5s));
  EXPECT_EQ(b.Notices("closed").at(0).at("session").as_string(), session);
}

TEST_F(MediaPeerTest, LoopbackCandidatesOnlyForBrowsersOnThisMachine) {
  // The browser really runs on this machine each time; only the address the hub is told differs.
  for (const char* ip : {"127.0.0.1", "::1", "192.0.2.1"}) {
    SCOPED_TRACE(ip);
    TearDown();
    SetUp();
    Browser& b = Open("u-bbbbbbbbbbbb", 1100, 1000, true, ip);
    // Only the server's candidates matter here, and they arrive without an answer.
    b.answer = false;
    room->HandleMedia(b.client, Sfu("start"));
    ASSERT_TRUE(Until([&] { return !b.Notices("offer").empty(); }, 5s));
    Wait(500ms);
    bool loopback = false;
    for (const auto& n : b.Notices("candidate")) {
      const std::string line(n.at("candidate").at("candidate").as_string());
      // The spaces make the search match a whole address field, so a longer IPv6 address that
      // merely ends in ::1 does not count.
      loopback |= line.find(" 127.0.0.1 ") != std::string::npos || line.find(" ::1 ") != std::string::npos;
    }
    EXPECT_EQ(loopback, std::string(ip) != "192.0.2.1");
  }
}

TEST_F(MediaPeerTest, ALargeAudienceAsksTheSpeakerForLessAndAStageForTheBest) {
  config::MapSpec map = hub::PlainMap(3000, 3000, 150);
  // The stage lies far from where the listeners will stand; the speaker enters it later by moving
  // to (2600, 2600).
  map.Zones.push_back(hub::RectZone("stage", config::kZoneAnnouncement, 2500, 2500, 200, 200));
  room->UpdateRoom("m", &map);
  Browser& speaker = Open("u-speaker0000", 1000, 1000, false);
  Connect(speaker);
  // 40 connected listeners: the first threshold, held for 5 seconds.
  for (int i = 0; i < 40; ++i) {
    // The listeners stand in a row from x = 950 to 1047.5, at most about 71 from the speaker, so
    // all of them are in hearing range.
    Browser& l = Open(fmt::format("u-listener{:03}", i), 950 + 2.5 * i, 1050, true);
    Connect(l);
  }
  // Compared as serialized text, so the order of the members matters. Connect has already brought
  // at least one offer, so back() has an element.
  auto lastQuality = [&] { return json::serialize(speaker.Notices("offer").back().at("quality")); };
  // The 15 s leave room for the 5 s hold, which cannot be complete when the last listener connects
  // late.
  ASSERT_TRUE(Until([&] { return lastQuality() == R"({"maxBitrate":24000,"packetMs":20})"; }, 15s))
      << "the speaker is asked for tier 1; last offer: " << lastQuality();
  // A speaker on a stage always gets the best tier, at the next tick.
  access->Edit([&] { speaker.client->user.x = speaker.client->user.y = 2600; });
  ASSERT_TRUE(Until([&] { return lastQuality() == R"({"maxBitrate":40000,"packetMs":20})"; }, 5s));
}

TEST_F(MediaPeerTest, LeavingMidNegotiationEndsThePeerWithoutANotice) {
  Browser& b = Open("u-bbbbbbbbbbbb", 1100, 1000, false);
  b.answer = false;
  room->HandleMedia(b.client, Sfu("start"));
  ASSERT_TRUE(Until([&] { return !b.Notices("offer").empty(); }, 5s));
  room->removeClient(b.client);
  Wait(300ms);
  // Pump still drains the removed client's queue, so a notice sent after the removal would be seen
  // here.
  EXPECT_TRUE(b.Notices("closed").empty()) << "nobody left to tell";
  // The Browser still owns a reference to the client, so its media link can be read after the hub
  // has let it go.
  access->Edit([&] { EXPECT_EQ(b.client->media, nullptr); });
  // TearDown's Close returns only once the peer's teardown gave its worker back.
}

}  // namespace
}  // namespace velmora::voice
