#pragma once
// One ICE transport over libnice: a full agent (RFC 8445 with trickle and RFC 7675 consent
// freshness) with one stream of one component, since media is bundled and RTCP is muxed.
// Everything except Send runs on the owning IceLoop's thread; callbacks come on it too.
#include <nice/agent.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/ice_loop.h"

namespace velmora::rtc {

struct IceServerEntry {
  enum class Kind { Stun, TurnUdp, TurnTcp };
  Kind kind = Kind::Stun;
  std::string host;
  uint16_t port = 3478;
  std::string username;
  std::string password;
  bool operator==(const IceServerEntry&) const = default;
};

// Reads one ICE server URL (RFC 7064, RFC 7065): "stun:host[:port]" or
// "turn:host[:port][?transport=udp|tcp]". TLS variants (stuns:, turns:) are not supported.
Result<IceServerEntry> ParseIceUrl(std::string_view url);

enum class IceState { New, Gathering, Checking, Connected, Failed };

// Where media goes when sent without the agent: a duplicate of the selected pair's own UDP
// socket (so it stays valid for as long as someone holds this, even after libnice closes
// its descriptor) and the peer's address. Relayed pairs have none: TURN wraps the data.
struct UdpPath {
  int fd = -1;
  sockaddr_storage address{};
  socklen_t length = 0;
  UdpPath() = default;
  UdpPath(const UdpPath&) = delete;
  UdpPath& operator=(const UdpPath&) = delete;
  ~UdpPath();
  const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&address); }
};

struct IceAgentConfig {
  bool controlling = true;
  // Addresses to gather host candidates on; empty lets libnice pick every interface
  // except loopback.
  std::vector<std::string> localAddresses;
  std::vector<IceServerEntry> servers;
  bool relayOnly = false;
};

struct IceAgentCallbacks {
  std::function<void(std::string candidate)> onCandidate;  // "candidate:..." (no "a=")
  std::function<void()> onGatheringDone;
  std::function<void(IceState)> onState;
  std::function<void()> onSelectedPair;
  std::function<void(std::span<const uint8_t>)> onData;  // everything but STUN
};

class IceAgent : public std::enable_shared_from_this<IceAgent> {
 public:
  // On the loop thread.
  static Result<std::shared_ptr<IceAgent>> Create(std::shared_ptr<IceLoop> loop,
                                                  IceAgentConfig config, IceAgentCallbacks cb);
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  const std::string& LocalUfrag() const { return ufrag_; }
  const std::string& LocalPassword() const { return password_; }

  // Resolves server names, then gathers candidates (once).
  void Gather();
  Status SetRemoteCredentials(const std::string& ufrag, const std::string& password);
  // One remote candidate in SDP form ("candidate:..."). Candidates that this agent cannot use
  // (mDNS names, TCP, RTCP components) are skipped without error.
  Status AddRemoteCandidate(std::string_view candidate);
  void RemoteGatheringDone();
  // The answering side is controlled; set before the remote candidates arrive.
  void SetControlling(bool controlling);
  bool HasSelectedPair() const { return selected_.load(std::memory_order_acquire); }

  // Any thread. False when the packet could not be handed to the socket.
  bool Send(std::span<const uint8_t> data);
  // The selected pair's UDP socket and peer address, for sending without the agent; null
  // while there is none (before selection, relayed pairs, after close or failure).
  std::shared_ptr<const UdpPath> DirectPath();

  // Stops all ICE activity and closes the sockets; later sends fail.
  void Close();

 private:
  IceAgent(std::shared_ptr<IceLoop> loop, IceAgentConfig config, IceAgentCallbacks cb)
      : loop_(std::move(loop)), config_(std::move(config)), cb_(std::move(cb)) {}
  void startGathering();
  void resolved(std::size_t index, std::string address);
  void updateDirectPath();
  void clearDirectPath();

  static void onCandidate(NiceAgent*, NiceCandidate*, gpointer);
  static void onGatheringDone(NiceAgent*, guint, gpointer);
  static void onStateChanged(NiceAgent*, guint, guint, guint, gpointer);
  static void onSelectedPair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer);
  static void onReceive(NiceAgent*, guint, guint, guint, gchar*, gpointer);

  std::shared_ptr<IceLoop> loop_;
  IceAgentConfig config_;
  IceAgentCallbacks cb_;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  // What libnice's callbacks receive; freed on the loop thread after the agent is gone.
  std::weak_ptr<IceAgent>* self_ = nullptr;
  std::string ufrag_, password_;
  std::vector<std::string> resolvedHosts_;
  std::size_t pendingResolves_ = 0;
  bool gatherRequested_ = false;
  bool closed_ = false;
  std::atomic<bool> selected_{false};
  std::atomic<bool> sendable_{true};

  std::mutex directMu_;
  std::shared_ptr<const UdpPath> direct_;  // guarded by directMu_
};

}  // namespace velmora::rtc
