// Interoperation with Chromium's WebRTC: a headless browser on a page of this test answers
// our offers, sends its (fake) microphone and receives our tracks.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "page_server.h"
#include "rtc/rtp.h"
#include "rtc_fixtures.h"
#include "subprocess.h"
#include "support/temp_dir.h"

namespace velmora::rtc {
namespace {

using namespace testing;

constexpr char kChromium[] = "/usr/bin/chromium";

// The page answers every offer (attaching the microphone to the first, receive-only
// m-line, as the web client does), trickles its candidates, and reports getStats every
// 300 ms as lines: "state <s>" and "inbound <ssrc> <packetsReceived>".
constexpr char kPage[] = R"html(<!doctype html>
<html><body><script>
const post = (path, body) => fetch(path, {method: 'POST', body});
(async () => {
  try {
    const pc = new RTCPeerConnection();
    const mic = await navigator.mediaDevices.getUserMedia({audio: true});
    let micAttached = false;
    pc.onicecandidate = e => {
      if (e.candidate && e.candidate.candidate) {
        post('/candidate', [e.candidate.candidate, e.candidate.sdpMid, e.candidate.sdpMLineIndex,
                            e.candidate.usernameFragment].join('\n'));
      }
    };
    pc.ontrack = e => {
      const a = new Audio();
      a.srcObject = e.streams[0] || new MediaStream([e.track]);
      a.play().catch(() => {});
      post('/track', (e.streams[0] ? e.streams[0].id : '') + ' ' + e.transceiver.mid);
    };
    setInterval(async () => {
      const lines = ['state ' + pc.connectionState];
      (await pc.getStats()).forEach(r => {
        if (r.type === 'inbound-rtp') lines.push('inbound ' + r.ssrc + ' ' + r.packetsReceived);
      });
      post('/stats', lines.join('\n'));
    }, 300);
    for (;;) {
      const r = await fetch('/poll');
      if (r.status !== 200) continue;
      const m = await r.json();
      if (m.type === 'offer') {
        await pc.setRemoteDescription({type: 'offer', sdp: m.sdp});
        if (!micAttached) {
          const t = pc.getTransceivers()[0];
          await t.sender.replaceTrack(mic.getAudioTracks()[0]);
          t.direction = 'sendrecv';
          micAttached = true;
        }
        await pc.setLocalDescription(await pc.createAnswer());
        await post('/answer', pc.localDescription.sdp);
      } else if (m.type === 'candidate') {
        await pc.addIceCandidate({candidate: m.candidate, sdpMid: m.sdpMid, sdpMLineIndex: m.sdpMLineIndex});
      }
    }
  } catch (e) {
    post('/error', String(e && e.stack || e));
  }
})();
</script></body></html>)html";

struct PageStats {
  std::string state;
  std::map<uint32_t, uint64_t> inbound;  // ssrc -> packets received
};

// Reads word by word, so line breaks do not matter and unknown words are skipped. "state
// connected" followed by "inbound 1234 57" gives state "connected" and inbound[1234] = 57. If an
// ssrc comes twice, the later count wins.
PageStats parseStats(const std::string& body) {
  PageStats s;
  std::istringstream in(body);
  std::string kind;
  while (in >> kind) {
    if (kind == "state") {
      in >> s.state;
    } else if (kind == "inbound") {
      uint32_t ssrc = 0;
      uint64_t packets = 0;
      in >> ssrc >> packets;
      s.inbound[ssrc] = packets;
    }
  }
  return s;
}

// The test's peer connection and the browser's talk through the page server: offers and candidates
// go out by Send, and answers, candidates and statistics come back as posts. Callbacks run on
// other threads, so what they share with the test is guarded by mu_.
class Chromium : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, with page_ and
    // browser_ null.
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
    page_ = std::make_unique<PageServer>(kPage);
    // Each report replaces the whole snapshot, so a stream missing from the newest report is
    // missing from stats_ too.
    page_->OnPost("/stats", [this](const std::string& body) {
      std::lock_guard lock(mu_);
      stats_ = parseStats(body);
      cv_.notify_all();
    });
    page_->OnPost("/candidate", [this](const std::string& body) {
      std::vector<std::string> f;
      std::istringstream in(body);
      for (std::string line; std::getline(in, line);) f.push_back(line);
      IceCandidateInit c;
      // The fields go by position: candidate, sdpMid, sdpMLineIndex, usernameFragment. getline
      // yields no line for an empty last field, so f can be shorter than four and each size is
      // checked.
      if (!f.empty()) c.candidate = f[0];
      if (f.size() > 1 && f[1] != "null") c.sdpMid = f[1];
      // std::stoi throws on an empty string, so an empty index is left unset.
      if (f.size() > 2 && f[2] != "null" && !f[2].empty()) c.sdpMLineIndex = static_cast<uint16_t>(std::stoi(f[2]));
      if (f.size() > 3 && f[3] != "null" && f[3] != "undefined") c.usernameFragment = f[3];
      // The browser trickles candidates as soon as it has set its answer locally, so they can
      // arrive before negotiate has applied that answer here. Until then they wait in early_.
      std::unique_lock lock(mu_);
      if (!remoteSet_) {
        early_.push_back(c);
        return;
      }
      // The lock is released before calling into the peer connection, whose own candidate callback
      // takes mu_ as well.
      lock.unlock();
      (void)server_.pc().AddRemoteCandidate(c);
    });
    // Gathering starts when the offer is set locally, so candidates can come before the
    // offer has gone out; the page may only see them after it.
    server_.pc().OnLocalCandidate([this](const IceCandidateInit& c) {
      std::string m = "{\"type\":\"candidate\",\"candidate\":" + PageServer::JsonString(c.candidate) +
                      ",\"sdpMid\":" + PageServer::JsonString(c.sdpMid.value_or("0")) +
                      ",\"sdpMLineIndex\":" + std::to_string(c.sdpMLineIndex.value_or(0)) + "}";
      std::unique_lock lock(mu_);
      // Checking the flag and queueing under one lock pairs with the swap in negotiate: a
      // candidate is either in the queue that negotiate empties or is sent from here, never lost
      // and never sent twice.
      if (!offerSent_) {
        heldCandidates_.push_back(std::move(m));
        return;
      }
      lock.unlock();
      page_->Send(std::move(m));
    });
    // Started last, once the handlers are in place, so that no post from the page comes too early.
    // The fake-media flags supply a microphone and answer the permission prompt without a user.
    browser_ = std::make_unique<Subprocess>(
        std::vector<std::string>{kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                 "--disable-quic", "--no-first-run", "--disable-background-networking",
                                 "--disable-component-update", "--disable-sync",
                                 "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                                 "--allow-loopback-in-peer-connection",
                                 "--autoplay-policy=no-user-gesture-required",
                                 "--user-data-dir=" + profile_.str(), page_->Url()},
        profile_ / "chromium.log");
    ASSERT_TRUE(browser_->Started());
  }

  void TearDown() override {
    server_.StopWriting();
    server_.pc().Close();
    // Null when SetUp skipped the test.
    if (browser_) browser_->Stop();
  }

  // One offer to the page; returns the browser's answer once applied.
  std::string negotiate() {
    auto offer = server_.pc().CreateOffer();
    EXPECT_TRUE(offer);
    // From here on local candidates may arrive. In the first round they collect in
    // heldCandidates_; in later rounds offerSent_ is already true and they go straight to the
    // page.
    EXPECT_TRUE(server_.pc().SetLocalDescription(SdpType::Offer, *offer));
    page_->Send("{\"type\":\"offer\",\"sdp\":" + PageServer::JsonString(*offer) + "}");
    std::vector<std::string> held;
    {
      // The flag is raised only after the offer was handed to the page server, so a candidate sent
      // directly by the callback also follows the offer.
      std::lock_guard lock(mu_);
      offerSent_ = true;
      held.swap(heldCandidates_);
    }
    for (auto& m : held) page_->Send(std::move(m));
    // The long limit also has to cover the browser's start, since the first offer may be queued
    // before the page has loaded.
    auto answer = page_->WaitPost("/answer", 20s);
    if (!answer) {
      ADD_FAILURE() << "no answer from the page; page error: " << page_->WaitPost("/error", 10ms).value_or("none")
                    << "\n" << velmora::testing::ReadAll(profile_ / "chromium.log");
      // An empty string tells the caller that the round failed, so the tests assert on it before
      // they parse the answer.
      return {};
    }
    auto st = server_.pc().SetRemoteDescription(SdpType::Answer, *answer);
    EXPECT_TRUE(st) << st.error().message << "\n" << *answer;
    std::vector<IceCandidateInit> early;
    {
      // Raised only once the answer is applied. Flag and swap share one lock, so a candidate
      // posted meanwhile is either in early_ or added by its own handler.
      std::lock_guard lock(mu_);
      remoteSet_ = true;
      early.swap(early_);
    }
    for (const auto& c : early) (void)server_.pc().AddRemoteCandidate(c);
    return *answer;
  }

  // The predicate is tried at once on the latest snapshot and then after each report. It runs with
  // mu_ held, so it must not lock mu_ itself.
  bool waitStats(const std::function<bool(const PageStats&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(stats_); });
  }

  // Called while the fixture is still being constructed, to initialise server_, so it must not use
  // members declared after that one.
  PeerConfig serverConfig() {
    PeerConfig c;
    c.loopbackCandidates = true;  // the browser runs on this machine
    return c;
  }

  // Declared before the server and the page, whose threads use them.
  std::mutex mu_;
  std::condition_variable cv_;
  PageStats stats_;
  // Neither this flag nor offerSent_ is ever reset: holding candidates back matters only in the
  // first round.
  bool remoteSet_ = false;
  std::vector<IceCandidateInit> early_;
  bool offerSent_ = false;
  std::vector<std::string> heldCandidates_;
  // Declared before browser_, so the profile directory and the log in it outlive the browser
  // process.
  velmora::testing::TempDir profile_;
  Server server_{serverConfig()};
  std::unique_ptr<PageServer> page_;
  std::unique_ptr<Subprocess> browser_;
};

TEST_F(Chromium, AnswersOurOfferAndAudioFlowsBothWays) {
  auto a = server_.Add("speaker-a");
  const std::string answer = negotiate();
  ASSERT_FALSE(answer.empty());
  auto parsed = ParseSdp(answer);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->EffectiveTransport(0).setup, "active");
  // Directions in an answer are the browser's view: it sends on the microphone's m-line and
  // receives on ours.
  EXPECT_EQ(parsed->media[0].EffectiveDirection(), Direction::SendOnly);
  EXPECT_EQ(parsed->media[1].EffectiveDirection(), Direction::RecvOnly);

  ASSERT_TRUE(server_.log.WaitFor(PeerState::Connected, 15s)) << server_.pc().FailureReason();
  // Chromium is the DTLS client, so our preference decides: GCM.
  EXPECT_EQ(server_.pc().NegotiatedProfile(), SrtpProfile::AeadAes128Gcm);
  server_.StartWriting();

  // Chromium's microphone: Opus packets on the receive-only m-line.
  ASSERT_TRUE(Eventually([&] { return server_.ReceivedCount() >= 25; }, 10s));
  auto tracks = server_.Tracks();
  ASSERT_FALSE(tracks.empty());
  // Index 0 ties the incoming audio to the first m-line, where the page attached its microphone.
  EXPECT_EQ(tracks[0]->TransceiverIndex(), 0u);
  for (const auto& p : server_.Received()) {
    auto h = ParseRtp(p);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->payloadType, 111);
    EXPECT_GT(h->payloadSize, 0u);
  }

  // Our track reaches the page.
  EXPECT_TRUE(waitStats([&](const PageStats& s) { return s.inbound.count(a->Ssrc()) && s.inbound.at(a->Ssrc()) > 0; }, 10s));
  // The page posts the stream id, a space and the mid, so only the beginning is compared.
  EXPECT_TRUE(page_->WaitPost("/track", 1s).value_or("").starts_with("speaker-a"));

  // The receiver reports about our track come back through the sender.
  auto rtcp = a->ReadRTCP(6s);
  EXPECT_TRUE(rtcp) << rtcp.error().message;

  // Renegotiation: a second track comes, the first goes inactive; the browser keeps up.
  auto b = server_.Add("speaker-b");
  ASSERT_FALSE(negotiate().empty());
  EXPECT_TRUE(waitStats([&](const PageStats& s) { return s.inbound.count(b->Ssrc()) && s.inbound.at(b->Ssrc()) > 10; }, 10s));
  server_.Remove("speaker-a");
  const std::string third = negotiate();
  ASSERT_FALSE(third.empty());
  auto media = ParseSdp(third)->media;
  // Removing a track keeps its m-line, as SDP requires: the microphone, speaker-a (now inactive)
  // and speaker-b make three.
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media[1].EffectiveDirection(), Direction::Inactive);
  uint64_t before = 0;
  // This predicate is always true, so the call returns at once and only serves to read the current
  // count under the lock. Its result is of no interest.
  waitStats([&](const PageStats& s) { before = s.inbound.count(b->Ssrc()) ? s.inbound.at(b->Ssrc()) : 0; return true; }, 0ms);
  // Measured against the count just read, so packets from before the removal do not pass the
  // check: with 57 counted, at least 68 are needed.
  EXPECT_TRUE(waitStats([&](const PageStats& s) { return s.inbound.count(b->Ssrc()) && s.inbound.at(b->Ssrc()) > before + 10; }, 10s));
  EXPECT_TRUE(waitStats([](const PageStats& s) { return s.state == "connected"; }, 2s));
  EXPECT_EQ(server_.pc().State(), PeerState::Connected);
}

}  // namespace
}  // namespace velmora::rtc
