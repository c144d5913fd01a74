#pragma once
// Shared helpers for the peer connection tests: trickle between two connections in one
// process, state watching and offer/answer rounds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "rtc/peer_connection.h"
#include "support/rtc/test_peer.h"

namespace velmora::rtc::testing {

using namespace std::chrono_literals;

// Records every state a connection reports.
class StateLog {
 public:
  void Watch(PeerConnection& pc) {
    pc.OnConnectionStateChange([this](PeerState s) {
      {
        std::lock_guard lock(mu_);
        states_.push_back(s);
      }
      cv_.notify_all();
    });
  }
  bool WaitFor(PeerState s, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::find(states_.begin(), states_.end(), s) != states_.end();
    });
  }
  std::vector<PeerState> States() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PeerState> states_;
};

// Carries one side's trickled candidates to the other, holding them until the other side
// has a remote description (as the media peer does).
class Trickle {
 public:
  Trickle(PeerConnection& from, std::shared_ptr<PeerConnection> to) : to_(std::move(to)) {
    from.OnLocalCandidate([this](const IceCandidateInit& c) {
      {
        std::lock_guard lock(mu_);
        all_.push_back(c);
        if (!ready_) {
          pending_.push_back(c);
          return;
        }
      }
      (void)to_->AddRemoteCandidate(c);
    });
  }
  // Call once the receiving side has its remote description.
  void Ready() {
    std::vector<IceCandidateInit> pending;
    {
      std::lock_guard lock(mu_);
      ready_ = true;
      pending.swap(pending_);
    }
    for (const auto& c : pending) (void)to_->AddRemoteCandidate(c);
  }
  std::vector<IceCandidateInit> All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::shared_ptr<PeerConnection> to_;
  std::mutex mu_;
  bool ready_ = false;
  std::vector<IceCandidateInit> pending_, all_;
};

// One offer/answer round from `offerer` to the test peer.
inline std::string Negotiate(PeerConnection& offerer, TestPeer& answerer) {
  auto offer = offerer.CreateOffer();
  EXPECT_TRUE(offer) << offer.error().message;
  if (!offer) return {};
  EXPECT_TRUE(offerer.SetLocalDescription(SdpType::Offer, *offer));
  auto answer = answerer.Answer(*offer);
  EXPECT_TRUE(answer) << answer.error().message;
  if (!answer) return {};
  auto st = offerer.SetRemoteDescription(SdpType::Answer, *answer);
  EXPECT_TRUE(st) << st.error().message;
  return *offer;
}

// Polls a condition (for values that no handler reports).
template <class F>
bool Eventually(F f, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// The server's side of a session: a receive-only microphone slot and outgoing tracks fed
// by a writer thread with synthetic Opus, one source per track.
class Server {
 public:
  explicit Server(PeerConfig config = {}) {
    auto pc = PeerConnection::Create(std::move(config));
    EXPECT_TRUE(pc) << pc.error().message;
    pc_ = *pc;
    log.Watch(*pc_);
    pc_->OnTrack([this](std::shared_ptr<RemoteTrack> t) {
      {
        std::lock_guard lock(mu_);
        tracks_.push_back(t);
      }
      while (auto p = t->ReadRTP()) {
        std::lock_guard lock(mu_);
        received_.push_back(std::move(*p));
      }
    });
    EXPECT_TRUE(pc_->AddReceiveOnlyTransceiver());
  }
  ~Server() {
    StopWriting();
    pc_->Close();
  }

  std::shared_ptr<RtpSender> Add(const std::string& id) {
    auto track = LocalTrack::Create(id, id);
    auto s = pc_->AddTrack(track);
    EXPECT_TRUE(s) << s.error().message;
    std::lock_guard lock(mu_);
    sources_[id] = std::make_unique<SyntheticOpus>(static_cast<uint32_t>(sources_.size() + 1000), 20, 40);
    senders_[id] = *s;
    return *s;
  }
  void Remove(const std::string& id) {
    std::shared_ptr<RtpSender> s;
    {
      std::lock_guard lock(mu_);
      s = senders_[id];
      senders_.erase(id);
    }
    EXPECT_TRUE(pc_->RemoveTrack(s));
  }
  // Gives a track a new source, as when a speaker reconnects.
  void Restart(const std::string& id, uint32_t ssrc) {
    std::lock_guard lock(mu_);
    sources_[id] = std::make_unique<SyntheticOpus>(ssrc, 20, 40);
  }
  void StartWriting() {
    writing_ = true;
    writer_ = std::thread([this] {
      while (writing_) {
        {
          std::lock_guard lock(mu_);
          for (auto& [id, s] : senders_) (void)s->Track()->WriteRTP(sources_[id]->Next());
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void StopWriting() {
    writing_ = false;
    if (writer_.joinable()) writer_.join();
  }
  std::size_t ReceivedCount() {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  std::vector<std::shared_ptr<RemoteTrack>> Tracks() {
    std::lock_guard lock(mu_);
    return tracks_;
  }
  std::vector<std::vector<uint8_t>> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  PeerConnection& pc() { return *pc_; }
  std::shared_ptr<PeerConnection> shared() { return pc_; }
  StateLog log;

 private:
  std::shared_ptr<PeerConnection> pc_;
  std::mutex mu_;
  std::vector<std::shared_ptr<RemoteTrack>> tracks_;
  std::vector<std::vector<uint8_t>> received_;
  std::map<std::string, std::unique_ptr<SyntheticOpus>> sources_;
  std::map<std::string, std::shared_ptr<RtpSender>> senders_;
  std::atomic<bool> writing_{false};
  std::thread writer_;
};

inline std::unique_ptr<TestPeer> MakeBrowser(PeerConfig config = {}) {
  TestPeer::Options o;
  o.config = std::move(config);
  o.streamId = "browser-mic";
  auto p = TestPeer::Create(std::move(o));
  EXPECT_TRUE(p) << p.error().message;
  return std::move(*p);
}

// Connects the server to a test browser with trickled candidates both ways.
struct Session {
  Server server;
  std::unique_ptr<TestPeer> browser;
  StateLog browserLog;
  Trickle toBrowser, toServer;

  explicit Session(PeerConfig serverConfig = {}, PeerConfig browserConfig = {})
      : server(std::move(serverConfig)),
        browser(MakeBrowser(std::move(browserConfig))),
        toBrowser(server.pc(), browser->SharedConnection()),
        toServer(browser->Connection(), server.shared()) {
    browserLog.Watch(browser->Connection());
  }
  // The handlers point into this object: close both ends before it goes.
  ~Session() {
    server.StopWriting();
    server.pc().Close();
    browser->Connection().Close();
  }
  void Negotiate() {
    rtc::testing::Negotiate(server.pc(), *browser);
    toBrowser.Ready();
    toServer.Ready();
  }
  bool Connected() {
    return server.log.WaitFor(PeerState::Connected, 10s) && browserLog.WaitFor(PeerState::Connected, 10s);
  }
};

}  // namespace velmora::rtc::testing
