/*
 * Checks media keying and protection in memory: DTLS handshakes between two transports, the
 * packing of DTLS records into datagrams, and SRTP sessions that seal and open RTP and RTCP. In
 * the handshake tests each side's output lands in a queue and moves only when the test pumps it,
 * so a test can drop or inject datagrams between steps. The SRTP tests use random keys instead of
 * exported ones, and give them to two sessions in mirrored order so that what one seals the other
 * opens. The parameterised tests run once for each of the two profiles listed near the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <thread>

#include "base/random.h"
#include "rtc/dtls_transport.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/srtp_session.h"

namespace velmora::rtc {
namespace {

using Queue = std::deque<std::vector<uint8_t>>;

// Two DTLS endpoints joined by in-memory datagram queues.
struct Pair {
  std::shared_ptr<const DtlsCertificate> clientCert = *DtlsCertificate::Generate();
  std::shared_ptr<const DtlsCertificate> serverCert = *DtlsCertificate::Generate();
  Queue toServer, toClient;
  // Size of the biggest datagram sent by either side, compared with the MTU after the handshake.
  std::size_t largest = 0;
  // Declared after the queues, so both transports are destroyed before the queues their send
  // callbacks write to.
  std::unique_ptr<DtlsTransport> client, server;

  // A fingerprint passed here replaces the one the client expects of the server; the server still
  // expects the client's real one. The send callbacks keep this and references to the member
  // queues, so a Pair has to stay where it was built.
  explicit Pair(std::optional<Fingerprint> serverSeenByClient = std::nullopt) {
    auto send = [this](Queue& q) {
      return [this, &q](std::span<const uint8_t> d) {
        largest = std::max(largest, d.size());
        q.emplace_back(d.begin(), d.end());
      };
    };
    client = *DtlsTransport::Create(clientCert, DtlsTransport::Role::Client,
                                    serverSeenByClient.value_or(serverCert->Sha256()), send(toServer));
    server = *DtlsTransport::Create(serverCert, DtlsTransport::Role::Server, clientCert->Sha256(),
                                    send(toClient));
  }

  // Delivers queued datagrams until both sides are quiet.
  void pump() {
    // Handling a datagram can queue replies for the other side, so one pass over each queue is not
    // enough; the loop ends only when a pass leaves both empty.
    while (!toServer.empty() || !toClient.empty()) {
      while (!toServer.empty()) {
        auto d = std::move(toServer.front());
        toServer.pop_front();
        server->HandleDatagram(d);
      }
      while (!toClient.empty()) {
        auto d = std::move(toClient.front());
        toClient.pop_front();
        client->HandleDatagram(d);
      }
    }
  }
};

// Builds a 72-byte packet: a 12-byte header and 60 payload bytes that depend on seq, so that
// neighbouring packets differ in content as well as in number.
std::vector<uint8_t> rtpPacket(uint16_t seq, uint32_t ssrc) {
  std::vector<uint8_t> p(12 + 60);
  // Version 2 with no padding, extension or CSRC, which is why the payload starts at byte 12.
  p[0] = 0x80;
  p[1] = 111;
  WriteU16(&p[2], seq);
  WriteU32(&p[4], seq * 960u);
  WriteU32(&p[8], ssrc);
  for (std::size_t i = 12; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + seq);
  return p;
}

TEST(Dtls, HandshakeAgreesOnGcmKeysAndCloses) {
  Pair p;
  p.server->Start();
  p.client->Start();
  p.pump();
  ASSERT_EQ(p.client->GetState(), DtlsTransport::State::Connected) << p.client->FailureReason();
  ASSERT_EQ(p.server->GetState(), DtlsTransport::State::Connected) << p.server->FailureReason();
  EXPECT_LE(p.largest, std::size_t(DtlsTransport::kMtu));
  // A finished handshake leaves no retransmission timer pending.
  EXPECT_FALSE(p.client->NextTimeout());

  auto ck = p.client->ExportSrtpKeys();
  auto sk = p.server->ExportSrtpKeys();
  ASSERT_TRUE(ck && sk);
  EXPECT_EQ(ck->profile, SrtpProfile::AeadAes128Gcm);
  // What one side sends with, the other receives with; the two directions must not share a key.
  EXPECT_EQ(ck->local.key, sk->remote.key);
  EXPECT_EQ(ck->local.salt, sk->remote.salt);
  EXPECT_EQ(ck->remote.key, sk->local.key);
  EXPECT_NE(ck->local.key, ck->remote.key);
  EXPECT_EQ(ck->local.salt.size(), 12u);

  p.client->Close();
  // The close message only sits in the queue until it is pumped, and the server learns of the
  // closing from it.
  p.pump();
  EXPECT_EQ(p.server->GetState(), DtlsTransport::State::Closed);
}

TEST(Dtls, RecoversFromLostFlightByRetransmission) {
  Pair p;
  p.server->Start();
  p.client->Start();
  ASSERT_FALSE(p.toServer.empty());
  p.toServer.clear();  // the ClientHello is lost
  auto wait = p.client->NextTimeout();
  ASSERT_TRUE(wait);
  // Sleeps slightly past the reported wait, so that the timer has expired when HandleTimeout is
  // called and the lost flight is sent again.
  std::this_thread::sleep_for(*wait + std::chrono::milliseconds(5));
  p.client->HandleTimeout();
  p.pump();
  EXPECT_EQ(p.client->GetState(), DtlsTransport::State::Connected);
  EXPECT_EQ(p.server->GetState(), DtlsTransport::State::Connected);
}

TEST(Dtls, FailsWhenCertificateDoesNotMatchFingerprint) {
  auto other = *DtlsCertificate::Generate();
  // The client is told to expect a third certificate, while the server presents its own.
  Pair p(other->Sha256());
  p.server->Start();
  p.client->Start();
  p.pump();
  EXPECT_EQ(p.client->GetState(), DtlsTransport::State::Failed);
  EXPECT_NE(p.client->FailureReason().find("fingerprint"), std::string::npos);
  EXPECT_FALSE(p.client->ExportSrtpKeys());
}

TEST(Dtls, IgnoresGarbageDatagrams) {
  Pair p;
  p.server->Start();
  // A handshake record header for DTLS 1.2 that announces 200 bytes of body, followed by only two.
  // The server has to drop it and still complete the real handshake.
  const std::vector<uint8_t> junk = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 1, 2};
  p.server->HandleDatagram(junk);
  p.client->Start();
  p.pump();
  EXPECT_EQ(p.server->GetState(), DtlsTransport::State::Connected) << p.server->FailureReason();
}

TEST(Dtls, PacksRecordsIntoDatagrams) {
  // Makes a record with a 13-byte header, whose last two bytes hold the body length in big-endian
  // order; the packer needs that length to find where the next record starts.
  auto record = [](std::size_t body) {
    std::vector<uint8_t> r(13 + body, 0x16);
    r[11] = static_cast<uint8_t>(body >> 8);
    r[12] = static_cast<uint8_t>(body);
    return r;
  };
  std::vector<uint8_t> all;
  for (std::size_t body : {100, 500, 600, 1300, 50}) {
    auto r = record(body);
    all.insert(all.end(), r.begin(), r.end());
  }
  // The records are 113, 513, 613, 1313 and 63 bytes long. The first two share a datagram of 626;
  // adding 613 would make 1239, over 1200. The 1313-byte record goes out whole and alone, since
  // records are not split, and the last one starts anew.
  auto d = PackDtlsRecords(all, 1200);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].size(), 113u + 513u);
  EXPECT_EQ(d[1].size(), 613u);
  EXPECT_EQ(d[2].size(), 1313u);
  EXPECT_EQ(d[3].size(), 63u);
}

SrtpKeys randomKeys(SrtpProfile p) {
  SrtpKeys k{std::vector<uint8_t>(SrtpKeyLength(p)), std::vector<uint8_t>(SrtpSaltLength(p))};
  random::Fill(k.key.data(), k.key.size());
  random::Fill(k.salt.data(), k.salt.size());
  return k;
}

class SrtpRoundTrip : public ::testing::TestWithParam<SrtpProfile> {};

TEST_P(SrtpRoundTrip, ProtectsAndUnprotectsRtpAndRtcp) {
  const SrtpProfile profile = GetParam();
  SrtpKeys a = randomKeys(profile), b = randomKeys(profile);
  // Create takes the local keys first and the remote ones second, so the two sessions get the same
  // pairs swapped.
  auto alice = SrtpSession::Create(profile, a, b);
  auto bob = SrtpSession::Create(profile, b, a);
  ASSERT_TRUE(alice && bob);

  uint8_t buf[1500];
  // Runs through 65530 to 65535 and then 0 to 4, eleven packets, so both sessions must carry their
  // rollover count across the wrap of the 16-bit sequence number.
  for (uint16_t seq = 65530; seq != 5; ++seq) {
    auto plain = rtpPacket(seq, 0x1234);
    std::memcpy(buf, plain.data(), plain.size());
    auto n = (*alice)->ProtectRtp(buf, plain.size(), sizeof buf);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_GT(*n, plain.size());
    EXPECT_NE(std::memcmp(buf + 12, plain.data() + 12, plain.size() - 12), 0);
    // Kept because UnprotectRtp works in place and overwrites buf; the replay check below needs
    // the sealed bytes.
    std::vector<uint8_t> wire(buf, buf + *n);
    auto m = (*bob)->UnprotectRtp(buf, *n);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + *m), plain);
    // The same packet again is a replay.
    EXPECT_FALSE((*bob)->UnprotectRtp(wire.data(), wire.size()));
  }

  std::vector<uint8_t> rtcp;
  AppendReceiverReport(rtcp, 99, {});
  std::memcpy(buf, rtcp.data(), rtcp.size());
  // RTCP goes from bob to alice, which also exercises the second key pair.
  auto n = (*bob)->ProtectRtcp(buf, rtcp.size(), sizeof buf);
  ASSERT_TRUE(n);
  auto m = (*alice)->UnprotectRtcp(buf, *n);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + *m), rtcp);
}

TEST_P(SrtpRoundTrip, RejectsTamperedWrongKeyAndShortPackets) {
  const SrtpProfile profile = GetParam();
  SrtpKeys a = randomKeys(profile), b = randomKeys(profile);
  auto alice = SrtpSession::Create(profile, a, b);
  auto bob = SrtpSession::Create(profile, b, a);
  // Eve's receiving keys are unrelated to the ones alice seals with.
  auto eve = SrtpSession::Create(profile, b, randomKeys(profile));
  ASSERT_TRUE(alice && bob && eve);
  uint8_t buf[1500];
  auto plain = rtpPacket(10, 0x77);
  std::memcpy(buf, plain.data(), plain.size());
  auto n = (*alice)->ProtectRtp(buf, plain.size(), sizeof buf);
  ASSERT_TRUE(n);
  std::vector<uint8_t> wire(buf, buf + *n);

  auto tampered = wire;
  // Byte 20 lies in the payload, past the 12-byte header; one flipped bit must make authentication
  // fail.
  tampered[20] ^= 1;
  EXPECT_FALSE((*bob)->UnprotectRtp(tampered.data(), tampered.size()));
  auto copy = wire;
  EXPECT_FALSE((*eve)->UnprotectRtp(copy.data(), copy.size()));
  uint8_t tiny[4] = {0x80, 111, 0, 1};
  EXPECT_FALSE((*bob)->UnprotectRtp(tiny, sizeof tiny));
  EXPECT_FALSE((*bob)->UnprotectRtcp(tiny, sizeof tiny));
  // Four spare bytes are fewer than the tag of either profile needs: 16 for GCM, 10 for the 80-bit
  // HMAC.
  EXPECT_FALSE((*alice)->ProtectRtp(buf, plain.size(), plain.size() + 4)) << "no room for the tag";
  // One index is never sealed twice (for GCM that would reuse a nonce).
  std::memcpy(buf, plain.data(), plain.size());
  EXPECT_FALSE((*alice)->ProtectRtp(buf, plain.size(), sizeof buf));
  copy = wire;
  // The genuine packet still opens after the failed attempts, so a rejected packet must not mark
  // its sequence number as received.
  EXPECT_TRUE((*bob)->UnprotectRtp(copy.data(), copy.size()));
}

TEST_P(SrtpRoundTrip, HandlesReorderingAndHeaderExtensions) {
  const SrtpProfile profile = GetParam();
  SrtpKeys a = randomKeys(profile), b = randomKeys(profile);
  auto alice = SrtpSession::Create(profile, a, b);
  auto bob = SrtpSession::Create(profile, b, a);
  ASSERT_TRUE(alice && bob);
  // A CSRC and a header extension are authenticated but not encrypted.
  auto withHeader = [](uint16_t seq) {
    // 0x91 means version 2, an extension and one CSRC. The header is 12 fixed bytes, 4 of CSRC, 4
    // of extension header and 4 of extension data, 24 in all; 40 payload bytes follow.
    std::vector<uint8_t> p = {0x91, 111, 0, 0, 0, 0, 0, 9, 0, 0, 0, 5, 0, 0, 0, 6, 0xbe, 0xde, 0, 1, 0x10, 0xaa, 0, 0};
    WriteU16(&p[2], seq);
    for (int i = 0; i < 40; ++i) p.push_back(static_cast<uint8_t>(i));
    return p;
  };
  // Sent out of order across a sequence wrap: 65534, 1, 65535, 0, 2.
  std::vector<std::vector<uint8_t>> wire;
  // After 1 the rollover count has moved on, yet 65535 still belongs to the count before it, so
  // the sender must estimate the count for each packet.
  for (uint16_t seq : {65534, 1, 65535, 0, 2}) {
    auto p = withHeader(seq);
    uint8_t buf[256];
    std::memcpy(buf, p.data(), p.size());
    auto n = (*alice)->ProtectRtp(buf, p.size(), sizeof buf);
    ASSERT_TRUE(n) << seq << ": " << n.error().message;
    EXPECT_EQ(std::memcmp(buf, p.data(), 24), 0) << "header stays readable";
    wire.emplace_back(buf, buf + *n);
  }
  for (std::size_t i = 0; i < wire.size(); ++i) {
    auto w = wire[i];
    auto m = (*bob)->UnprotectRtp(w.data(), w.size());
    ASSERT_TRUE(m) << i << ": " << m.error().message;
    EXPECT_EQ(*m, 64u);
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpRoundTrip,
                         ::testing::Values(SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80));

TEST(Srtp, RejectsKeysOfWrongLength) {
  // A 16-byte key fits both profiles, but the 14-byte salt fits only the counter-mode one; GCM
  // takes 12, so the salt alone decides the result.
  SrtpKeys k{std::vector<uint8_t>(16), std::vector<uint8_t>(14)};
  EXPECT_FALSE(SrtpSession::Create(SrtpProfile::AeadAes128Gcm, k, k));
  EXPECT_TRUE(SrtpSession::Create(SrtpProfile::Aes128CmSha1_80, k, k));
  EXPECT_FALSE(SrtpProfileFromName("SRTP_NULL"));
}

}  // namespace
}  // namespace velmora::rtc
