#pragma once
// Shared helpers for the peer connection tests: trickle between two connections in one
// process, state watching and offer/answer rounds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/peer_connection.h"
#include "rtc/test_peer.h"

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

}  // namespace velmora::rtc::testing
