// Voice load generator: joins N listeners and S speakers into one map of a running server
// through the real join handshake, gives each a WebRTC peer of our own stack that answers
// the server's offers as a browser does, and measures the server's forwarding of voice.
//
// Speakers unmute with a JSON move and send 50 Opus-sized RTP packets a second (payload
// type 111) whatever packet length the server asks for: the packet rate is the load. Each
// payload carries a magic word, the send time (steady clock, ns), the speaker's index and
// a sequence number of its own, so that every peer can tell per speaker what reached it:
//
// - delay: receive time minus the payload's send time, one clock, one process;
// - loss: per (speaker, peer) pair, counted from the first packet that pair ever saw, the
//   packets the speaker sent in the measured window (by its sequence numbers) against
//   those of them that arrived (late ones within a grace second still count);
// - server CPU: utime + stime of --server-pid over the window, per packet that arrived;
//   also over a few seconds with every peer up and nobody sending, which is what the peers
//   cost by themselves (timers, reports, consent checks), so that the packets' own share
//   can be told apart.
//
// The tool shares the machine with the server, and its own loops queue what arrives while
// they are busy: a few listeners (--probes) run on an ICE loop of their own, so that their
// delay shows less of that queueing.
//
// Everybody hears every speaker but itself: the map must let them (a large voice_radius
// on the floor, or --stage 1 with the speakers in the map's first announcement zone).
//
// Threads: the WebSocket side runs on one io_context thread; the peers run on --loops ICE
// loop threads (a peer's packet counters are touched only by its loop); one thread sends
// every speaker's packets.
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/measure.h"
#include "common/room_session.h"
#include "rtc/dtls_certificate.h"
#include "rtc/ice_loop.h"
#include "rtc/local_track.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace rtc = velmora::rtc;
namespace tools = velmora::tools;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kMagic = 0x564C4431;  // "VLD1"
constexpr std::size_t kStampBytes = 18;        // magic, send time, speaker, sequence
constexpr std::uint32_t kNone = UINT32_MAX;

struct Options {
  tools::JoinOptions join;
  int listeners = 100;
  int speakers = 4;
  bool stage = false;
  double duration = 20;
  double warmup = 8;  // after voice is up; the quality tiers change after 5 s
  double upTimeout = 90;
  double startRate = 40;  // "start" messages per second
  int serverPid = 0;
  int pps = 50;
  int payload = 76;
  int loops = 2;
  int probes = 4;     // listeners on an ICE loop of their own, for the delay without our queueing
  double idle = 5;    // seconds of server CPU measured with every peer up and nobody sending
};

struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool contains(double x, double y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

// Where everybody stands, from the map of "welcome".
struct Placement {
  std::vector<std::pair<double, double>> speakers, listeners;
  std::string note;
};

// Cell centres of a grid over `area` that fall in none of `avoid`, at least n of them
// (cycled when the free cells are fewer).
std::vector<std::pair<double, double>> gridPoints(const Rect& area, const std::vector<Rect>& avoid, int n) {
  std::vector<std::pair<double, double>> free;
  double w = area.x1 - area.x0, h = area.y1 - area.y0;
  for (int want = std::max(n, 1); free.size() < static_cast<std::size_t>(n) && want <= 64 * std::max(n, 1); want *= 2) {
    free.clear();
    int cols = std::max(1, static_cast<int>(std::ceil(std::sqrt(want * w / std::max(h, 1.0)))));
    int rows = std::max(1, (want + cols - 1) / cols);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        double x = area.x0 + (c + 0.5) * w / cols, y = area.y0 + (r + 0.5) * h / rows;
        if (std::none_of(avoid.begin(), avoid.end(), [&](const Rect& z) { return z.contains(x, y); })) free.emplace_back(x, y);
      }
    }
  }
  std::vector<std::pair<double, double>> out;
  for (int i = 0; i < n && !free.empty(); ++i) out.push_back(free[static_cast<std::size_t>(i) % free.size()]);
  return out;
}

std::optional<Placement> place(const boost::json::object& map, const Options& opt, std::string& failure) {
  double width = tools::JsonNumber(map.if_contains("width"), 1200);
  double height = tools::JsonNumber(map.if_contains("height"), 800);
  double radius = tools::JsonNumber(map.if_contains("voice_radius"), 0);
  std::vector<Rect> zones;
  std::optional<Rect> stage;
  if (const auto* list = map.if_contains("zones"); list && list->is_array()) {
    for (const auto& z : list->as_array()) {
      if (!z.is_object()) continue;
      const auto& o = z.as_object();
      Rect box{tools::JsonNumber(o.if_contains("x")), tools::JsonNumber(o.if_contains("y")), 0, 0};
      box.x1 = box.x0 + tools::JsonNumber(o.if_contains("w"));
      box.y1 = box.y0 + tools::JsonNumber(o.if_contains("h"));
      if (const auto* pts = o.if_contains("points"); pts && pts->is_array() && !pts->as_array().empty()) {
        box = Rect{1e18, 1e18, -1e18, -1e18};
        for (const auto& p : pts->as_array()) {
          if (!p.is_object()) continue;
          double x = tools::JsonNumber(p.as_object().if_contains("x")), y = tools::JsonNumber(p.as_object().if_contains("y"));
          box = Rect{std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x), std::max(box.y1, y)};
        }
      }
      const auto* type = o.if_contains("type");
      std::string_view t = type && type->is_string() ? std::string_view(type->as_string()) : "";
      if (t == "spawn" || t == "iframe") continue;
      // Walls, stages and tables: nobody stands in one (a listener on a stage or at a
      // table would not hear the others).
      zones.push_back(box);
      if (t == "announcement" && !stage) stage = box;
    }
  }
  Placement out;
  const double margin = 10;
  Rect whole{margin, margin, width - margin, height - margin};
  if (opt.stage) {
    if (!stage) {
      failure = "--stage 1 needs a map with an announcement zone";
      return std::nullopt;
    }
    // The speakers near the middle of the stage's box, the listeners anywhere else.
    double cx = (stage->x0 + stage->x1) / 2, cy = (stage->y0 + stage->y1) / 2;
    Rect middle{cx - (stage->x1 - stage->x0) / 4, cy - (stage->y1 - stage->y0) / 4, cx + (stage->x1 - stage->x0) / 4,
                cy + (stage->y1 - stage->y0) / 4};
    out.speakers = gridPoints(middle, {}, opt.speakers);
    out.listeners = gridPoints(whole, zones, opt.listeners);
    out.note = fmt::format("speakers on the stage [{:.0f},{:.0f} {:.0f}x{:.0f}], listeners over the map", stage->x0, stage->y0,
                           stage->x1 - stage->x0, stage->y1 - stage->y0);
  } else {
    // Everybody within a square whose diagonal is below the voice radius, so that every
    // pair is in range.
    double side = std::min({width - 2 * margin, height - 2 * margin, 0.95 * radius / std::sqrt(2.0)});
    if (side < 1) {
      failure = fmt::format("the map's voice_radius ({}) is too small to put everybody in range", radius);
      return std::nullopt;
    }
    Rect area{width / 2 - side / 2, height / 2 - side / 2, width / 2 + side / 2, height / 2 + side / 2};
    auto all = gridPoints(area, zones, opt.speakers + opt.listeners);
    out.speakers.assign(all.begin(), all.begin() + std::min<std::ptrdiff_t>(opt.speakers, static_cast<std::ptrdiff_t>(all.size())));
    out.listeners.assign(all.begin() + static_cast<std::ptrdiff_t>(out.speakers.size()), all.end());
    out.note = fmt::format("everybody within [{:.0f},{:.0f} {:.0f}x{:.0f}] (voice radius {:.0f})", area.x0, area.y0, side, side,
                           radius);
  }
  if (out.speakers.size() != static_cast<std::size_t>(opt.speakers) ||
      out.listeners.size() != static_cast<std::size_t>(opt.listeners)) {
    failure = "no free place on the map";
    return std::nullopt;
  }
  return out;
}

// What one loop's peers saw; touched only on that loop's thread.
struct LoopStats {
  // 10 µs buckets up to 5 s.
  tools::Histogram delay{10'000, 500'000};
  std::uint64_t arrived = 0;  // packets that arrived in the window
  std::uint64_t foreign = 0;  // packets without our stamp
  std::uint64_t echoes = 0;   // a speaker's own packets sent back to it
};

// What one peer saw of one speaker; touched only on the peer's loop thread.
struct PairStats {
  std::uint32_t first = kNone;  // sequence number of the first packet seen
  std::uint32_t counted = 0;    // packets of the window's sequence range, from `first` on
};

struct Peer : tools::RoomSession {
  int speaker = -1;  // index among the speakers, or -1 for a listener
  std::size_t loop = 0;
  double x = 0, y = 0;

  // Signalling (io_context thread).
  std::deque<std::string> outbox;
  bool writing = false;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::string session;
  int offers = 0, closedNotices = 0, forceMutes = 0, corrections = 0, answerFailures = 0;
  int maxBitrate = 0, packetMs = 0;  // the quality of the last offer
  std::vector<rtc::IceCandidateInit> early;  // remote candidates before the offer

  // Media.
  std::shared_ptr<rtc::LocalTrack> mic;  // speakers
  std::atomic<bool> connected{false};
  std::atomic<bool> lost{false};  // our side reported "failed" or "disconnected"
  std::atomic<std::uint32_t> nextSeq{0};  // speakers: packets sent so far
  std::vector<PairStats> pairs;           // per speaker (loop thread)
};

// The address of a "candidate:..." line: its fifth field.
std::string candidateAddress(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string field;
  for (int i = 0; i < 5 && (in >> field); ++i) {
  }
  return field;
}

// Only loopback candidates are used: this tool talks to a server on this machine, and the
// server's other addresses are nobody's business here.
bool loopbackCandidate(std::string_view line) { return candidateAddress(line).rfind("127.", 0) == 0; }

std::string loopbackOnly(const std::string& sdp) {
  std::string out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    std::string_view v(line);
    if (v.ends_with('\r')) v.remove_suffix(1);
    if (v.starts_with("a=candidate:") && !loopbackCandidate(v.substr(2))) continue;
    out.append(v);
    out.append("\r\n");
  }
  return out;
}

class VoiceLoad {
 public:
  VoiceLoad(asio::io_context& io, Options o) : io_(io), opt_(std::move(o)), joiner_(io, opt_.join) {
    const int total = opt_.speakers + opt_.listeners;
    peers_.reserve(static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) {
      auto p = std::make_unique<Peer>();
      p->index = i;
      p->speaker = i < opt_.speakers ? i : -1;
      // The last listeners are the probes, alone on the extra loop.
      const bool probe = i >= total - opt_.probes && i >= opt_.speakers;
      p->loop = probe ? static_cast<std::size_t>(opt_.loops) : static_cast<std::size_t>(i) % static_cast<std::size_t>(opt_.loops);
      p->pairs.resize(static_cast<std::size_t>(opt_.speakers));
      if (p->speaker >= 0) p->mic = rtc::LocalTrack::Create("mic", fmt::format("voiceload-{}", i));
      peers_.push_back(std::move(p));
    }
    seq0_ = std::make_unique<std::atomic<std::uint32_t>[]>(static_cast<std::size_t>(opt_.speakers));
    seq1_ = std::make_unique<std::atomic<std::uint32_t>[]>(static_cast<std::size_t>(opt_.speakers));
    for (int s = 0; s < opt_.speakers; ++s) {
      seq0_[s] = kNone;
      seq1_[s] = kNone;
    }
    for (int l = 0; l < opt_.loops + (opt_.probes > 0 ? 1 : 0); ++l) {
      loops_.push_back(rtc::IceLoop::Create());
      stats_.push_back(std::make_unique<LoopStats>());
    }
  }

  asio::awaitable<void> Run();
  int ExitCode() const { return exitCode_; }
  // Ends the sender and every connection; called once io.run() has returned.
  void Shutdown();

 private:
  bool takeWelcome(Peer& p, const boost::json::object& welcome, std::string& failure);
  asio::awaitable<void> readLoop(Peer& p);
  void onText(Peer& p, std::string_view text);
  void onSfu(Peer& p, const boost::json::object& m);
  bool answer(Peer& p, const std::string& offer, std::string& failure);
  bool makeConnection(Peer& p);
  void send(Peer& p, std::string text);
  asio::awaitable<void> writeLoop(Peer& p);
  void sendCandidate(Peer& p, const rtc::IceCandidateInit& c);
  rtc::PeerConnection::PacketHandler packets(Peer& p);
  void senderLoop();
  int connectedCount() const;
  void noteFault(Steady::time_point at, const std::string& what);
  void closeAll();

  asio::io_context& io_;
  Options opt_;
  tools::RoomJoiner joiner_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<std::shared_ptr<rtc::IceLoop>> loops_;
  std::vector<std::unique_ptr<LoopStats>> stats_;
  std::shared_ptr<const rtc::DtlsCertificate> certificate_;
  std::optional<Placement> placement_;
  std::string placementFailure_;

  // The window's sequence ranges per speaker: [seq0, seq1); kNone until set.
  std::unique_ptr<std::atomic<std::uint32_t>[]> seq0_, seq1_;
  std::atomic<bool> measuring_{false};
  std::atomic<std::uint64_t> pairsSeen_{0};

  std::thread sender_;
  std::atomic<bool> sending_{false};
  std::atomic<std::uint64_t> lateTicks_{0}, writeFailures_{0};

  // How often each fault of the voice connections happened, and when first (io_context thread).
  std::map<std::string, std::optional<Steady::time_point>> firstFault_;
  std::map<std::string, int> faultCounts_;
  Steady::time_point sendStart_{}, windowStart_{};

  bool stopping_ = false;
  std::uint64_t disconnects_ = 0;
  int exitCode_ = 0;
};

bool VoiceLoad::takeWelcome(Peer& p, const boost::json::object& welcome, std::string& failure) {
  if (!placement_ && placementFailure_.empty()) {
    const auto* map = welcome.if_contains("map");
    placement_ = place(map && map->is_object() ? map->as_object() : boost::json::object(), opt_, placementFailure_);
  }
  if (!placement_) {
    failure = placementFailure_;
    return false;
  }
  const auto& spot = p.speaker >= 0 ? placement_->speakers[static_cast<std::size_t>(p.speaker)]
                                    : placement_->listeners[static_cast<std::size_t>(p.index - opt_.speakers)];
  p.x = spot.first;
  p.y = spot.second;
  return true;
}

void VoiceLoad::send(Peer& p, std::string text) {
  if (!p.alive) return;
  p.outbox.push_back(std::move(text));
  if (!p.writing) {
    p.writing = true;
    asio::co_spawn(io_, writeLoop(p), asio::detached);
  }
}

asio::awaitable<void> VoiceLoad::writeLoop(Peer& p) {
  while (!p.outbox.empty() && p.alive) {
    std::string text = std::move(p.outbox.front());
    p.outbox.pop_front();
    p.ws->text(true);
    auto [ec, n] = co_await p.ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  p.writing = false;
}

void VoiceLoad::sendCandidate(Peer& p, const rtc::IceCandidateInit& c) {
  if (p.session.empty()) return;
  boost::json::object cand{{"candidate", c.candidate}};
  cand["sdpMid"] = c.sdpMid ? boost::json::value(*c.sdpMid) : boost::json::value(nullptr);
  cand["sdpMLineIndex"] = c.sdpMLineIndex ? boost::json::value(*c.sdpMLineIndex) : boost::json::value(nullptr);
  cand["usernameFragment"] = c.usernameFragment ? boost::json::value(*c.usernameFragment) : boost::json::value(nullptr);
  boost::json::object m{{"type", "sfu"}, {"action", "candidate"}, {"session", p.session}, {"candidate", std::move(cand)}};
  send(p, boost::json::serialize(m));
}

// The handler for every packet that reaches peer p, on its loop thread.
rtc::PeerConnection::PacketHandler VoiceLoad::packets(Peer& p) {
  LoopStats* stats = stats_[p.loop].get();
  return [this, &p, stats](std::span<const std::uint8_t> rtp) {
    const std::int64_t now = tools::NowNs();
    auto h = rtc::ParseRtp(rtp);
    if (!h || h->payloadSize < kStampBytes) {
      ++stats->foreign;
      return;
    }
    const std::uint8_t* d = rtp.data() + h->payloadOffset;
    if (rtc::ReadU32(d) != kMagic) {
      ++stats->foreign;
      return;
    }
    const std::int64_t sent = static_cast<std::int64_t>(std::uint64_t{rtc::ReadU32(d + 4)} << 32 | rtc::ReadU32(d + 8));
    const std::uint16_t speaker = rtc::ReadU16(d + 12);
    const std::uint32_t seq = rtc::ReadU32(d + 14);
    if (speaker >= p.pairs.size()) {
      ++stats->foreign;
      return;
    }
    if (static_cast<int>(speaker) == p.speaker) {
      ++stats->echoes;
      return;
    }
    PairStats& pair = p.pairs[speaker];
    if (pair.first == kNone) {
      pair.first = seq;
      pairsSeen_.fetch_add(1, std::memory_order_relaxed);
    }
    if (measuring_.load(std::memory_order_relaxed)) {
      ++stats->arrived;
      stats->delay.Add(now - sent);
    }
    const std::uint32_t lo = seq0_[speaker].load(std::memory_order_relaxed);
    const std::uint32_t hi = seq1_[speaker].load(std::memory_order_relaxed);
    if (lo != kNone && seq >= lo && seq < hi && seq >= pair.first) ++pair.counted;
  };
}

bool VoiceLoad::makeConnection(Peer& p) {
  rtc::PeerConfig config;
  config.loop = loops_[p.loop];
  config.certificate = certificate_;
  config.hostCandidates = true;
  config.hostAddresses = {"127.0.0.1"};
  config.connectTimeout = std::chrono::milliseconds(static_cast<int>(opt_.upTimeout * 1000));
  auto pc = rtc::PeerConnection::Create(std::move(config));
  if (!pc) {
    joiner_.lastFailure = "peer connection: " + pc.error().message;
    return false;
  }
  p.pc = std::move(*pc);
  Peer* peer = &p;
  // Handlers run on the loop thread; the WebSocket belongs to the io_context thread.
  p.pc->OnLocalCandidate([this, peer](const rtc::IceCandidateInit& c) {
    if (c.candidate.empty()) return;
    asio::post(io_, [this, peer, c] { sendCandidate(*peer, c); });
  });
  p.pc->OnConnectionStateChange([this, peer](rtc::PeerState s) {
    peer->connected.store(s == rtc::PeerState::Connected, std::memory_order_relaxed);
    if (s == rtc::PeerState::Failed || s == rtc::PeerState::Disconnected) {
      peer->lost.store(true, std::memory_order_relaxed);
      asio::post(io_, [this, peer, s, at = Steady::now()] {
        std::string what = s == rtc::PeerState::Failed ? "failed" : "disconnected";
        if (s == rtc::PeerState::Failed && peer->pc) what += " (" + peer->pc->FailureReason() + ")";
        noteFault(at, what);
      });
    }
  });
  p.pc->OnTrackPackets([this, peer](const std::shared_ptr<rtc::RemoteTrack>&) { return packets(*peer); });
  return true;
}

// Applies an offer (our own candidates only on loopback) and sends the answer; a speaker's
// microphone goes onto the offer's receive-only m-line.
bool VoiceLoad::answer(Peer& p, const std::string& offer, std::string& failure) {
  if (auto st = p.pc->SetRemoteDescription(rtc::SdpType::Offer, loopbackOnly(offer)); !st) {
    failure = "remote offer: " + st.error().message;
    return false;
  }
  if (p.mic && p.offers == 1) {
    if (auto s = p.pc->AddTrack(p.mic); !s) {
      failure = "microphone: " + s.error().message;
      return false;
    }
  }
  auto made = p.pc->CreateAnswer();
  if (!made) {
    failure = "answer: " + made.error().message;
    return false;
  }
  if (auto st = p.pc->SetLocalDescription(rtc::SdpType::Answer, *made); !st) {
    failure = "local answer: " + st.error().message;
    return false;
  }
  boost::json::object m{{"type", "sfu"}, {"action", "answer"}, {"session", p.session}, {"sdp", *made}};
  send(p, boost::json::serialize(m));
  for (const auto& c : p.early) (void)p.pc->AddRemoteCandidate(c);
  p.early.clear();
  return true;
}

void VoiceLoad::onSfu(Peer& p, const boost::json::object& m) {
  auto str = [&m](std::string_view key) {
    const auto* v = m.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  const std::string action = str("action"), session = str("session");
  if (action == "offer") {
    if (session != p.session || !p.pc) {
      // A new media peer on the server (the first, or one after "closed"): a new connection.
      if (p.pc) p.pc->Close();
      p.pc.reset();
      p.session = session;
      p.offers = 0;
      p.early.clear();
      if (!makeConnection(p)) return;
    }
    ++p.offers;
    if (const auto* q = m.if_contains("quality"); q && q->is_object()) {
      p.maxBitrate = static_cast<int>(tools::JsonNumber(q->as_object().if_contains("maxBitrate")));
      p.packetMs = static_cast<int>(tools::JsonNumber(q->as_object().if_contains("packetMs")));
    }
    std::string failure;
    if (!answer(p, str("sdp"), failure)) {
      ++p.answerFailures;
      joiner_.lastFailure = failure;
    }
  } else if (action == "candidate") {
    const auto* c = m.if_contains("candidate");
    if (session != p.session || !c || !c->is_object()) return;
    const auto& o = c->as_object();
    rtc::IceCandidateInit init;
    if (const auto* v = o.if_contains("candidate"); v && v->is_string()) init.candidate = std::string(v->as_string());
    if (const auto* v = o.if_contains("sdpMid"); v && v->is_string()) init.sdpMid = std::string(v->as_string());
    if (const auto* v = o.if_contains("sdpMLineIndex"); v && v->is_number()) {
      init.sdpMLineIndex = static_cast<std::uint16_t>(tools::JsonNumber(v));
    }
    if (const auto* v = o.if_contains("usernameFragment"); v && v->is_string()) {
      init.usernameFragment = std::string(v->as_string());
    }
    if (init.candidate.empty() || !loopbackCandidate(init.candidate)) return;
    if (p.pc && p.pc->HasRemoteDescription()) {
      (void)p.pc->AddRemoteCandidate(init);
    } else {
      p.early.push_back(std::move(init));
    }
  } else if (action == "closed") {
    if (session == p.session) {
      ++p.closedNotices;
      noteFault(Steady::now(), p.lost.load() ? "closed (our side lost first)" : "closed");
    }
  }
}

void VoiceLoad::onText(Peer& p, std::string_view text) {
  // Most of what arrives are other people's moves; only these few are parsed.
  bool sfu = text.find("\"sfu\"") != std::string_view::npos;
  bool forceMute = !sfu && text.find("\"force_mute\"") != std::string_view::npos;
  bool error = !sfu && text.find("\"type\":\"error\"") != std::string_view::npos;
  bool correction = !sfu && text.starts_with("{\"id\":\"" + p.id + "\"");
  if (correction) ++p.corrections;
  if (!sfu && !forceMute && !error) return;
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return;
  const auto& o = v.as_object();
  const auto* type = o.if_contains("type");
  if (!type || !type->is_string()) return;
  if (type->as_string() == "sfu") {
    onSfu(p, o);
  } else if (type->as_string() == "force_mute") {
    ++p.forceMutes;
    joiner_.lastFailure = std::string(text.substr(0, 300));
  } else if (type->as_string() == "error") {
    joiner_.lastFailure = std::string(text.substr(0, 300));
  }
}

asio::awaitable<void> VoiceLoad::readLoop(Peer& p) {
  for (;;) {
    p.buffer.clear();
    auto [ec, n] = co_await p.ws->async_read(p.buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!stopping_) {
        ++disconnects_;
        joiner_.lastFailure = "read: " + ec.message();
      }
      p.alive = false;
      co_return;
    }
    if (p.ws->got_binary()) continue;  // motion frames
    onText(p, std::string_view(static_cast<const char*>(p.buffer.data().data()), p.buffer.size()));
  }
}

// Every speaker's packets at --pps, the speakers spread over the period; a speaker whose
// microphone is not connected yet sends nothing (and uses no sequence number).
void VoiceLoad::senderLoop() {
  std::vector<Peer*> speakers;
  for (auto& p : peers_)
    if (p->speaker >= 0) speakers.push_back(p.get());
  const auto period = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / opt_.pps));
  const auto step = period / static_cast<int>(std::max<std::size_t>(speakers.size(), 1));
  const std::size_t size = rtc::kRtpHeaderSize + static_cast<std::size_t>(opt_.payload);
  std::vector<std::vector<std::uint8_t>> frames(speakers.size(), std::vector<std::uint8_t>(size, 0xA5));
  std::vector<std::uint16_t> rtpSeq(speakers.size(), 0);
  auto base = Steady::now();
  for (std::uint64_t tick = 0; sending_.load(std::memory_order_relaxed); ++tick) {
    for (std::size_t i = 0; i < speakers.size() && sending_.load(std::memory_order_relaxed); ++i) {
      auto at = base + period * static_cast<std::int64_t>(tick) + step * static_cast<std::int64_t>(i);
      std::this_thread::sleep_until(at);
      Peer& s = *speakers[i];
      std::uint8_t* d = frames[i].data();
      d[0] = 0x80;
      d[1] = 111;
      rtc::WriteU16(d + 2, rtpSeq[i]);
      rtc::WriteU32(d + 4, static_cast<std::uint32_t>(tick * 48000 / static_cast<std::uint64_t>(opt_.pps)));
      rtc::WriteU32(d + 8, 0x10000 + static_cast<std::uint32_t>(i));
      std::uint8_t* payload = d + rtc::kRtpHeaderSize;
      const std::uint32_t seq = s.nextSeq.load(std::memory_order_relaxed);
      const auto now = static_cast<std::uint64_t>(tools::NowNs());
      rtc::WriteU32(payload, kMagic);
      rtc::WriteU32(payload + 4, static_cast<std::uint32_t>(now >> 32));
      rtc::WriteU32(payload + 8, static_cast<std::uint32_t>(now));
      rtc::WriteU16(payload + 12, static_cast<std::uint16_t>(s.speaker));
      rtc::WriteU32(payload + 14, seq);
      if (s.connected.load(std::memory_order_relaxed) && s.mic->WriteRTP(frames[i])) {
        ++rtpSeq[i];
        s.nextSeq.store(seq + 1, std::memory_order_relaxed);
      } else if (s.connected.load(std::memory_order_relaxed)) {
        writeFailures_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // More than three periods behind (the machine is saturated): skip what was missed
    // rather than send a burst.
    auto late = Steady::now() - (base + period * static_cast<std::int64_t>(tick + 1));
    if (late > 3 * period) {
      auto skipped = static_cast<std::uint64_t>(late / period);
      lateTicks_.fetch_add(skipped, std::memory_order_relaxed);
      tick += skipped;
    }
  }
}

int VoiceLoad::connectedCount() const {
  return static_cast<int>(std::count_if(peers_.begin(), peers_.end(),
                                        [](const auto& p) { return p->connected.load(std::memory_order_relaxed); }));
}

void VoiceLoad::noteFault(Steady::time_point at, const std::string& what) {
  auto& first = firstFault_[what];
  if (!first) first = at;
  ++faultCounts_[what];
}

void VoiceLoad::closeAll() {
  stopping_ = true;
  for (auto& p : peers_) {
    if (!p->ws) continue;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*p->ws).socket().close(ignored);
  }
}

void VoiceLoad::Shutdown() {
  sending_ = false;
  if (sender_.joinable()) sender_.join();
  for (auto& p : peers_) {
    if (p->pc) p->pc->Close();
  }
}

asio::awaitable<void> VoiceLoad::Run() {
  const int pid = opt_.serverPid;
  const int total = opt_.speakers + opt_.listeners;
  auto cert = rtc::DtlsCertificate::Generate();
  if (!cert) {
    fmt::print(stderr, "voiceload: certificate: {}\n", cert.error().message);
    exitCode_ = 1;
    co_return;
  }
  certificate_ = *cert;
  fmt::print("voiceload: {} listeners + {} {}speakers -> ws://{}/ws?map={}&batch=1, {} packets/s of {} payload bytes each, "
             "{} ICE loops\n",
             opt_.listeners, opt_.speakers, opt_.stage ? "stage " : "", joiner_.HostHeader(), opt_.join.map, opt_.pps,
             opt_.payload, opt_.loops);
  std::fflush(stdout);

  // 1. Join everybody, muted.
  auto joinStart = Steady::now();
  std::vector<tools::RoomSession*> sessions;
  for (auto& p : peers_) sessions.push_back(p.get());
  co_await joiner_.JoinAll(
      std::move(sessions),
      [this](tools::RoomSession& s, const boost::json::object& welcome, const boost::json::object*, std::string& failure) {
        return takeWelcome(static_cast<Peer&>(s), welcome, failure);
      },
      [this](tools::RoomSession& s) { asio::co_spawn(io_, readLoop(static_cast<Peer&>(s)), asio::detached); });
  double joinSeconds = std::chrono::duration<double>(Steady::now() - joinStart).count();
  fmt::print("joined {} of {} in {:.1f} s ({} failed; retries: {} x 429, {} x rate_limited, {} other){}\n", joiner_.joined, total,
             joinSeconds, joiner_.failures, joiner_.retries429, joiner_.retriesLimited, joiner_.retriesOther,
             joiner_.lastFailure.empty() ? "" : "; last failure: " + joiner_.lastFailure);
  std::fflush(stdout);
  if (joiner_.joined < total) {
    exitCode_ = 1;
    closeAll();
    io_.stop();
    co_return;
  }
  fmt::print("placement: {}\n", placement_->note);

  // 2. Everybody to their place; the speakers unmute on the way.
  for (auto& p : peers_) {
    boost::json::object move{{"type", "move"}, {"x", p->x}, {"y", p->y}, {"zone", ""}, {"muted", p->speaker < 0}};
    send(*p, boost::json::serialize(move));
  }
  co_await joiner_.Sleep(2s);
  tools::ProcSample beforeVoice = tools::SampleProc(pid);

  // 3. Voice: everybody starts, paced like people clicking the microphone button; the
  // speakers stay silent until every peer is up, so that the server's CPU for the peers
  // alone can be read first.
  auto voiceStart = Steady::now();
  auto interval = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / opt_.startRate));
  for (auto& p : peers_) {
    send(*p, R"({"type":"sfu","action":"start"})");
    co_await joiner_.Sleep(interval);
  }
  const std::uint64_t wantPairs =
      static_cast<std::uint64_t>(opt_.listeners) * static_cast<std::uint64_t>(opt_.speakers) +
      static_cast<std::uint64_t>(opt_.speakers) * static_cast<std::uint64_t>(std::max(opt_.speakers - 1, 0));
  auto upDeadline = voiceStart + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(opt_.upTimeout));
  auto nextReport = Steady::now() + 5s;
  auto progress = [&] {
    if (Steady::now() < nextReport) return;
    fmt::print("  ... {} of {} peers connected, {} of {} (speaker, peer) pairs flowing\n", connectedCount(), total,
               pairsSeen_.load(), wantPairs);
    std::fflush(stdout);
    nextReport += 5s;
  };
  while (Steady::now() < upDeadline && connectedCount() < total) {
    co_await joiner_.Sleep(250ms);
    progress();
  }
  double connectSeconds = std::chrono::duration<double>(Steady::now() - voiceStart).count();
  fmt::print("{} of {} peers connected after {:.1f} s\n", connectedCount(), total, connectSeconds);
  double idleCpu = -1;
  if (opt_.idle > 0) {
    co_await joiner_.Sleep(1s);
    tools::ProcSample a = tools::SampleProc(pid);
    co_await joiner_.Sleep(std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(opt_.idle)));
    tools::ProcSample b = tools::SampleProc(pid);
    if (a.ok && b.ok) idleCpu = (b.cpuSeconds - a.cpuSeconds) / opt_.idle;
    if (pid > 0) fmt::print("server CPU with every peer up and nobody sending: {:.3f} cores\n", idleCpu);
  }
  sending_ = true;
  sender_ = std::thread([this] { senderLoop(); });
  auto sendStart = Steady::now();
  sendStart_ = sendStart;
  while (Steady::now() < upDeadline + 10s && pairsSeen_.load() < wantPairs) {
    co_await joiner_.Sleep(100ms);
    progress();
  }
  double upSeconds = std::chrono::duration<double>(Steady::now() - voiceStart).count();
  int connected = connectedCount();
  std::uint64_t flowing = pairsSeen_.load();
  fmt::print("voice up after {:.1f} s: {} of {} peers connected, {} of {} (speaker, peer) pairs flowing {:.1f} s after the "
             "speakers began\n",
             upSeconds, connected, total, flowing, wantPairs, std::chrono::duration<double>(Steady::now() - sendStart).count());
  std::fflush(stdout);

  // 4. Warm-up (the quality tiers move after 5 s), then the measured window.
  co_await joiner_.Sleep(std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(opt_.warmup)));
  int offersBefore = 0;
  for (auto& p : peers_) offersBefore += p->offers;
  std::vector<std::uint32_t> from(static_cast<std::size_t>(opt_.speakers)), to(static_cast<std::size_t>(opt_.speakers));
  for (auto& p : peers_) {
    if (p->speaker < 0) continue;
    from[static_cast<std::size_t>(p->speaker)] = p->nextSeq.load();
    seq0_[p->speaker].store(from[static_cast<std::size_t>(p->speaker)]);
  }
  measuring_ = true;
  std::uint64_t late0 = lateTicks_.load(), writeFail0 = writeFailures_.load();
  tools::ProcSample cpu0 = tools::SampleProc(pid);
  tools::ProcSample self0 = tools::SampleProc(static_cast<int>(getpid()));
  double selfCpu0 = tools::SelfCpuSeconds();
  auto t0 = Steady::now();
  windowStart_ = t0;
  long rssMax = 0;
  tools::ProcSample last;
  auto end = t0 + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(opt_.duration));
  while (Steady::now() < end) {
    co_await joiner_.Sleep(std::min<Steady::duration>(1s, end - Steady::now()));
    last = tools::SampleProc(pid);
    rssMax = std::max(rssMax, last.rssKiB);
  }
  for (auto& p : peers_) {
    if (p->speaker < 0) continue;
    to[static_cast<std::size_t>(p->speaker)] = p->nextSeq.load();
    seq1_[p->speaker].store(to[static_cast<std::size_t>(p->speaker)]);
  }
  measuring_ = false;
  double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  double selfCpu = (tools::SelfCpuSeconds() - selfCpu0) / seconds;
  tools::ProcSample self1 = tools::SampleProc(static_cast<int>(getpid()));
  double selfWait = (self0.ok && self1.ok) ? (self1.waitSeconds - self0.waitSeconds) / seconds : -1;
  double serverCpuSeconds = (cpu0.ok && last.ok) ? last.cpuSeconds - cpu0.cpuSeconds : -1;
  double serverCpu = serverCpuSeconds >= 0 ? serverCpuSeconds / seconds : -1;
  double serverWait = (cpu0.ok && last.ok) ? (last.waitSeconds - cpu0.waitSeconds) / seconds : -1;
  std::uint64_t lateTicks = lateTicks_.load() - late0, writeFailures = writeFailures_.load() - writeFail0;
  int offersInWindow = -offersBefore;
  for (auto& p : peers_) offersInWindow += p->offers;

  // Late packets of the window still count for loss (not for the rate) within a grace second.
  co_await joiner_.Sleep(1s);

  // 5. The tally, each loop's figures read on its own thread.
  tools::Histogram delay(10'000, 500'000), probeDelay(10'000, 500'000);
  std::uint64_t arrived = 0, foreign = 0, echoes = 0, expected = 0, received = 0, pairsMissing = 0, pairsCounted = 0;
  for (std::size_t l = 0; l < loops_.size(); ++l) {
    loops_[l]->Call([&] {
      const LoopStats& s = *stats_[l];
      delay.Merge(s.delay);
      if (static_cast<int>(l) == opt_.loops) probeDelay.Merge(s.delay);
      arrived += s.arrived;
      foreign += s.foreign;
      echoes += s.echoes;
      for (auto& p : peers_) {
        if (p->loop != l) continue;
        for (int sp = 0; sp < opt_.speakers; ++sp) {
          if (sp == p->speaker) continue;
          const PairStats& pair = p->pairs[static_cast<std::size_t>(sp)];
          if (pair.first == kNone) {
            ++pairsMissing;
            continue;
          }
          ++pairsCounted;
          std::uint32_t lo = std::max(from[static_cast<std::size_t>(sp)], pair.first), hi = to[static_cast<std::size_t>(sp)];
          if (hi > lo) expected += hi - lo;
          received += pair.counted;
        }
      }
    });
  }
  std::uint64_t sent = 0;
  for (int sp = 0; sp < opt_.speakers; ++sp) sent += to[static_cast<std::size_t>(sp)] - from[static_cast<std::size_t>(sp)];
  int closedNotices = 0, forceMutes = 0, corrections = 0, answerFailures = 0, alive = 0;
  std::map<std::pair<int, int>, int> speakerQuality, listenerQuality;
  for (auto& p : peers_) {
    closedNotices += p->closedNotices;
    forceMutes += p->forceMutes;
    corrections += p->corrections;
    answerFailures += p->answerFailures;
    alive += p->alive ? 1 : 0;
    (p->speaker >= 0 ? speakerQuality : listenerQuality)[{p->maxBitrate, p->packetMs}]++;
  }
  auto describe = [](const std::map<std::pair<int, int>, int>& q) {
    std::string out;
    for (const auto& [k, n] : q) out += fmt::format("{}{} x {} bit/s {} ms", out.empty() ? "" : ", ", n, k.first, k.second);
    return out;
  };
  // The quality most speakers were asked for (the figure of the result line).
  std::pair<int, int> quality{0, 0};
  int most = 0;
  for (const auto& [k, n] : speakerQuality) {
    if (n > most) {
      most = n;
      quality = k;
    }
  }

  auto rate = [&](double v) { return v / seconds; };
  double lossPct = expected > 0 ? 100.0 * (1.0 - static_cast<double>(received) / static_cast<double>(expected)) : -1;
  double usPerPacket = (serverCpuSeconds >= 0 && arrived > 0) ? serverCpuSeconds * 1e6 / static_cast<double>(arrived) : -1;
  // What the packets cost beyond the peers' own upkeep (timers, reports, the media ticks).
  double usPerPacketAboveIdle =
      (serverCpu >= 0 && idleCpu >= 0 && arrived > 0) ? (serverCpu - idleCpu) * 1e6 / rate(static_cast<double>(arrived)) : -1;
  double toolUsPerPacket = arrived > 0 ? selfCpu * seconds * 1e6 / static_cast<double>(arrived) : -1;
  fmt::print("measured {:.1f} s after {:.0f} s warm-up; {} of {} room connections alive, {} disconnects\n", seconds, opt_.warmup,
             alive, total, disconnects_);
  fmt::print("sent            {:>10.0f} packets/s by {} speakers ({} ticks of the sender skipped, {} write failures)\n",
             rate(static_cast<double>(sent)), opt_.speakers, lateTicks, writeFailures);
  fmt::print("forwarded       {:>10.0f} packets/s received by the peers ({:.1f} per peer per s)\n", rate(static_cast<double>(arrived)),
             rate(static_cast<double>(arrived)) / total);
  fmt::print("loss            {:.4f} % ({} of {} expected packets received over {} pairs; {} of {} pairs never got a packet)\n",
             lossPct, received, expected, pairsCounted, pairsMissing, wantPairs);
  fmt::print("delay ms        p50 {:.3f}  p90 {:.3f}  p99 {:.3f}  p99.9 {:.3f}  max {:.3f}  mean {:.3f}  (send to receive)\n",
             delay.QuantileMs(0.5), delay.QuantileMs(0.9), delay.QuantileMs(0.99), delay.QuantileMs(0.999), delay.MaxMs(),
             delay.MeanMs());
  if (opt_.probes > 0) {
    fmt::print("probe delay ms  p50 {:.3f}  p90 {:.3f}  p99 {:.3f}  p99.9 {:.3f}  max {:.3f}  ({} listeners on a loop of their own, "
               "{} packets)\n",
               probeDelay.QuantileMs(0.5), probeDelay.QuantileMs(0.9), probeDelay.QuantileMs(0.99), probeDelay.QuantileMs(0.999),
               probeDelay.MaxMs(), opt_.probes, probeDelay.Count());
  }
  fmt::print("quality asked   speakers: {}; listeners: {}; {} offers in the window\n", describe(speakerQuality),
             describe(listenerQuality), offersInWindow);
  fmt::print("faults          {} closed notices, {} force mutes, {} refused moves, {} failed answers, {} foreign packets, "
             "{} echoes{}\n",
             closedNotices, forceMutes, corrections, answerFailures, foreign, echoes,
             joiner_.lastFailure.empty() ? "" : "; last failure: " + joiner_.lastFailure);
  for (const auto& [what, n] : faultCounts_) {
    auto at = *firstFault_[what];
    fmt::print("                {} x {}: the first {:.1f} s after the speakers began ({:.1f} s {} the window began)\n", n, what,
               std::chrono::duration<double>(at - sendStart_).count(),
               std::abs(std::chrono::duration<double>(at - windowStart_).count()), at < windowStart_ ? "before" : "after");
  }
  if (pid > 0) {
    fmt::print("server pid {}: CPU {:.2f} cores ({:.2f} us per forwarded packet; {:.3f} cores with nobody sending, so {:.2f} us "
               "per packet above that; its threads waited {:.2f} s/s for a CPU); RSS {} KiB in the room before voice, {} KiB peak "
               "while forwarding\n",
               pid, serverCpu, usPerPacket, idleCpu, usPerPacketAboveIdle, serverWait, beforeVoice.rssKiB, rssMax);
  }
  fmt::print("voiceload CPU {:.2f} cores ({:.2f} us per received packet; its threads waited {:.2f} s/s for a CPU); "
             "load average {}\n",
             selfCpu, toolUsPerPacket, selfWait, tools::LoadAverage());
  fmt::print("RESULT listeners={} speakers={} stage={} joined={} connected={} pairs={} pairs_missing={} join_s={:.1f} up_s={:.1f} "
             "sent_per_s={:.0f} forwarded_per_s={:.0f} expected={} received={} loss_pct={:.4f} p50_ms={:.3f} p99_ms={:.3f} "
             "max_ms={:.3f} probe_p50_ms={:.3f} probe_p99_ms={:.3f} probe_max_ms={:.3f} server_cpu={:.2f} server_idle_cpu={:.3f} "
             "server_us_per_pkt={:.2f} server_us_above_idle={:.2f} server_wait={:.2f} rss_idle_kib={} rss_voice_kib={} "
             "tool_cpu={:.2f} tool_wait={:.2f} quality_bitrate={} quality_ms={} offers_in_window={} closed={} force_mutes={} "
             "disconnects={} late_ticks={} loadavg={}\n",
             opt_.listeners, opt_.speakers, opt_.stage ? 1 : 0, joiner_.joined, connected, wantPairs, pairsMissing, joinSeconds,
             upSeconds, rate(static_cast<double>(sent)), rate(static_cast<double>(arrived)), expected, received, lossPct,
             delay.QuantileMs(0.5), delay.QuantileMs(0.99), delay.MaxMs(), probeDelay.QuantileMs(0.5), probeDelay.QuantileMs(0.99),
             probeDelay.MaxMs(), serverCpu, idleCpu, usPerPacket, usPerPacketAboveIdle, serverWait, beforeVoice.rssKiB, rssMax,
             selfCpu, selfWait, quality.first, quality.second, offersInWindow, closedNotices, forceMutes, disconnects_, lateTicks,
             tools::LoadAverage());
  std::fflush(stdout);
  if (arrived == 0 || pairsMissing > 0) exitCode_ = 1;
  closeAll();
  io_.stop();
}

void usage() {
  std::fputs(
      "usage: voiceload --password P [--host 127.0.0.1] [--port 8080] [--map voice-floor] [--listeners N]\n"
      "                 [--speakers S] [--stage 0|1] [--duration S] [--warmup S] [--server-pid PID]\n"
      "                 [--join-rate R] [--join-parallel K] [--start-rate R] [--up-timeout S] [--pps 50]\n"
      "                 [--payload BYTES] [--loops L] [--probes K] [--idle S]\n"
      "Joins N listeners and S speakers into one map of a running server, each with a WebRTC peer that\n"
      "answers the server's offers; the speakers send --pps RTP packets a second. Reports forwarded\n"
      "packets, loss, delay and the server's CPU per forwarded packet (and, over --idle seconds before\n"
      "the speakers begin, with nobody sending). The last K listeners run on an ICE loop of their own:\n"
      "their delay leaves out the queueing in this tool. Every peer must hear every\n"
      "speaker: on the floor the map's voice_radius must cover everybody; with --stage 1 the speakers\n"
      "stand in the map's first announcement zone.\n",
      stderr);
}

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  o.join.map = "voice-floor";
  o.join.namePrefix = "voice-";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") return std::nullopt;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "voiceload: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    std::string v = argv[++i];
    try {
      if (a == "--host") o.join.host = v;
      else if (a == "--port") o.join.port = std::stoi(v);
      else if (a == "--password") o.join.password = v;
      else if (a == "--map") o.join.map = v;
      else if (a == "--join-rate") o.join.joinRate = std::stod(v);
      else if (a == "--join-parallel") o.join.joinParallel = std::stoi(v);
      else if (a == "--listeners") o.listeners = std::stoi(v);
      else if (a == "--speakers") o.speakers = std::stoi(v);
      else if (a == "--stage") o.stage = std::stoi(v) != 0;
      else if (a == "--duration") o.duration = std::stod(v);
      else if (a == "--warmup") o.warmup = std::stod(v);
      else if (a == "--up-timeout") o.upTimeout = std::stod(v);
      else if (a == "--start-rate") o.startRate = std::stod(v);
      else if (a == "--server-pid") o.serverPid = std::stoi(v);
      else if (a == "--pps") o.pps = std::stoi(v);
      else if (a == "--payload") o.payload = std::stoi(v);
      else if (a == "--loops") o.loops = std::stoi(v);
      else if (a == "--probes") o.probes = std::stoi(v);
      else if (a == "--idle") o.idle = std::stod(v);
      else {
        std::fprintf(stderr, "voiceload: unknown option %s\n", argv[i - 1]);
        return std::nullopt;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "voiceload: bad value for %s: %s\n", argv[i - 1], v.c_str());
      return std::nullopt;
    }
  }
  if (o.join.password.empty() || o.listeners < 1 || o.speakers < 1 || o.speakers > 65535 || o.duration <= 0 ||
      o.warmup < 0 || o.pps < 1 || o.pps > 1000 || o.payload < static_cast<int>(kStampBytes) || o.payload > 1200 ||
      o.loops < 1 || o.loops > 64 || o.probes < 0 || o.probes > o.listeners || o.idle < 0 || o.startRate <= 0 || o.upTimeout <= 0 || o.join.joinRate <= 0 || o.join.joinParallel < 1) {
    std::fputs("voiceload: --password is required; --listeners and --speakers at least 1; --payload 18 to 1200 bytes; "
               "--pps 1 to 1000; --loops 1 to 64; rates and durations positive\n",
               stderr);
    return std::nullopt;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Progress is read while a run goes on (bench/voice_load.sh tees it).
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto options = parseArgs(argc, argv);
  if (!options) {
    usage();
    return 2;
  }
  asio::io_context io(1);
  VoiceLoad load(io, std::move(*options));
  asio::co_spawn(io, load.Run(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "voiceload: %s\n", ex.what());
      std::exit(1);
    }
  });
  io.run();
  load.Shutdown();
  return load.ExitCode();
}
