// Relayed connections through a real TURN server (coturn) that the test starts on
// 127.0.0.1 with REST-style shared-secret credentials.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <filesystem>

#include "rtc/ice_candidate.h"
#include "rtc_fixtures.h"
#include "subprocess.h"
#include "support/temp_dir.h"

namespace velmora::rtc {
namespace {

using namespace testing;

constexpr char kTurnServer[] = "/usr/bin/turnserver";
constexpr char kSecret[] = "relay-test-secret";

// Owns one coturn process. The constructor waits for its TCP listener, so a test checks Ready()
// before it builds peers.
class TurnServer {
 public:
  TurnServer() {
    port_ = FreePort();
    // Each listening port maps to a block of 20 relay ports: 54321 gives 40000 + 321 * 20 = 46420,
    // up to 46439. The highest block ends at 59999, so the value fits uint16_t.
    const uint16_t relayLow = static_cast<uint16_t>(40000 + (port_ % 1000) * 20);
    process_ = std::make_unique<Subprocess>(
        std::vector<std::string>{kTurnServer, "-n", "--listening-ip=127.0.0.1",
                                 "--relay-ip=127.0.0.1", "--listening-port=" + std::to_string(port_),
                                 "--min-port=" + std::to_string(relayLow),
                                 "--max-port=" + std::to_string(relayLow + 19), "--use-auth-secret",
                                 std::string("--static-auth-secret=") + kSecret, "--realm=velmora.test",
                                 "--allow-loopback-peers", "--no-tls", "--no-dtls", "--no-cli",
                                 "--no-multicast-peers", "--userdb=" + dir_ / "turndb",
                                 "--pidfile=" + dir_ / "turn.pid", "--log-file=stdout", "--simple-log"},
        dir_ / "turn.log");
    ready_ = process_->Started() && WaitForTcp(port_, 5s);
  }

  bool Ready() const { return ready_; }
  void Kill() { process_->Kill(); }
  std::string Log() const { return velmora::testing::ReadAll(dir_ / "turn.log"); }

  // The ICE server entry a TURN REST provider would hand out.
  turn::ICEServer Server(const std::string& transport, std::string secret = kSecret) const {
    turn::ICEServer s;
    s.URLs = {"turn:127.0.0.1:" + std::to_string(port_) + "?transport=" + transport};
    s.URLList = true;
    // The username is an expiry time in Unix seconds, here one hour ahead, then a colon and a
    // name. The server recomputes the credential from this text, so it has to be final before the
    // HMAC below.
    s.Username = std::to_string(std::time(nullptr) + 3600) + ":tester";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(s.Username.data()), s.Username.size(), mac, &len);
    // Base64 needs four characters for each started group of three bytes: 20 bytes of SHA-1 give 4
    // * (22 / 3) = 28. EVP_EncodeBlock also writes a closing zero, which lands on the string's own
    // terminator.
    std::string b64(4 * ((len + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, static_cast<int>(len));
    s.Credential = b64;
    return s;
  }

 private:
  // Declared before process_, so it is destroyed after it: the process object goes first, while
  // the directory with its log and database still exists.
  velmora::testing::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Subprocess> process_;
  bool ready_ = false;
};

// The TURN server listens on loopback only, so the clients reach it from loopback.
PeerConfig relayed(const TurnServer& turn, const std::string& transport) {
  PeerConfig c;
  c.iceServers = {turn.Server(transport)};
  c.relayOnly = true;
  c.hostCandidates = false;
  c.loopbackCandidates = true;
  return c;
}

// An empty list would pass the loop without checking anything, hence the first assertion. A failed
// ASSERT leaves only this helper; the calling test goes on.
void expectOnlyRelayCandidates(Trickle& t) {
  ASSERT_FALSE(t.All().empty());
  for (const auto& c : t.All()) {
    auto p = ParseIceCandidate(c.candidate);
    ASSERT_TRUE(p) << c.candidate;
    EXPECT_EQ(p->type, "relay") << c.candidate;
    EXPECT_EQ(p->address, "127.0.0.1");
  }
}

class TurnRelay : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the body can
    // dereference turn_ without a null check.
    if (!std::filesystem::exists(kTurnServer)) GTEST_SKIP() << "coturn is not installed";
    turn_ = std::make_unique<TurnServer>();
    ASSERT_TRUE(turn_->Ready()) << turn_->Log();
  }
  std::unique_ptr<TurnServer> turn_;
};

TEST_P(TurnRelay, CarriesAudioBothWays) {
  Session s(relayed(*turn_, GetParam()), relayed(*turn_, GetParam()));
  auto sender = s.server.Add("speaker-a");
  s.Negotiate();
  ASSERT_TRUE(s.Connected()) << s.server.pc().FailureReason() << "\n" << turn_->Log();
  s.server.StartWriting();
  s.browser->StartSending();
  EXPECT_TRUE(s.browser->WaitFor([](auto& r) { return r.count("speaker-a") && r.at("speaker-a").packets >= 20; }, 10s));
  EXPECT_TRUE(Eventually([&] { return s.server.ReceivedCount() >= 20; }, 10s));
  // An absent stream would also show 0 missing here, since operator[] adds an empty entry to the
  // returned copy; the wait above is what checks that packets came.
  EXPECT_EQ(s.browser->Received()["speaker-a"].missing, 0u);
  // Relayed packets need the agent's TURN framing: the fan-out path hands them to it.
  s.server.StopWriting();
  const std::vector<std::shared_ptr<LocalTrack>> tracks = {sender->Track()};
  SyntheticOpus other(77, 20, 40);
  EXPECT_EQ(WriteRTPToTracks(tracks, other.Next()), 1u);
  expectOnlyRelayCandidates(s.toBrowser);
  expectOnlyRelayCandidates(s.toServer);
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnRelay, ::testing::Values("udp", "tcp"));

TEST(TurnRelayFailure, VanishedPeerIsSeenAsFailed) {
  if (!std::filesystem::exists(kTurnServer)) GTEST_SKIP() << "coturn is not installed";
  TurnServer turn;
  ASSERT_TRUE(turn.Ready()) << turn.Log();
  Session s(relayed(turn, "udp"), relayed(turn, "udp"));
  s.server.Add("speaker-a");
  s.Negotiate();
  ASSERT_TRUE(s.Connected()) << s.server.pc().FailureReason();
  s.browser->StartSending();
  // Media has to flow before the kill, so the failure seen later is the loss of a working path,
  // not a connection that never came up.
  ASSERT_TRUE(Eventually([&] { return s.server.ReceivedCount() >= 5; }, 10s));
  // The only path between the two disappears without a word: consent checks go
  // unanswered and the connection fails.
  turn.Kill();
  EXPECT_TRUE(s.server.log.WaitFor(PeerState::Failed, 30s));
  EXPECT_EQ(s.server.pc().FailureReason(), "ICE failed");
}

TEST(TurnRelayFailure, WrongCredentialsNeverConnect) {
  if (!std::filesystem::exists(kTurnServer)) GTEST_SKIP() << "coturn is not installed";
  TurnServer turn;
  ASSERT_TRUE(turn.Ready()) << turn.Log();
  PeerConfig server = relayed(turn, "udp");
  // Only the server peer gets the wrong key; its username and expiry are still valid, so the
  // credential alone is what coturn refuses.
  server.iceServers = {turn.Server("udp", "not-the-secret")};
  // Shorter than the 10 s wait below, so that wait can outlast the connect timeout.
  server.connectTimeout = 3s;
  Session s(server, relayed(turn, "udp"));
  s.server.Add("speaker-a");
  s.Negotiate();
  EXPECT_TRUE(s.server.log.WaitFor(PeerState::Failed, 10s));
  EXPECT_TRUE(s.toBrowser.All().empty()) << "no relay allocation, no candidate";
  EXPECT_NE(s.server.log.States().front(), PeerState::Connected);
}

}  // namespace
}  // namespace velmora::rtc
