// Incoming AEAD_AES_128_GCM RTP is opened with OpenSSL; libsrtp2 is the reference here:
// it seals what we open, and where it matters it also opens the same packets in the same
// order, so that every expected verdict is one libsrtp2 agrees with.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/random.h"
#include "rtc/rtp.h"
#include "rtc/srtp_session.h"

namespace velmora::rtc {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr SrtpProfile kGcm = SrtpProfile::AeadAes128Gcm;

SrtpKeys randomKeys(SrtpProfile p) {
  SrtpKeys k{Bytes(SrtpKeyLength(p)), Bytes(SrtpSaltLength(p))};
  random::Fill(k.key.data(), k.key.size());
  random::Fill(k.salt.data(), k.salt.size());
  return k;
}

// A libsrtp2 context of its own, configured like the session's (window of 1024).
class Libsrtp {
 public:
  Libsrtp(const SrtpKeys& keys, srtp_ssrc_type_t type) {
    // libsrtp2 may be initialised only once per process, and the session does that.
    EXPECT_TRUE(SrtpSession::Create(kGcm, keys, keys));
    Bytes master(keys.key);
    master.insert(master.end(), keys.salt.begin(), keys.salt.end());
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    policy.ssrc.type = type;
    policy.key = master.data();
    policy.window_size = 1024;
    EXPECT_EQ(srtp_create(&ctx_, &policy), srtp_err_status_ok);
  }
  ~Libsrtp() {
    if (ctx_) srtp_dealloc(ctx_);
  }
  Libsrtp(const Libsrtp&) = delete;
  Libsrtp& operator=(const Libsrtp&) = delete;

  Bytes Protect(Bytes p) {
    int n = static_cast<int>(p.size());
    p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
    EXPECT_EQ(srtp_protect(ctx_, p.data(), &n), srtp_err_status_ok);
    p.resize(static_cast<std::size_t>(n));
    return p;
  }
  // Opens a copy; nullopt when libsrtp2 refuses it.
  std::optional<Bytes> Unprotect(Bytes p) {
    int n = static_cast<int>(p.size());
    if (srtp_unprotect(ctx_, p.data(), &n) != srtp_err_status_ok) return std::nullopt;
    p.resize(static_cast<std::size_t>(n));
    return p;
  }

 private:
  srtp_t ctx_ = nullptr;
};

// What an RTP packet carries around its payload.
struct Shape {
  uint8_t csrcs = 0;
  uint16_t extensionWords = 0;  // 0: no header extension
  std::size_t payload = 60;
  uint8_t padding = 0;  // bytes of padding at the end (included in the payload size)
};

Bytes rtpPacket(uint16_t seq, uint32_t ssrc, const Shape& s = {}) {
  Bytes p(kRtpHeaderSize);
  p[0] = static_cast<uint8_t>(0x80 | (s.padding ? 0x20 : 0) | (s.extensionWords ? 0x10 : 0) | s.csrcs);
  p[1] = 111;
  WriteU16(&p[2], seq);
  WriteU32(&p[4], seq * 960u);
  WriteU32(&p[8], ssrc);
  for (uint8_t i = 0; i < s.csrcs; ++i) {
    p.resize(p.size() + 4);
    WriteU32(&p[p.size() - 4], 0x1000u + i);
  }
  if (s.extensionWords) {
    // One-byte header extensions (RFC 8285): an audio level element, then zero padding.
    p.insert(p.end(), {0xbe, 0xde, 0, 0});
    WriteU16(&p[p.size() - 2], s.extensionWords);
    Bytes ext(s.extensionWords * 4u, 0);
    ext[0] = 0x10;
    ext[1] = 0x7f;
    p.insert(p.end(), ext.begin(), ext.end());
  }
  for (std::size_t i = 0; i < s.payload; ++i) p.push_back(static_cast<uint8_t>(i * 13 + seq));
  if (s.padding) p.back() = s.padding;
  return p;
}

// Opens a copy with the session; nullopt when it refuses.
std::optional<Bytes> open(SrtpSession& s, Bytes p) {
  auto n = s.UnprotectRtp(p.data(), p.size());
  if (!n) return std::nullopt;
  p.resize(*n);
  return p;
}

// Our session and the libsrtp2 sender of the far end, with mirrored keys.
struct Link {
  SrtpKeys ours = randomKeys(kGcm), theirs = randomKeys(kGcm);
  std::unique_ptr<SrtpSession> session = *SrtpSession::Create(kGcm, ours, theirs);
  Libsrtp sender{theirs, ssrc_any_outbound};
};

TEST(SrtpGcmOpen, OpensWhatLibsrtpSealsByteForByte) {
  const struct {
    const char* name;
    Shape shape;
  } cases[] = {
      {"plain header", {}},
      {"two CSRCs", {.csrcs = 2}},
      {"header extension", {.extensionWords = 1}},
      {"fifteen CSRCs and a long extension", {.csrcs = 15, .extensionWords = 9, .payload = 100}},
      {"padding", {.payload = 64, .padding = 4}},
      {"empty payload", {.extensionWords = 1, .payload = 0}},
      {"largest accepted packet", {.payload = kMaxRtpPacketSize - kRtpHeaderSize}},
  };
  Link link;
  uint32_t ssrc = 0x5000;
  for (const auto& c : cases) {
    // Several packets per stream, so the counter of a known stream is used too.
    ++ssrc;
    for (uint16_t seq = 7; seq < 10; ++seq) {
      const Bytes plain = rtpPacket(seq, ssrc, c.shape);
      const Bytes wire = link.sender.Protect(plain);
      ASSERT_EQ(wire.size(), plain.size() + 16) << c.name;
      auto opened = open(*link.session, wire);
      ASSERT_TRUE(opened) << c.name << " seq " << seq;
      EXPECT_EQ(*opened, plain) << c.name << " seq " << seq;
    }
  }
}

// The other direction: what we seal (with OpenSSL too) opens with libsrtp2.
TEST(SrtpGcmOpen, LibsrtpOpensWhatWeSeal) {
  Link link;
  Libsrtp receiver(link.ours, ssrc_any_inbound);
  for (const Shape& shape : {Shape{}, Shape{.csrcs = 1, .extensionWords = 2}, Shape{.payload = 0}}) {
    for (uint16_t seq : {65534, 65535, 0, 1}) {
      const Bytes plain = rtpPacket(seq, 0x77 + shape.csrcs + shape.payload, shape);
      Bytes buf = plain;
      buf.resize(plain.size() + kSrtpMaxOverhead);
      auto n = link.session->ProtectRtp(buf.data(), plain.size(), buf.size());
      ASSERT_TRUE(n) << n.error().message;
      buf.resize(*n);
      auto opened = receiver.Unprotect(buf);
      ASSERT_TRUE(opened) << "seq " << seq;
      EXPECT_EQ(*opened, plain);
    }
  }
}

// Every spoiled packet is refused, and refusing it leaves the stream as it was: the
// packets sent after the original still open, and so does the original itself.
TEST(SrtpGcmOpen, RefusesTamperedPacketsWithoutTouchingTheStream) {
  const Shape shape{.csrcs = 1, .extensionWords = 1, .payload = 40};
  // Offsets: 12 fixed, 4 CSRC, 4 + 4 extension, then 40 bytes payload, then 16 tag.
  const struct {
    const char* name;
    std::size_t offset;
    uint8_t xorMask;
    uint16_t seqDelta;  // added to the sequence number instead, when not 0
  } cases[] = {
      {"tag, first byte", 64, 0x01, 0},
      {"tag, last byte", 79, 0x80, 0},
      {"payload", 30, 0x04, 0},
      {"marker bit", 1, 0x80, 0},
      {"timestamp", 5, 0x01, 0},
      {"SSRC (an unknown stream)", 11, 0x01, 0},
      {"CSRC", 13, 0x20, 0},
      {"extension element", 21, 0x01, 0},
      {"sequence one ahead (would take the next packet's place)", 0, 0, 1},
      {"sequence 20000 ahead (would leave the stream behind the window)", 0, 0, 20000},
      {"sequence 40000 ahead (would move the rollover counter)", 0, 0, 40000},
  };
  Link link;
  Libsrtp reference(link.theirs, ssrc_any_inbound);
  const uint32_t ssrc = 0xabc;
  uint16_t seq = 1000;
  auto send = [&] { return link.sender.Protect(rtpPacket(seq++, ssrc, shape)); };
  Bytes first = send();
  ASSERT_EQ(first.size(), 80u);
  ASSERT_TRUE(open(*link.session, first));
  for (const auto& c : cases) {
    const Bytes wire = send();
    Bytes spoiled = wire;
    if (c.seqDelta) {
      WriteU16(&spoiled[2], static_cast<uint16_t>(ReadU16(&spoiled[2]) + c.seqDelta));
    } else {
      spoiled[c.offset] ^= c.xorMask;
    }
    EXPECT_FALSE(open(*link.session, spoiled)) << c.name;
    EXPECT_FALSE(reference.Unprotect(spoiled)) << c.name << ": libsrtp2 accepts it";
    const Bytes next = send();
    EXPECT_TRUE(open(*link.session, next)) << c.name << ": the packet after it";
    EXPECT_TRUE(open(*link.session, wire)) << c.name << ": the original, late";
  }
  // A session with other keys refuses everything.
  auto stranger = *SrtpSession::Create(kGcm, randomKeys(kGcm), randomKeys(kGcm));
  EXPECT_FALSE(open(*stranger, send()));
}

TEST(SrtpGcmOpen, RefusesTruncatedAndMalformedPackets) {
  Link link;
  const Bytes wire = link.sender.Protect(rtpPacket(5, 0x99, {.csrcs = 2, .extensionWords = 1, .payload = 20}));
  const std::size_t header = 12 + 8 + 8;
  ASSERT_EQ(wire.size(), header + 20 + 16);
  auto cut = [&](std::size_t n) { return Bytes(wire.begin(), wire.begin() + static_cast<long>(n)); };
  auto changed = [&](auto change) {
    Bytes p = wire;
    change(p);
    return p;
  };
  const struct {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"empty", {}},
      {"four bytes", cut(4)},
      {"fixed header alone", cut(12)},
      {"fixed header and 15 bytes", cut(12 + 15)},
      {"header and 15 bytes of tag", cut(header + 15)},
      {"header and tag, payload missing", cut(header + 16)},
      {"one byte short", cut(wire.size() - 1)},
      {"one byte more", changed([](Bytes& p) { p.push_back(0); })},
      {"CSRC list beyond the packet", changed([](Bytes& p) { p[0] = 0x9f; })},
      {"extension beyond the packet", changed([](Bytes& p) { WriteU16(&p[22], 100); })},
      {"version 1, sealed as it is", [&] {
         Bytes plain = rtpPacket(6, 0x99);
         plain[0] = 0x40;
         return link.sender.Protect(plain);
       }()},
  };
  for (const auto& c : cases) {
    Bytes p = c.packet;
    EXPECT_FALSE(link.session->UnprotectRtp(p.data(), p.size())) << c.name;
  }
  EXPECT_TRUE(open(*link.session, wire)) << "none of them touched the stream";
}

// Deliveries in another order than sealing (late, repeated, across the sequence wrap), with
// the verdict of libsrtp2's own receiver alongside ours.
TEST(SrtpGcmOpen, TracksRolloverAndReplayWindow) {
  auto range = [](uint16_t from, int count) {
    std::vector<uint16_t> s;
    for (int i = 0; i < count; ++i) s.push_back(static_cast<uint16_t>(from + i));
    return s;
  };
  struct Delivery {
    std::size_t sealed;  // position in the sealing order
    bool opens;
  };
  const struct {
    const char* name;
    std::vector<uint16_t> sealed;  // sequence numbers in the order the sender sealed them
    std::vector<Delivery> deliveries;
  } cases[] = {
      {"in order", range(100, 4), {{0, true}, {1, true}, {2, true}, {3, true}}},
      {"reordered inside the window",
       range(100, 8),
       {{0, true}, {4, true}, {1, true}, {3, true}, {7, true}, {2, true}, {6, true}, {5, true}}},
      {"replays", range(100, 3), {{0, true}, {0, false}, {1, true}, {2, true}, {1, false}, {0, false}, {2, false}}},
      {"wrap 65535 -> 0 moves the counter",
       range(65533, 6),
       {{0, true}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}, {4, false}}},
      {"reordered across the wrap",
       range(65533, 6),
       {{1, true}, {4, true}, {2, true}, {3, true}, {5, true}, {0, true}, {2, false}, {3, false}}},
      {"gap over the wrap, the packet before it late",
       {65000, 65001, 200, 201},
       {{0, true}, {2, true}, {1, true}, {3, true}, {2, false}}},
      {"far behind: 1023 back opens, 1024 back does not",
       range(1000, 1025),
       {{1024, true}, {1, true}, {0, false}, {1, false}, {1023, true}}},
      {"window edge across the wrap",
       range(64600, 1100),
       {{0, true}, {1099, true}, {76, true}, {75, false}, {76, false}, {1098, true}}},
      {"jump of more than half the sequence space while the counter is 0",
       {100, 40000, 40001, 5},
       {{0, true}, {1, true}, {2, true}, {3, true}}},
  };
  for (const auto& c : cases) {
    Link link;
    Libsrtp reference(link.theirs, ssrc_any_inbound);
    std::vector<Bytes> plain, wire;
    for (uint16_t seq : c.sealed) {
      plain.push_back(rtpPacket(seq, 0x4242));
      wire.push_back(link.sender.Protect(plain.back()));
    }
    for (std::size_t i = 0; i < c.deliveries.size(); ++i) {
      const Delivery& d = c.deliveries[i];
      const std::string what = std::string(c.name) + ", delivery " + std::to_string(i) + " (seq " +
                               std::to_string(c.sealed[d.sealed]) + ")";
      auto ours = open(*link.session, wire[d.sealed]);
      auto theirs = reference.Unprotect(wire[d.sealed]);
      EXPECT_EQ(ours.has_value(), d.opens) << what;
      EXPECT_EQ(theirs.has_value(), d.opens) << what << ": libsrtp2 disagrees with the table";
      if (ours) {
        EXPECT_EQ(*ours, plain[d.sealed]) << what;
      }
    }
  }
}

// Forgetting a stream forgets its rollover counter and its window, and nothing else. Run for
// both profiles: AES-CM streams live in libsrtp2, GCM streams in the session itself.
// Two of our sessions with mirrored keys: what the sender seals, the receiver opens.
struct SessionPair {
  explicit SessionPair(SrtpProfile p) : profile(p) {}
  const SrtpProfile profile;
  const SrtpKeys a = randomKeys(profile), b = randomKeys(profile);
  std::unique_ptr<SrtpSession> sender = *SrtpSession::Create(profile, a, b);
  std::unique_ptr<SrtpSession> receiver = *SrtpSession::Create(profile, b, a);

  Bytes SealRtp(uint16_t seq, uint32_t ssrc) {
    return seal(rtpPacket(seq, ssrc), [this](uint8_t* buf, std::size_t len, std::size_t cap) {
      return sender->ProtectRtp(buf, len, cap);
    });
  }
  // An empty receiver report of `ssrc`.
  Bytes SealRtcp(uint32_t ssrc) {
    Bytes p = {0x80, 201, 0, 1, 0, 0, 0, 0};
    WriteU32(&p[4], ssrc);
    return seal(std::move(p), [this](uint8_t* buf, std::size_t len, std::size_t cap) {
      return sender->ProtectRtcp(buf, len, cap);
    });
  }
  bool OpensRtcp(Bytes p) { return receiver->UnprotectRtcp(p.data(), p.size()).has_value(); }

 private:
  template <class Protect>
  static Bytes seal(Bytes p, Protect protect) {
    const std::size_t len = p.size();
    p.resize(len + kSrtpMaxOverhead);
    auto n = protect(p.data(), len, p.size());
    EXPECT_TRUE(n);
    p.resize(n ? *n : 0);
    return p;
  }
};

class SrtpRemoveInbound : public ::testing::TestWithParam<SrtpProfile> {};

TEST_P(SrtpRemoveInbound, ForgetsCounterAndWindowOfThatStreamOnly) {
  SessionPair pair(GetParam());
  auto& receiver = pair.receiver;
  auto seal = [&](uint16_t seq, uint32_t ssrc) { return pair.SealRtp(seq, ssrc); };
  // Stream A crosses the wrap (counter 1), stream B stays below it.
  std::vector<Bytes> a1;
  for (uint16_t seq : {65534, 65535, 0, 1, 2}) a1.push_back(seal(seq, 0xA));
  const Bytes b1 = seal(10, 0xB), b2 = seal(11, 0xB);
  for (std::size_t i = 0; i + 1 < a1.size(); ++i) ASSERT_TRUE(open(*receiver, a1[i])) << i;
  ASSERT_TRUE(open(*receiver, b1));
  ASSERT_FALSE(open(*receiver, a1[0])) << "a replay before forgetting";

  receiver->RemoveInboundStream(0xA);
  EXPECT_FALSE(open(*receiver, a1[4])) << "seq 2 sealed with counter 1 needs the forgotten counter";
  EXPECT_TRUE(open(*receiver, a1[0])) << "the window is gone: seq 65534 opens again";
  EXPECT_FALSE(open(*receiver, b1)) << "stream B keeps its window";
  EXPECT_TRUE(open(*receiver, b2));
  receiver->RemoveInboundStream(0xC);  // never seen: nothing happens
  EXPECT_FALSE(open(*receiver, b2));
}

// A peer holds the keys, so it can make any number of SSRCs whose tags check; each would
// get receive state. Past the bound new ones are refused, known ones go on, and removing
// one makes room. RTP and RTCP alike, for both profiles.
class SrtpInboundBound : public ::testing::TestWithParam<SrtpProfile> {};

TEST_P(SrtpInboundBound, ReceiveStateIsBoundedPerPeer) {
  SessionPair pair(GetParam());
  SrtpSession& receiver = *pair.receiver;
  constexpr uint32_t kMax = SrtpSession::kMaxInboundStreams;
  for (uint32_t i = 0; i < kMax; ++i) ASSERT_TRUE(open(receiver, pair.SealRtp(1, 0x100 + i))) << i;
  EXPECT_FALSE(open(receiver, pair.SealRtp(1, 0x100 + kMax))) << "one SSRC past the bound";
  EXPECT_TRUE(open(receiver, pair.SealRtp(2, 0x100))) << "a known SSRC goes on";
  receiver.RemoveInboundStream(0x105);
  EXPECT_TRUE(open(receiver, pair.SealRtp(2, 0x100 + kMax))) << "room again after a removal";
  EXPECT_FALSE(open(receiver, pair.SealRtp(3, 0x105))) << "and the bound holds again";

  // RTCP state lives in libsrtp2 for both profiles; AES-CM RTP shares it.
  const bool gcm = pair.profile == kGcm;
  const uint32_t rtcpBase = 0x9000;
  const uint32_t rtcpRoom = gcm ? kMax : 0;
  for (uint32_t i = 0; i < rtcpRoom; ++i) ASSERT_TRUE(pair.OpensRtcp(pair.SealRtcp(rtcpBase + i))) << i;
  EXPECT_FALSE(pair.OpensRtcp(pair.SealRtcp(rtcpBase + rtcpRoom))) << "one RTCP source past the bound";
  if (!gcm) {
    EXPECT_TRUE(pair.OpensRtcp(pair.SealRtcp(0x100))) << "RTCP of a known RTP source";
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpRemoveInbound,
                         ::testing::Values(SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80));

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpInboundBound,
                         ::testing::Values(SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80));

}  // namespace
}  // namespace velmora::rtc
