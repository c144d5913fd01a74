/*
 * Checks the ICE helpers: the parsers for server URLs and candidate lines, and the loop that runs
 * posted work and timers on a thread of its own. The parser tests are mostly tables of accepted or
 * rejected text. The loop tests share local variables with callbacks on the loop thread, so they
 * read plain ones only after a Call has returned and use atomics for the timer counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "rtc/ice_agent.h"
#include "rtc/ice_candidate.h"
#include "rtc/ice_loop.h"

namespace velmora::rtc {
namespace {

using namespace std::chrono_literals;
using Kind = IceServerEntry::Kind;

TEST(IceUrl, ParsesStunAndTurnForms) {
  struct Case {
    const char* url;
    Kind kind;
    const char* host;
    uint16_t port;
  };
  // Covers the defaults and the leniency: a missing port becomes 3478, TURN without a transport
  // means UDP, scheme and query are matched in any case, and the brackets of an IPv6 address are
  // dropped from the host.
  const Case cases[] = {
      {"stun:stun.example.org", Kind::Stun, "stun.example.org", 3478},
      {"stun:192.0.2.1:19302", Kind::Stun, "192.0.2.1", 19302},
      {"STUN:[2001:db8::1]:3479", Kind::Stun, "2001:db8::1", 3479},
      {"turn:turn.example.org", Kind::TurnUdp, "turn.example.org", 3478},
      {"turn:turn.example.org:443?transport=tcp", Kind::TurnTcp, "turn.example.org", 443},
      {"turn:[::1]?transport=udp", Kind::TurnUdp, "::1", 3478},
      {"turn:10.0.0.1:5000?Transport=TCP", Kind::TurnTcp, "10.0.0.1", 5000},
  };
  for (const auto& c : cases) {
    auto e = ParseIceUrl(c.url);
    ASSERT_TRUE(e) << c.url << ": " << e.error().message;
    EXPECT_EQ(e->kind, c.kind) << c.url;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
  }
}

TEST(IceUrl, RejectsMalformedAndUnsupported) {
  // The secure schemes are refused as unsupported, and a STUN URL may carry no query. Ports 0 and
  // 65536 sit just outside the valid range.
  for (const char* url : {"", "stun", "http://example.org", "turns:turn.example.org:5349?transport=tcp",
                          "stuns:stun.example.org", "stun:", "stun::3478", "stun:host:0", "stun:host:65536",
                          "stun:host:", "stun:host:abc", "stun:host?transport=udp", "turn:host?transport=sctp",
                          "turn:host?foo=bar", "turn:[::1", "turn:[::1]x", "turn:user@host", "turn:host/path"}) {
    EXPECT_FALSE(ParseIceUrl(url)) << url;
  }
}

TEST(IceCandidateText, ParsesBrowserCandidates) {
  // The trailing generation, ufrag and network-cost pairs have no check here, but they must not
  // make the parse fail.
  auto c = ParseIceCandidate(
      "candidate:842163049 1 udp 1677729535 192.0.2.7 50000 typ srflx raddr 10.0.0.2 rport 50001 "
      "generation 0 ufrag Xy7/ network-cost 999");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->foundation, "842163049");
  EXPECT_EQ(c->component, 1u);
  EXPECT_EQ(c->transport, "udp");
  EXPECT_EQ(c->priority, 1677729535u);
  EXPECT_EQ(c->address, "192.0.2.7");
  EXPECT_EQ(c->port, 50000);
  EXPECT_EQ(c->type, "srflx");
  EXPECT_EQ(c->relatedAddress, "10.0.0.2");
  EXPECT_EQ(c->relatedPort, 50001);
  EXPECT_FALSE(c->IsMdns());

  // The a= prefix of an SDP line is accepted, and the transport name comes back in lower case.
  auto m = ParseIceCandidate("a=candidate:1 1 UDP 2122260223 4f1c3b2a-1d0e.local 40001 typ host");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->IsMdns());
  EXPECT_EQ(m->transport, "udp");
  auto t = ParseIceCandidate("candidate:3 1 tcp 1518280447 ::1 9 typ host tcptype active");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tcpType, "active");
}

TEST(IceCandidateText, RejectsMalformed) {
  // Most entries spoil one field of a valid line: component, priority or port 0, a missing or
  // wrong keyword, an attribute without its value. 4294967296 is one more than a 32-bit priority
  // can hold.
  for (const char* text : {
           "", "candidate:", "1 1 udp 1 192.0.2.1 1 typ host", "candidate:1 1 udp 1 192.0.2.1 1 type host",
           "candidate:1 0 udp 1 192.0.2.1 1 typ host", "candidate:1 1 udp 0 192.0.2.1 1 typ host",
           "candidate:1 1 udp 1 192.0.2.1 0 typ host", "candidate:1 1 udp 1 192.0.2.1 1 typ relay raddr",
           "candidate:1 1 udp 1 192.0.2.1 1 typ host rport x", "candidate:1 1 udp 1 192.0.2.1 1 typ host tcptype x",
           "candidate:1 1 udp 1 host_name 1 typ host", "candidate:f\xC3\xA9 1 udp 1 192.0.2.1 1 typ host",
           "candidate:1 1 udp 4294967296 192.0.2.1 1 typ host"}) {
    EXPECT_FALSE(ParseIceCandidate(text)) << text;
  }
}

TEST(IceLoop, RunsPostedWorkInOrderOnItsThread) {
  auto loop = IceLoop::Create();
  std::vector<int> seen;
  std::thread::id worker;
  for (int i = 0; i < 100; ++i) {
    // The vector needs no lock: only the loop thread writes it, and the Call below returns after
    // all the work posted before it has run.
    loop->Post([&, i] {
      seen.push_back(i);
      worker = std::this_thread::get_id();
    });
  }
  const int answer = loop->Call([&] {
    EXPECT_TRUE(loop->InLoopThread());
    // A call made from the loop thread runs at once instead of waiting for itself.
    return loop->Call([] { return 42; });
  });
  EXPECT_EQ(answer, 42);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_FALSE(loop->InLoopThread());
}

TEST(IceLoop, TimersRepeatUntilStopped) {
  auto loop = IceLoop::Create();
  std::atomic<int> ticks{0};
  std::promise<void> three;
  // The callback's result decides whether the timer goes on. Ticks 1 and 2 return true; tick 3
  // fulfils the promise and returns false.
  auto timer = loop->StartTimer(5ms, [&] {
    if (++ticks == 3) three.set_value();
    return ticks < 3;  // the callback ends its own timer
  });
  ASSERT_EQ(three.get_future().wait_for(5s), std::future_status::ready);
  // Six periods, long enough for an unwanted fourth tick to show.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), 3);

  std::atomic<int> other{0};
  auto stopped = loop->StartTimer(5ms, [&] {
    ++other;
    return true;
  });
  // Stop runs on the loop thread, where it cannot overlap a callback, so the count read next has
  // to be final.
  loop->Call([&] { stopped.Stop(); });  // stopping the handle ends it as well
  const int after = other.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(other.load(), after);
}

TEST(IceLoop, SharedLoopLivesWhileUsed) {
  auto a = IceLoop::Shared();
  // The first handle is still held here, so the second request must yield the same loop.
  auto b = IceLoop::Shared();
  EXPECT_EQ(a, b);
  auto separate = IceLoop::Create();
  EXPECT_NE(a, separate);
}

}  // namespace
}  // namespace velmora::rtc
