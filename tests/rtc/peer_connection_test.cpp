#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>

#include "rtc/ice_candidate.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc_fixtures.h"

namespace velmora::rtc {
namespace {

using namespace testing;

TEST(PeerConnection, ConnectsOverHostCandidatesWithAudioBothWays) {
  Session s;
  auto sender = s.server.Add("speaker-a");
  s.Negotiate();
  ASSERT_TRUE(s.Connected()) << s.server.pc().FailureReason() << " / "
                             << s.browser->Connection().FailureReason();
  EXPECT_EQ(s.server.pc().NegotiatedProfile(), SrtpProfile::AeadAes128Gcm);
  s.server.StartWriting();
  s.browser->StartSending();

  EXPECT_TRUE(s.browser->WaitFor([](auto& r) { return r.count("speaker-a") && r.at("speaker-a").packets >= 30; }, 10s));
  EXPECT_TRUE(Eventually([&] { return s.server.ReceivedCount() >= 30; }, 10s));

  auto got = s.browser->Received();
  ASSERT_TRUE(got.count("speaker-a"));
  EXPECT_EQ(got["speaker-a"].trackId, "speaker-a");
  EXPECT_EQ(got["speaker-a"].ssrcs, std::set<uint32_t>({sender->Ssrc()}));
  EXPECT_EQ(got["speaker-a"].missing, 0u);

  // The browser's microphone arrives on the first (receive-only) m-line, whole and in order.
  auto tracks = s.server.Tracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0]->TransceiverIndex(), 0u);
  EXPECT_EQ(tracks[0]->StreamId(), "browser-mic");
  EXPECT_EQ(tracks[0]->PayloadType(), 111);
  for (const auto& p : s.server.Received()) {
    auto h = ParseRtp(p);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ssrc, tracks[0]->Ssrc());
    EXPECT_EQ(h->payloadSize, 60u);
  }

  // The receiver's reports about our track come back through the sender.
  auto rtcp = sender->ReadRTCP(5s);
  ASSERT_TRUE(rtcp) << rtcp.error().message;
  auto parsed = ParseRtcp(*rtcp);
  ASSERT_TRUE(parsed);
  EXPECT_NE(std::find(ReportedSources(*parsed).begin(), ReportedSources(*parsed).end(), sender->Ssrc()),
            ReportedSources(*parsed).end());

  // Host candidates only, no loopback unless asked for.
  for (const auto& c : s.toBrowser.All()) {
    auto parsedCandidate = ParseIceCandidate(c.candidate);
    ASSERT_TRUE(parsedCandidate) << c.candidate;
    EXPECT_EQ(parsedCandidate->type, "host");
    EXPECT_NE(parsedCandidate->address, "127.0.0.1");
    EXPECT_EQ(c.sdpMid, "0");
    EXPECT_EQ(c.sdpMLineIndex, 0);
  }
  EXPECT_FALSE(s.toBrowser.All().empty());
  EXPECT_EQ(s.server.log.States().front(), PeerState::Connecting);
}

}  // namespace
}  // namespace velmora::rtc

namespace velmora::rtc {
namespace {

using namespace testing;

PeerConfig loopbackOnly() {
  PeerConfig c;
  c.hostCandidates = false;
  c.loopbackCandidates = true;
  return c;
}

// The forwarding path: every packet of the browser's microphone handed over on the loop
// thread, decrypted and whole, without a reader thread; nothing after Close.
TEST(PeerConnection, HandsIncomingPacketsToACallbackOnTheLoopThread) {
  Session s;
  struct Seen {
    std::mutex mu;
    std::vector<std::vector<uint8_t>> packets;
    std::shared_ptr<RemoteTrack> track;
    int offLoop = 0;
  };
  auto seen = std::make_shared<Seen>();
  s.server.pc().OnTrackPackets([seen](const std::shared_ptr<RemoteTrack>& track) -> PeerConnection::PacketHandler {
    {
      std::lock_guard lock(seen->mu);
      seen->track = track;
    }
    return [seen](std::span<const uint8_t> rtp) {
      std::lock_guard lock(seen->mu);
      if (!IceLoop::Shared()->InLoopThread()) ++seen->offLoop;
      seen->packets.emplace_back(rtp.begin(), rtp.end());
    };
  });
  s.Negotiate();
  ASSERT_TRUE(s.Connected());
  s.browser->StartSending();
  auto count = [&] {
    std::lock_guard lock(seen->mu);
    return seen->packets.size();
  };
  ASSERT_TRUE(Eventually([&] { return count() >= 30; }, 10s));

  {
    std::lock_guard lock(seen->mu);
    ASSERT_TRUE(seen->track);
    EXPECT_EQ(seen->track->TransceiverIndex(), 0u);
    EXPECT_EQ(seen->track->StreamId(), "browser-mic");
    EXPECT_EQ(seen->offLoop, 0);
    uint16_t previous = 0;
    for (std::size_t i = 0; i < seen->packets.size(); ++i) {
      auto h = ParseRtp(seen->packets[i]);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->ssrc, seen->track->Ssrc());
      EXPECT_EQ(h->payloadSize, 60u);
      if (i) {
        EXPECT_EQ(static_cast<uint16_t>(h->sequence - previous), 1u) << i;
      }
      previous = h->sequence;
    }
  }
  // The thread-per-track handler is not started.
  EXPECT_TRUE(s.server.Tracks().empty());

  s.server.pc().Close();
  const auto atClose = count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(), atClose);
}

TEST(PeerConnection, ConnectsOverLoopbackCandidatesAlone) {
  Session s(loopbackOnly(), loopbackOnly());
  s.server.Add("speaker-a");
  s.Negotiate();
  ASSERT_TRUE(s.Connected()) << s.server.pc().FailureReason();
  s.server.StartWriting();
  s.browser->StartSending();
  EXPECT_TRUE(s.browser->WaitFor([](auto& r) { return r.count("speaker-a") && r.at("speaker-a").packets >= 10; }, 10s));
  EXPECT_TRUE(Eventually([&] { return s.server.ReceivedCount() >= 10; }, 10s));
  std::set<std::string> addresses;
  for (const auto& c : s.toBrowser.All()) addresses.insert(ParseIceCandidate(c.candidate)->address);
  EXPECT_TRUE(addresses.count("127.0.0.1"));
  for (const auto& a : addresses) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
  // The local description carries what was gathered.
  EXPECT_NE(s.server.pc().LocalDescription().find("a=candidate:"), std::string::npos);
}

std::vector<MediaSection> mediaOf(const std::string& sdp) {
  auto sd = ParseSdp(sdp);
  EXPECT_TRUE(sd) << sd.error().message;
  return sd ? sd->media : std::vector<MediaSection>{};
}

TEST(PeerConnection, RenegotiatesTracksWithoutDisturbingOthers) {
  Session s;
  s.server.Add("a");
  s.server.Add("b");
  s.Negotiate();
  ASSERT_TRUE(s.Connected());
  s.server.StartWriting();
  s.browser->StartSending();
  auto has = [&](const std::string& id, uint64_t n) {
    return s.browser->WaitFor([&](auto& r) { return r.count(id) && r.at(id).packets >= n; }, 10s);
  };
  ASSERT_TRUE(has("a", 10) && has("b", 10));

  // Until the exchange that carries its m-line, a new track sends nothing: the browser
  // would know neither its SSRC nor its stream.
  auto c = s.server.Add("c");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c->Stats().packets, 0u) << "sent before its m-line was negotiated";
  auto offer = mediaOf(Negotiate(s.server.pc(), *s.browser));
  ASSERT_EQ(offer.size(), 4u);
  EXPECT_TRUE(has("c", 10));

  // A track removed and another added in the same round: the freed m-line has not been
  // negotiated inactive yet, so the new track gets an m-line of its own.
  s.server.Remove("a");
  s.server.Add("d");
  offer = mediaOf(Negotiate(s.server.pc(), *s.browser));
  ASSERT_EQ(offer.size(), 5u);
  const std::string freedMid = offer[1].mid;
  EXPECT_EQ(offer[1].EffectiveDirection(), Direction::Inactive);
  EXPECT_TRUE(offer[1].ssrcs.empty());
  EXPECT_EQ(offer[4].msidStream, "d");
  EXPECT_TRUE(has("d", 10));
  const uint64_t aCount = s.browser->Received()["a"].packets;

  // Now the inactive m-line is free and the next track takes it, keeping its mid.
  s.server.Add("e");
  offer = mediaOf(Negotiate(s.server.pc(), *s.browser));
  ASSERT_EQ(offer.size(), 5u);
  EXPECT_EQ(offer[1].mid, freedMid);
  EXPECT_EQ(offer[1].EffectiveDirection(), Direction::SendOnly);
  EXPECT_EQ(offer[1].msidStream, "e");
  ASSERT_TRUE(offer[1].PrimarySsrc());
  EXPECT_EQ(offer[1].SsrcAttribute(*offer[1].PrimarySsrc(), "msid"), "e e");
  EXPECT_TRUE(has("e", 10));

  // The source behind "b" restarts (new SSRC, new numbering): the browser sees one stream.
  const uint64_t bBefore = s.browser->Received()["b"].packets;
  s.server.Restart("b", 4242);
  EXPECT_TRUE(has("b", bBefore + 20));
  s.server.StopWriting();
  std::this_thread::sleep_for(100ms);

  auto r = s.browser->Received();
  EXPECT_EQ(r["a"].packets, aCount) << "a removed track keeps quiet";
  for (const std::string id : {"b", "c", "d", "e"}) {
    EXPECT_EQ(r[id].ssrcs.size(), 1u) << id;
    EXPECT_EQ(r[id].missing, 0u) << id;
    EXPECT_EQ(r[id].outOfOrder, 0u) << id;
    EXPECT_EQ(r[id].timestampRegressions, 0u) << id;
  }
  EXPECT_EQ(s.server.pc().State(), PeerState::Connected);
}

TEST(PeerConnection, PeerClosingIsFailureAndCloseEndsEverything) {
  Session s;
  auto sender = s.server.Add("a");
  s.Negotiate();
  ASSERT_TRUE(s.Connected());
  s.browser->StartSending();
  ASSERT_TRUE(Eventually([&] { return s.server.ReceivedCount() >= 5; }, 10s));
  auto tracks = s.server.Tracks();
  ASSERT_EQ(tracks.size(), 1u);

  // The browser closes: its close_notify tells us at once.
  s.browser->StopSending();
  s.browser->Connection().Close();
  EXPECT_TRUE(s.browserLog.WaitFor(PeerState::Closed, 1s));
  EXPECT_TRUE(s.server.log.WaitFor(PeerState::Failed, 5s));
  EXPECT_EQ(s.server.pc().FailureReason(), "closed by the peer");

  s.server.pc().Close();
  EXPECT_TRUE(s.server.log.WaitFor(PeerState::Closed, 1s));
  EXPECT_EQ(s.server.pc().State(), PeerState::Closed);
  EXPECT_TRUE(sender->Ended());
  EXPECT_FALSE(sender->ReadRTCP());
  EXPECT_FALSE(sender->Track()->WriteRTP(SyntheticOpus(1, 20, 40).Next()));
  EXPECT_TRUE(tracks[0]->Ended());
  EXPECT_FALSE(s.server.pc().CreateOffer());
  EXPECT_FALSE(s.server.pc().AddTrack(LocalTrack::Create("x", "x")));
}

// Answers from a real exchange, then spoiled one way each.
TEST(PeerConnection, RejectsMalformedDescriptionsAndKeepsWorking) {
  Session s;
  s.server.Add("a");
  auto offer = s.server.pc().CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(s.server.pc().SetLocalDescription(SdpType::Offer, *offer));
  auto answer = s.browser->Answer(*offer);
  ASSERT_TRUE(answer);

  auto replace = [&](std::string from, std::string to) {
    std::string a = *answer;
    for (auto at = a.find(from); at != std::string::npos; at = a.find(from, at + to.size())) {
      a.replace(at, from.size(), to);
    }
    return a;
  };
  auto dropSecondSection = [&] {
    const auto first = answer->find("m=audio");
    const auto second = answer->find("m=audio", first + 1);
    std::string a = answer->substr(0, second);
    for (auto at = a.find("a=group:BUNDLE 0 1"); at != std::string::npos; at = std::string::npos) {
      a.replace(at, 18, "a=group:BUNDLE 0");
    }
    return a;
  };
  const std::string fingerprintLine = [&] {
    const auto at = answer->find("a=fingerprint:");
    return answer->substr(at, answer->find("\r\n", at) + 2 - at);
  }();
  struct Case {
    const char* name;
    std::string sdp;
  };
  const Case cases[] = {
      {"garbage", "hello"},
      {"empty", ""},
      {"one section fewer", dropSecondSection()},
      {"mid changed", replace("a=mid:1", "a=mid:7")},
      {"no fingerprint", replace(fingerprintLine, "")},
      {"setup actpass", replace("a=setup:active", "a=setup:actpass")},
      {"no rtcp-mux", replace("a=rtcp-mux\r\n", "")},
      {"codec missing", replace("a=rtpmap:111 opus/48000/2", "a=rtpmap:111 PCMU/8000")},
      {"no ICE password", replace("a=ice-pwd:", "a=x-ice-pwd:")},
      {"not SRTP", replace("UDP/TLS/RTP/SAVPF", "RTP/AVP")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(s.server.pc().SetRemoteDescription(SdpType::Answer, c.sdp)) << c.name;
    EXPECT_FALSE(s.server.pc().HasRemoteDescription()) << c.name;
  }
  EXPECT_EQ(s.server.pc().State(), PeerState::New);
  // An offer where an answer belongs, and an answer set as a local offer.
  EXPECT_FALSE(s.server.pc().SetRemoteDescription(SdpType::Offer, *answer));
  EXPECT_FALSE(s.server.pc().SetLocalDescription(SdpType::Offer, *answer));

  // Candidates before any remote description are refused.
  const IceCandidateInit good{"candidate:1 1 udp 2122260223 192.0.2.9 40000 typ host", "0", 0, std::nullopt};
  EXPECT_FALSE(s.server.pc().AddRemoteCandidate(good));

  ASSERT_TRUE(s.server.pc().SetRemoteDescription(SdpType::Answer, *answer));
  s.toBrowser.Ready();
  s.toServer.Ready();
  ASSERT_TRUE(s.Connected());

  const std::string ufrag = [&] {
    const auto at = answer->find("a=ice-ufrag:") + 12;
    return answer->substr(at, answer->find("\r\n", at) - at);
  }();
  struct CandidateCase {
    const char* name;
    IceCandidateInit c;
    bool ok;
  };
  const CandidateCase candidates[] = {
      {"valid", good, true},
      {"valid by index and ufrag", {good.candidate, std::nullopt, 1, ufrag}, true},
      {"mDNS is skipped", {"candidate:2 1 udp 2122260223 4f1c3b2a-1d.local 40001 typ host", "0", 0, {}}, true},
      {"TCP is skipped", {"candidate:3 1 tcp 1518280447 192.0.2.9 9 typ host tcptype active", "0", 0, {}}, true},
      {"end of candidates", {"", "0", 0, {}}, true},
      {"no prefix", {"1 1 udp 2122260223 192.0.2.9 40000 typ host", "0", 0, {}}, false},
      {"too few fields", {"candidate:1 1 udp 2122260223 192.0.2.9", "0", 0, {}}, false},
      {"bad port", {"candidate:1 1 udp 2122260223 192.0.2.9 70000 typ host", "0", 0, {}}, false},
      {"bad priority", {"candidate:1 1 udp high 192.0.2.9 40000 typ host", "0", 0, {}}, false},
      {"bad type", {"candidate:1 1 udp 2122260223 192.0.2.9 40000 typ bogus", "0", 0, {}}, false},
      {"bad address", {"candidate:1 1 udp 2122260223 192.0.2.9/24 40000 typ host", "0", 0, {}}, false},
      {"bad transport", {"candidate:1 1 sctp 2122260223 192.0.2.9 40000 typ host", "0", 0, {}}, false},
      {"unknown mid", {good.candidate, "9", std::nullopt, {}}, false},
      {"index out of range", {good.candidate, std::nullopt, 7, {}}, false},
      {"neither mid nor index", {good.candidate, std::nullopt, std::nullopt, {}}, false},
      {"other ufrag", {good.candidate, "0", 0, "zzzz"}, false},
  };
  for (const auto& c : candidates) {
    EXPECT_EQ(s.server.pc().AddRemoteCandidate(c.c).has_value(), c.ok) << c.name;
  }

  // Malformed outgoing RTP is refused by the track, and nothing reaches the browser.
  auto sender = s.server.Add("writer-check");  // not negotiated: not attached to an m-line yet
  auto track = LocalTrack::Create("loose", "loose");
  EXPECT_FALSE(track->WriteRTP(SyntheticOpus(1, 20, 40).Next())) << "track not in a connection";
  const std::vector<uint8_t> shortPacket = {0x80, 111, 0, 1};
  auto wrongType = SyntheticOpus(1, 20, 40, 0).Next();
  EXPECT_FALSE(sender->Track()->WriteRTP(shortPacket));
  EXPECT_FALSE(sender->Track()->WriteRTP(wrongType));
  EXPECT_EQ(s.server.pc().State(), PeerState::Connected);
}

}  // namespace
}  // namespace velmora::rtc

// GLib's mutexes are futex-based and invisible to ThreadSanitizer, so libnice's own locking
// of its send path shows up as races in TSan builds; they are not ours to report.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libnice.so\nrace:libgio-2.0.so\nrace:libglib-2.0.so\n";
}

namespace velmora::rtc {
namespace {

using namespace testing;

// One packet to many listeners at once, as forwarding does: every listener gets each
// packet once, numbered on its own track, and tracks that are not connected are skipped.
TEST(PeerConnection, FansOutPacketsToManyListeners) {
  constexpr int kListeners = 4;
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<std::shared_ptr<LocalTrack>> tracks;
  for (int i = 0; i < kListeners; ++i) {
    sessions.push_back(std::make_unique<Session>());
    tracks.push_back(sessions.back()->server.Add("speaker")->Track());
    sessions.back()->Negotiate();
  }
  for (auto& s : sessions) ASSERT_TRUE(s->Connected());
  tracks.push_back(LocalTrack::Create("loose", "loose"));  // in no connection
  tracks.push_back(nullptr);

  SyntheticOpus source(99, 20, 50);
  constexpr int kPackets = 60;
  for (int i = 0; i < kPackets; ++i) {
    EXPECT_EQ(WriteRTPToTracks(tracks, source.Next()), std::size_t{kListeners});
    std::this_thread::sleep_for(2ms);
  }
  for (auto& s : sessions) {
    EXPECT_TRUE(s->browser->WaitFor([](auto& r) { return r.count("speaker") && r.at("speaker").packets == kPackets; }, 5s));
    auto r = s->browser->Received()["speaker"];
    EXPECT_EQ(r.packets, std::size_t{kPackets});
    EXPECT_EQ(r.missing, 0u);
    EXPECT_EQ(r.outOfOrder, 0u);
  }
}

}  // namespace
}  // namespace velmora::rtc

namespace velmora::rtc {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

// A connected peer that puts whatever it likes on the wire: its own ICE agent, DTLS client
// and bare libsrtp2 context, so it can seal packets that no sender of ours would write.
// Its answer is one made by a real answering connection, with the ICE and DTLS parameters
// swapped for its own.
class ForgingPeer {
 public:
  explicit ForgingPeer(std::shared_ptr<PeerConnection> server)
      : server_(std::move(server)), loop_(IceLoop::Create()), cert_(*DtlsCertificate::Generate()) {
    server_->OnLocalCandidate([this](const IceCandidateInit& c) {
      std::lock_guard lock(mu_);
      toPeer_.push_back(c.candidate);
    });
  }
  ~ForgingPeer() {
    server_->Close();
    loop_->Call([this] {
      if (agent_) agent_->Close();
      agent_.reset();
      dtls_.reset();
    });
    if (srtp_) srtp_dealloc(srtp_);
  }

  // Negotiates with the server and connects; `signalSsrc` false leaves the a=ssrc lines out
  // of the answer, so that the server learns the SSRC from the first packet.
  void Connect(bool signalSsrc) {
    auto offer = server_->CreateOffer();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(server_->SetLocalDescription(SdpType::Offer, *offer));
    auto offered = ParseSdp(*offer);
    ASSERT_TRUE(offered);
    const TransportAttributes serverTransport = offered->EffectiveTransport(0);

    IceAgentConfig cfg;
    cfg.controlling = false;
    cfg.localAddresses = {"127.0.0.1"};
    IceAgentCallbacks cb;
    cb.onCandidate = [this](std::string c) {
      std::lock_guard lock(mu_);
      toServer_.push_back(std::move(c));
    };
    cb.onSelectedPair = [this] {
      if (dtls_ && dtls_->GetState() == DtlsTransport::State::New) dtls_->Start();
    };
    cb.onData = [this](std::span<const uint8_t> d) {
      if (dtls_ && ClassifyPacket(d) == PacketKind::Dtls) dtls_->HandleDatagram(d);
    };
    auto agent = loop_->Call([&] { return IceAgent::Create(loop_, cfg, cb); });
    ASSERT_TRUE(agent) << agent.error().message;
    agent_ = *agent;

    auto answerer = *PeerConnection::Create(loopbackOnly());
    ASSERT_TRUE(answerer->SetRemoteDescription(SdpType::Offer, *offer));
    ASSERT_TRUE(answerer->AddTrack(LocalTrack::Create("mic", "forger")));
    auto made = answerer->CreateAnswer();
    answerer->Close();
    ASSERT_TRUE(made);
    auto answer = ParseSdp(*made);
    ASSERT_TRUE(answer);
    auto own = [&](TransportAttributes& t) {
      if (t.iceUfrag.empty()) return;
      t.iceUfrag = agent_->LocalUfrag();
      t.icePwd = agent_->LocalPassword();
      t.fingerprint = cert_->Sha256();
    };
    own(answer->transport);
    for (auto& m : answer->media) own(m.transport);
    ASSERT_TRUE(answer->media[0].PrimarySsrc());
    ssrc_ = *answer->media[0].PrimarySsrc();
    if (!signalSsrc) answer->media[0].ssrcs.clear();
    ASSERT_TRUE(server_->SetRemoteDescription(SdpType::Answer, BuildSdp(*answer)));

    loop_->Call([&] {
      (void)agent_->SetRemoteCredentials(serverTransport.iceUfrag, serverTransport.icePwd);
      dtls_ = *DtlsTransport::Create(cert_, DtlsTransport::Role::Client, serverTransport.fingerprint,
                                     [agent = agent_](std::span<const uint8_t> d) { agent->Send(d); });
      agent_->Gather();
    });
    // Candidates both ways and the DTLS retransmission timer, driven from here.
    const auto until = std::chrono::steady_clock::now() + 20s;
    bool connected = false;
    while (!connected && std::chrono::steady_clock::now() < until) {
      std::vector<std::string> toPeer, toServer;
      {
        std::lock_guard lock(mu_);
        toPeer.swap(toPeer_);
        toServer.swap(toServer_);
      }
      for (const auto& c : toServer) {
        (void)server_->AddRemoteCandidate({c, "0", 0, agent_->LocalUfrag()});
      }
      connected = loop_->Call([&] {
        for (const auto& c : toPeer) (void)agent_->AddRemoteCandidate(c);
        if (dtls_->GetState() == DtlsTransport::State::Handshaking) {
          auto wait = dtls_->NextTimeout();
          if (wait && wait->count() == 0) dtls_->HandleTimeout();
        }
        return dtls_->GetState() == DtlsTransport::State::Connected;
      });
      if (!connected) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(connected) << "DTLS: " << loop_->Call([&] { return dtls_->FailureReason(); });
    ASSERT_TRUE(Eventually([&] { return server_->State() == PeerState::Connected; }, 10s));
    auto keys = loop_->Call([&] { return dtls_->ExportSrtpKeys(); });
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->profile, SrtpProfile::AeadAes128Gcm);
    local_ = keys->local;
    srtp_ = makeSealer(local_);
    ASSERT_TRUE(srtp_);
  }

  uint32_t Ssrc() const { return ssrc_; }

  // Seals with the session's keys (or with others), as any RTP packet, whatever it carries.
  Bytes Seal(Bytes plain, bool ownKeys = true) {
    srtp_t ctx = srtp_;
    if (!ownKeys) {
      SrtpKeys other = local_;
      other.key[0] ^= 1;
      ctx = makeSealer(other);
    }
    int n = static_cast<int>(plain.size());
    plain.resize(plain.size() + SRTP_MAX_TRAILER_LEN);
    EXPECT_EQ(srtp_protect(ctx, plain.data(), &n), srtp_err_status_ok);
    plain.resize(static_cast<std::size_t>(n));
    if (!ownKeys) srtp_dealloc(ctx);
    return plain;
  }
  void Send(const Bytes& wire) { EXPECT_TRUE(agent_->Send(wire)); }

 private:
  static srtp_t makeSealer(const SrtpKeys& keys) {
    Bytes master(keys.key);
    master.insert(master.end(), keys.salt.begin(), keys.salt.end());
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = master.data();
    srtp_t ctx = nullptr;
    return srtp_create(&ctx, &policy) == srtp_err_status_ok ? ctx : nullptr;
  }

  std::shared_ptr<PeerConnection> server_;
  std::shared_ptr<IceLoop> loop_;
  std::shared_ptr<const DtlsCertificate> cert_;
  std::shared_ptr<IceAgent> agent_;        // loop thread, except Send
  std::unique_ptr<DtlsTransport> dtls_;    // loop thread
  std::mutex mu_;
  std::vector<std::string> toPeer_, toServer_;
  uint32_t ssrc_ = 0;
  SrtpKeys local_;
  srtp_t srtp_ = nullptr;
};

// Only packets that authenticate, carry the negotiated codec, fit the receive buffer and
// belong to the one stream the m-line admits reach the packet handler; everything else a
// connected peer sends is dropped without a trace, and the stream goes on.
class ForgedRtp : public ::testing::TestWithParam<bool> {};

TEST_P(ForgedRtp, NeverReachesThePacketHandler) {
  const bool signalled = GetParam();
  auto server = *PeerConnection::Create(loopbackOnly());
  struct Seen {
    std::mutex mu;
    std::vector<Bytes> packets;
    int tracks = 0;
  };
  auto seen = std::make_shared<Seen>();
  server->OnTrackPackets([seen](const std::shared_ptr<RemoteTrack>&) -> PeerConnection::PacketHandler {
    std::lock_guard lock(seen->mu);
    ++seen->tracks;
    return [seen](std::span<const uint8_t> rtp) {
      std::lock_guard lock(seen->mu);
      seen->packets.emplace_back(rtp.begin(), rtp.end());
    };
  });
  ASSERT_TRUE(server->AddReceiveOnlyTransceiver());
  ForgingPeer peer(server);
  ASSERT_NO_FATAL_FAILURE(peer.Connect(signalled));

  uint16_t seq = 4000;
  auto rtp = [&](uint32_t ssrc, uint8_t pt, std::size_t size) {
    Bytes p(size, 0);
    p[0] = 0x80;
    p[1] = pt;
    WriteU16(&p[2], seq++);
    WriteU32(&p[4], seq * 960u);
    WriteU32(&p[8], ssrc);
    for (std::size_t i = 12; i < size; ++i) p[i] = static_cast<uint8_t>(i + seq);
    return p;
  };
  std::vector<Bytes> delivered;  // what the handler must have seen, in order
  auto count = [&] {
    std::lock_guard lock(seen->mu);
    return seen->packets.size();
  };
  // A good packet after each forged one: once it is through, so is the forged one before it.
  auto sendGood = [&](std::size_t size = 72) {
    Bytes plain = rtp(peer.Ssrc(), 111, size);
    const Bytes wire = peer.Seal(plain);
    delivered.push_back(std::move(plain));
    peer.Send(wire);
    EXPECT_TRUE(Eventually([&] { return count() >= delivered.size(); }, 5s));
    return wire;
  };
  const Bytes first = sendGood();
  sendGood(kMaxRtpPacketSize);  // the largest packet is still taken

  const Bytes oneStream = peer.Seal(rtp(peer.Ssrc() + 1, 111, 72));
  Bytes spoiledTag = peer.Seal(rtp(peer.Ssrc(), 111, 72));
  spoiledTag.back() ^= 1;
  Bytes spoiledPayload = peer.Seal(rtp(peer.Ssrc(), 111, 72));
  spoiledPayload[40] ^= 1;
  Bytes badPadding = rtp(peer.Ssrc(), 111, 72);
  badPadding[0] |= 0x20;  // padding, with a count of 0
  badPadding.back() = 0;
  const struct {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"a second SSRC, beyond the one stream of the m-line", oneStream},
      {"payload type 0, not negotiated", peer.Seal(rtp(peer.Ssrc(), 0, 72))},
      {"payload type 112, not negotiated", peer.Seal(rtp(peer.Ssrc(), 112, 72))},
      {"one byte over the largest RTP packet", peer.Seal(rtp(peer.Ssrc(), 111, kMaxRtpPacketSize + 1))},
      {"larger than the receive buffer", peer.Seal(rtp(peer.Ssrc(), 111, kMaxRtpPacketSize + kSrtpMaxOverhead))},
      {"a jumbo datagram", peer.Seal(rtp(peer.Ssrc(), 111, 9000))},
      {"tag does not check", spoiledTag},
      {"payload changed", spoiledPayload},
      {"sealed with another key", peer.Seal(rtp(peer.Ssrc(), 111, 72), false)},
      {"invalid padding, sealed", peer.Seal(badPadding)},
      {"replay of a delivered packet", first},
  };
  for (const auto& c : cases) {
    peer.Send(c.wire);
    sendGood();
    std::lock_guard lock(seen->mu);
    ASSERT_EQ(seen->packets.size(), delivered.size()) << c.name;
    EXPECT_EQ(seen->packets.back(), delivered.back()) << c.name;
  }
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->packets, delivered);
  EXPECT_EQ(seen->tracks, 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, ForgedRtp, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SsrcSignalled" : "SsrcLearned"; });

}  // namespace
}  // namespace velmora::rtc
