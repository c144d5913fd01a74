// Cost of forwarding one incoming audio packet to N listeners through our WebRTC layer
// (SRTP unprotect once, then per listener: renumber, SRTP protect, send on the listener's
// ICE socket), side by side with a bare sendmmsg loop of the same packets to N UDP sockets.
//
// Listeners are real connections on 127.0.0.1: N server-side peer connections, each with
// one track, answered by N test peers that receive on a separate ICE loop thread. The
// "CPU" column is the sending thread's CPU time; items_per_second counts packets sent.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/random.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp.h"
#include "rtc/srtp_session.h"
#include "support/rtc/synthetic_opus.h"
#include "support/rtc/test_peer.h"

namespace {

using namespace velmora::rtc;
using namespace std::chrono_literals;

// Chromium's microphone packets are 72-75 bytes of RTP.
constexpr std::size_t kPayload = 60;

SrtpKeys randomKeys(SrtpProfile p) {
  SrtpKeys k{std::vector<uint8_t>(SrtpKeyLength(p)), std::vector<uint8_t>(SrtpSaltLength(p))};
  velmora::random::Fill(k.key.data(), k.key.size());
  velmora::random::Fill(k.salt.data(), k.salt.size());
  return k;
}

// A speaker's stream as it arrives: SRTP packets with consecutive sequence numbers, and the
// receiving session that unprotects them (renewed when the ring wraps, as replays fail).
class IncomingStream {
 public:
  explicit IncomingStream(SrtpProfile profile, std::size_t count = 1 << 15) : profile_(profile) {
    localKeys_ = randomKeys(profile);
    remoteKeys_ = randomKeys(profile);
    auto sender = *SrtpSession::Create(profile, remoteKeys_, localKeys_);
    // A fresh SSRC each time: to the tracks it is a new source, as a reconnecting speaker.
    uint32_t ssrc = 0;
    velmora::random::Fill(&ssrc, sizeof ssrc);
    SyntheticOpus source(ssrc, 20, kPayload);
    for (std::size_t i = 0; i < count; ++i) {
      auto p = source.Next();
      p.resize(p.size() + kSrtpMaxOverhead);
      const std::size_t n = *sender->ProtectRtp(p.data(), p.size() - kSrtpMaxOverhead, p.size());
      p.resize(n);
      packets_.push_back(std::move(p));
    }
    renew();
  }

  // Unprotects the next packet into buf; returns its plain length.
  std::size_t Next(uint8_t* buf) {
    if (next_ == packets_.size()) {
      renew();
      next_ = 0;
    }
    const auto& p = packets_[next_++];
    std::memcpy(buf, p.data(), p.size());
    return *receiver_->UnprotectRtp(buf, p.size());
  }
  std::size_t WireSize() const { return packets_[0].size(); }

 private:
  void renew() { receiver_ = *SrtpSession::Create(profile_, localKeys_, remoteKeys_); }
  SrtpProfile profile_;
  SrtpKeys localKeys_, remoteKeys_;
  std::vector<std::vector<uint8_t>> packets_;
  std::unique_ptr<SrtpSession> receiver_;
  std::size_t next_ = 0;
};

// N connected listeners, each with one outgoing track on the server side.
class Listeners {
 public:
  explicit Listeners(int n) {
    serverLoop_ = IceLoop::Create();
    clientLoop_ = IceLoop::Create();
    auto cert = *DtlsCertificate::Generate();
    for (int i = 0; i < n; ++i) {
      PeerConfig sc;
      sc.hostAddresses = {"127.0.0.1"};  // IPv4, like the bare sockets
      sc.loop = serverLoop_;
      sc.certificate = cert;
      auto server = *PeerConnection::Create(sc);
      TestPeer::Options o;
      o.config = sc;
      o.config.loop = clientLoop_;
      o.sendMicrophone = false;
      auto client = std::move(*TestPeer::Create(o));
      server->OnConnectionStateChange([this](PeerState s) {
        if (s != PeerState::Connected) return;
        std::lock_guard lock(mu_);
        ++connected_;
        cv_.notify_all();
      });
      auto clientPc = client->SharedConnection();
      // Handlers run on the loop threads; calling into a connection on the other loop from
      // there could deadlock, so candidates are collected and delivered from here.
      auto* pair = &pending_.emplace_back();
      pair->server = server;
      pair->client = clientPc;
      server->OnLocalCandidate([this, pair](const IceCandidateInit& c) {
        std::lock_guard lock(mu_);
        pair->toClient.push_back(c);
      });
      clientPc->OnLocalCandidate([this, pair](const IceCandidateInit& c) {
        std::lock_guard lock(mu_);
        pair->toServer.push_back(c);
      });
      auto track = LocalTrack::Create("speaker", "speaker");
      (void)server->AddTrack(track);
      auto offer = *server->CreateOffer();
      (void)clientPc->SetRemoteDescription(SdpType::Offer, offer);
      auto answer = *client->Connection().CreateAnswer();
      (void)server->SetLocalDescription(SdpType::Offer, offer);
      (void)server->SetRemoteDescription(SdpType::Answer, answer);
      (void)clientPc->SetLocalDescription(SdpType::Answer, answer);
      tracks_.push_back(track);
      servers_.push_back(server);
      clients_.push_back(std::move(client));
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<std::pair<std::shared_ptr<PeerConnection>, IceCandidateInit>> deliver;
      {
        std::lock_guard lock(mu_);
        if (connected_ == n) break;
        for (auto& p : pending_) {
          for (auto& c : p.toClient) deliver.emplace_back(p.client, std::move(c));
          for (auto& c : p.toServer) deliver.emplace_back(p.server, std::move(c));
          p.toClient.clear();
          p.toServer.clear();
        }
      }
      for (auto& [pc, c] : deliver) (void)pc->AddRemoteCandidate(c);
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mu_);
    ok_ = connected_ == n;
  }
  ~Listeners() {
    for (auto& s : servers_) s->Close();
    clients_.clear();
    pending_.clear();
  }
  bool Ok() const { return ok_; }
  const std::vector<std::shared_ptr<LocalTrack>>& Tracks() const { return tracks_; }

  // Holds the receiving side's loop thread while measuring, so that, as with the bare
  // sockets below, nobody is woken per packet on this machine: on a server the packets
  // leave through the network card instead. Kept short of ICE consent expiry (10 s).
  void HoldReceivers() {
    std::promise<void> held;
    auto ready = held.get_future();
    release_ = std::promise<void>();
    auto released = release_.get_future().share();
    clientLoop_->Post([&held, released] {
      held.set_value();
      released.wait();
    });
    ready.wait();
  }
  void ReleaseReceivers() { release_.set_value(); }

 private:
  std::shared_ptr<IceLoop> serverLoop_, clientLoop_;
  std::promise<void> release_;
  std::vector<std::shared_ptr<LocalTrack>> tracks_;
  std::vector<std::shared_ptr<PeerConnection>> servers_;
  std::vector<std::unique_ptr<TestPeer>> clients_;
  struct Pending {
    std::shared_ptr<PeerConnection> server, client;
    std::vector<IceCandidateInit> toClient, toServer;
  };
  std::deque<Pending> pending_;
  std::mutex mu_;
  std::condition_variable cv_;
  int connected_ = 0;
  bool ok_ = false;
};

Listeners& listeners(int n) {
  static std::map<int, std::unique_ptr<Listeners>> cache;
  auto& l = cache[n];
  if (!l) l = std::make_unique<Listeners>(n);
  return *l;
}

void BM_Forward(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Listeners& l = listeners(n);
  if (!l.Ok()) {
    state.SkipWithError("listeners did not connect");
    return;
  }
  IncomingStream in(SrtpProfile::AeadAes128Gcm);
  uint8_t buf[kMaxRtpPacketSize + kSrtpMaxOverhead];
  uint64_t failures = 0;
  l.HoldReceivers();
  std::string firstError;
  const bool batched = state.range(1) != 0;
  for (auto _ : state) {
    const std::size_t len = in.Next(buf);
    if (batched) {
      failures += l.Tracks().size() - WriteRTPToTracks(l.Tracks(), {buf, len});
      continue;
    }
    for (const auto& t : l.Tracks()) {
      if (auto st = t->WriteRTP({buf, len}); !st) {
        if (failures++ == 0) firstError = st.error().message;
      }
    }
  }
  l.ReleaseReceivers();
  if (!firstError.empty()) state.SetLabel(firstError);
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["write_failures"] = static_cast<double>(failures);
}
// Second argument: 1 writes through WriteRTPToTracks (one batch per packet), 0 calls
// WriteRTP on each track.
BENCHMARK(BM_Forward)->ArgsProduct({{1, 10, 100}, {1, 0}})->MinTime(1.0);

// N UDP sockets on 127.0.0.1 that nobody reads (the kernel drops when they are full).
class Sinks {
 public:
  explicit Sinks(int n) {
    sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    for (int i = 0; i < n; ++i) {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
      sinks_.push_back(s);
      addresses_.push_back(a);
    }
  }
  ~Sinks() {
    close(sender_);
    for (int s : sinks_) close(s);
  }
  int Sender() const { return sender_; }
  std::vector<sockaddr_in>& Addresses() { return addresses_; }

 private:
  int sender_;
  std::vector<int> sinks_;
  std::vector<sockaddr_in> addresses_;
};

void BM_BareSendmmsg(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Sinks sinks(n);
  IncomingStream in(SrtpProfile::AeadAes128Gcm, 16);
  std::vector<uint8_t> packet(in.WireSize(), 0x5a);
  std::vector<iovec> iov(n);
  std::vector<mmsghdr> msgs(n);
  for (int i = 0; i < n; ++i) {
    iov[i] = {packet.data(), packet.size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &sinks.Addresses()[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (auto _ : state) {
    int sent = 0;
    while (sent < n) {
      const int r = sendmmsg(sinks.Sender(), msgs.data() + sent, n - sent, 0);
      if (r <= 0) break;
      sent += r;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BareSendmmsg)->Arg(1)->Arg(10)->Arg(100)->MinTime(2.0);

// One sendto per packet: the send path of a single datagram without batching.
void BM_BareSendto(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Sinks sinks(n);
  std::vector<uint8_t> packet(IncomingStream(SrtpProfile::AeadAes128Gcm, 1).WireSize(), 0x5a);
  for (auto _ : state) {
    for (auto& a : sinks.Addresses()) {
      sendto(sinks.Sender(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BareSendto)->Arg(1)->Arg(10)->Arg(100)->MinTime(2.0);

// The SRTP share of the per-listener cost, per profile.
void BM_SrtpProtect(benchmark::State& state) {
  const auto profile = state.range(0) == 0 ? SrtpProfile::AeadAes128Gcm : SrtpProfile::Aes128CmSha1_80;
  auto session = *SrtpSession::Create(profile, randomKeys(profile), randomKeys(profile));
  SyntheticOpus source(7, 20, kPayload);
  const auto plain = source.Next();
  uint8_t buf[kMaxRtpPacketSize + kSrtpMaxOverhead];
  uint16_t seq = 0;
  for (auto _ : state) {
    std::memcpy(buf, plain.data(), plain.size());
    WriteU16(&buf[2], seq++);
    benchmark::DoNotOptimize(session->ProtectRtp(buf, plain.size(), sizeof buf));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(profile == SrtpProfile::AeadAes128Gcm ? "AEAD_AES_128_GCM" : "AES_CM_128_HMAC_SHA1_80");
}
BENCHMARK(BM_SrtpProtect)->Arg(0)->Arg(1);

// Opening one incoming AEAD_AES_128_GCM packet of 100 bytes on the wire (84 bytes of RTP),
// the speaker's side of every forwarded packet: 0 through the session (OpenSSL), 1 through
// a bare libsrtp2 context with the session's policy. Both open the same packets, sealed
// once by libsrtp2; each ring of distinct sequence numbers is opened by a fresh receiver,
// since a second pass would be replays.
struct Libsrtp2 {
  Libsrtp2(const SrtpKeys& keys, srtp_ssrc_type_t type) {
    std::vector<uint8_t> master(keys.key);
    master.insert(master.end(), keys.salt.begin(), keys.salt.end());
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    policy.ssrc.type = type;
    policy.key = master.data();
    policy.window_size = 1024;
    if (srtp_create(&ctx, &policy) != srtp_err_status_ok) ctx = nullptr;
  }
  ~Libsrtp2() {
    if (ctx) srtp_dealloc(ctx);
  }
  srtp_t ctx = nullptr;
};

void BM_SrtpUnprotect(benchmark::State& state) {
  const bool ours = state.range(0) == 0;
  constexpr SrtpProfile kGcm = SrtpProfile::AeadAes128Gcm;
  const SrtpKeys local = randomKeys(kGcm), remote = randomKeys(kGcm);
  // Creating a session first initialises libsrtp2.
  auto receiver = *SrtpSession::Create(kGcm, local, remote);
  constexpr std::size_t kRing = 1 << 14;
  std::vector<std::vector<uint8_t>> ring;
  {
    Libsrtp2 sealer(remote, ssrc_any_outbound);
    SyntheticOpus source(0x51, 20, 72);
    for (std::size_t i = 0; sealer.ctx && i < kRing; ++i) {
      auto p = source.Next();
      int n = static_cast<int>(p.size());
      p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
      if (srtp_protect(sealer.ctx, p.data(), &n) != srtp_err_status_ok) break;
      p.resize(static_cast<std::size_t>(n));
      ring.push_back(std::move(p));
    }
  }
  if (ring.size() != kRing) {
    state.SkipWithError("libsrtp2 did not seal the packets");
    return;
  }
  auto bare = std::make_unique<Libsrtp2>(remote, ssrc_any_inbound);
  uint8_t buf[kMaxRtpPacketSize + kSrtpMaxOverhead];
  std::size_t next = 0;
  uint64_t failures = 0;
  for (auto _ : state) {
    if (next == kRing) {
      state.PauseTiming();
      if (ours) {
        receiver = *SrtpSession::Create(kGcm, local, remote);
      } else {
        bare = std::make_unique<Libsrtp2>(remote, ssrc_any_inbound);
      }
      next = 0;
      state.ResumeTiming();
    }
    const auto& p = ring[next++];
    std::memcpy(buf, p.data(), p.size());
    bool ok;
    if (ours) {
      ok = receiver->UnprotectRtp(buf, p.size()).has_value();
    } else {
      int n = static_cast<int>(p.size());
      ok = srtp_unprotect(bare->ctx, buf, &n) == srtp_err_status_ok;
    }
    failures += ok ? 0 : 1;
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
  state.SetLabel(std::to_string(ring[0].size()) + " bytes, " + (ours ? "OpenSSL (session)" : "libsrtp2"));
}
BENCHMARK(BM_SrtpUnprotect)->Arg(0)->Arg(1)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
