/*
 * Wraps one libnice agent with a single stream and component, and turns its signals into the
 * owner's callbacks. Create sets up the agent and connects the handlers; Gather resolves the
 * server names and startGathering then hands the servers to libnice. Candidates cross in both
 * directions as text lines. Once a pair is selected, Send can bypass libnice through a duplicated
 * UDP socket held in direct_, which directMu_ guards. The handlers reach the object through a weak
 * pointer and ignore events after closed_ is set, while sendable_ gates sending.
 */
#include "rtc/ice_agent.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/ascii.h"
#include "rtc/ice_candidate.h"

namespace velmora::rtc {
namespace {

// The context of one name lookup. The weak pointer lets the agent go away while a lookup is
// running, and the index ties the answer to its server, since answers may come in any order.
struct ResolveRequest {
  std::weak_ptr<IceAgent> agent;
  std::size_t index;
};

}  // namespace

// Cuts the URL from the outside in: the scheme at the first colon, the query at '?', then the
// port. "turn:relay:3479?transport=tcp" gives host "relay", port 3479 and kind TurnTcp. Without a
// port, the entry keeps its default one.
Result<IceServerEntry> ParseIceUrl(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("ICE server URL {} has no scheme", url));
  const std::string scheme = ascii::ToLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  IceServerEntry e;
  if (scheme == "stun") {
    e.kind = IceServerEntry::Kind::Stun;
  } else if (scheme == "turn") {
    // UDP holds unless a transport parameter below says otherwise.
    e.kind = IceServerEntry::Kind::TurnUdp;
  } else {
    return Fail(fmt::format("ICE server scheme {} is not supported", scheme));
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view portText;
  // An IPv6 address has colons of its own, so the brackets decide where it ends; they are not kept
  // in the host.
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return Fail("ICE server URL has an unclosed IPv6 address");
    e.host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail("ICE server URL has text after the address");
      portText = after.substr(1);
      if (portText.empty()) return Fail("ICE server URL has an empty port");
    }
  } else {
    const auto c = rest.rfind(':');
    // Without a colon c is npos, and substr then takes the whole text as the host.
    e.host = rest.substr(0, c);
    if (c != std::string_view::npos) {
      portText = rest.substr(c + 1);
      if (portText.empty()) return Fail("ICE server URL has an empty port");
    }
  }
  if (e.host.empty() || e.host.find_first_of("/@ ") != std::string::npos) {
    return Fail(fmt::format("ICE server URL {} has no valid host", url));
  }
  if (!portText.empty()) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The number must use up the whole text, so "3478x" is refused, as are 0, 65536 and values too
    // big for unsigned.
    if (ec != std::errc() || p != portText.data() + portText.size() || port == 0 || port > 65535) {
      return Fail(fmt::format("ICE server URL {} has an invalid port", url));
    }
    e.port = static_cast<uint16_t>(port);
  }
  if (!query.empty()) {
    if (e.kind == IceServerEntry::Kind::Stun) return Fail("STUN URLs take no parameters");
    // The query is compared as a whole, so a second parameter beside transport is refused too.
    const std::string q = ascii::ToLower(query);
    if (q == "transport=udp") {
      e.kind = IceServerEntry::Kind::TurnUdp;
    } else if (q == "transport=tcp") {
      e.kind = IceServerEntry::Kind::TurnTcp;
    } else {
      return Fail(fmt::format("ICE server URL {} has an unknown parameter", url));
    }
  }
  return e;
}

Result<std::shared_ptr<IceAgent>> IceAgent::Create(std::shared_ptr<IceLoop> loop,
                                                   IceAgentConfig config, IceAgentCallbacks cb) {
  // The object exists before the libnice agent does, so that the early returns below leave the
  // agent's release to the destructor.
  std::shared_ptr<IceAgent> a(new IceAgent(std::move(loop), std::move(config), std::move(cb)));
  // Trickle lets candidates be exchanged as they are found. Consent freshness keeps checking the
  // selected pair, and a peer that stops answering shows up as the failed state in onStateChanged.
  NiceAgent* agent = nice_agent_new_full(
      a->loop_->Context(), NICE_COMPATIBILITY_RFC5245,
      static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  if (!agent) return Fail("creating the ICE agent failed");
  a->agent_ = agent;
  // ICE-TCP stays off: TCP reaches us through TURN over TCP, and UDP host candidates are
  // what browsers use first. UPnP has no place on a server.
  g_object_set(agent, "controlling-mode", a->config_.controlling ? TRUE : FALSE, "upnp", FALSE,
               "ice-tcp", FALSE, "force-relay", a->config_.relayOnly ? TRUE : FALSE, nullptr);
  // With addresses given, libnice gathers on these only; with an empty list it uses the local
  // interfaces it finds.
  for (const auto& addr : a->config_.localAddresses) {
    NiceAddress na;
    nice_address_init(&na);
    if (!nice_address_set_from_string(&na, addr.c_str())) {
      return Fail(fmt::format("invalid local address {}", addr));
    }
    nice_agent_add_local_address(agent, &na);
  }
  a->stream_ = nice_agent_add_stream(agent, 1);
  if (a->stream_ == 0) return Fail("adding the ICE stream failed");
  nice_agent_set_stream_name(agent, a->stream_, "audio");
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(agent, a->stream_, &ufrag, &pwd)) {
    return Fail("reading ICE credentials failed");
  }
  a->ufrag_ = ufrag;
  a->password_ = pwd;
  g_free(ufrag);
  g_free(pwd);

  // This one heap-allocated weak pointer is the user data of every handler below, and also the key
  // by which they are disconnected. It must outlive those connections, so the destructor deletes
  // it on the loop thread after disconnecting.
  a->self_ = new std::weak_ptr<IceAgent>(a);
  g_signal_connect(agent, "new-candidate-full", G_CALLBACK(&IceAgent::onCandidate), a->self_);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(&IceAgent::onGatheringDone), a->self_);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(&IceAgent::onStateChanged), a->self_);
  g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(&IceAgent::onSelectedPair), a->self_);
  nice_agent_attach_recv(agent, a->stream_, 1, a->loop_->Context(), &IceAgent::onReceive, a->self_);
  return a;
}

// The posted task may run after this object is gone, so it works on copies, and its copy of loop
// keeps the loop object alive until then. If Close ran before, the handlers are already detached
// and only the reference and the weak pointer remain to be released.
IceAgent::~IceAgent() {
  sendable_ = false;
  clearDirectPath();
  if (!agent_) return;
  // libnice's sources and signal handlers live on the loop thread; release them there.
  NiceAgent* agent = agent_;
  auto* self = self_;
  const guint stream = stream_;
  auto loop = loop_;
  const bool closed = closed_;
  loop->Post([agent, self, stream, loop, closed] {
    if (!closed) {
      nice_agent_attach_recv(agent, stream, 1, loop->Context(), nullptr, nullptr);
      if (self) g_signal_handlers_disconnect_by_data(agent, self);
    }
    g_object_unref(agent);
    delete self;
  });
}

// Works once; further calls do nothing. Literal addresses fill their slot at once, while names
// leave it empty until resolved runs. Gathering starts when no lookup is outstanding: at the end
// of this method if there were only literals, otherwise from the last answer.
void IceAgent::Gather() {
  if (gatherRequested_ || closed_) return;
  gatherRequested_ = true;
  resolvedHosts_.assign(config_.servers.size(), std::string());
  GResolver* resolver = nullptr;
  for (std::size_t i = 0; i < config_.servers.size(); ++i) {
    const std::string& host = config_.servers[i].host;
    if (g_hostname_is_ip_address(host.c_str())) {
      resolvedHosts_[i] = host;
      continue;
    }
    // Name lookups run in GIO's worker threads and answer on this loop.
    if (!resolver) resolver = g_resolver_get_default();
    ++pendingResolves_;
    auto* req = new ResolveRequest{weak_from_this(), i};
    g_resolver_lookup_by_name_async(
        resolver, host.c_str(), nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          // Takes the request back first, so that it is freed even when the agent no longer
          // exists.
          std::unique_ptr<ResolveRequest> req(static_cast<ResolveRequest*>(p));
          GError* err = nullptr;
          GList* list = g_resolver_lookup_by_name_finish(G_RESOLVER(src), res, &err);
          std::string address;
          if (list) {
            // Only the first address of the answer is used.
            gchar* s = g_inet_address_to_string(G_INET_ADDRESS(list->data));
            address = s;
            g_free(s);
            g_resolver_free_addresses(list);
          }
          if (err) g_error_free(err);
          // A failed lookup reports an empty address instead of staying silent, because resolved
          // has to count it.
          if (auto self = req->agent.lock()) self->resolved(req->index, std::move(address));
        },
        req);
  }
  if (resolver) g_object_unref(resolver);
  if (pendingResolves_ == 0) startGathering();
}

// Counts down on success and failure alike, so a name that does not resolve cannot hold up the
// rest. With two lookups pending, the first answer only fills its slot and the second starts
// gathering.
void IceAgent::resolved(std::size_t index, std::string address) {
  if (index < resolvedHosts_.size()) resolvedHosts_[index] = std::move(address);
  if (--pendingResolves_ == 0 && !closed_) startGathering();
}

// Hands the servers over in their configured order: the first STUN server with an address wins,
// and every TURN server with an address is added.
void IceAgent::startGathering() {
  bool stunSet = false;
  for (std::size_t i = 0; i < config_.servers.size(); ++i) {
    const auto& s = config_.servers[i];
    const std::string& ip = resolvedHosts_[i];
    if (ip.empty()) continue;  // a name that did not resolve
    if (s.kind == IceServerEntry::Kind::Stun) {
      // libnice takes one STUN server; TURN servers also yield server-reflexive candidates.
      if (stunSet) continue;
      g_object_set(agent_, "stun-server", ip.c_str(), "stun-server-port", guint{s.port}, nullptr);
      stunSet = true;
    } else {
      nice_agent_set_relay_info(agent_, stream_, 1, ip.c_str(), s.port, s.username.c_str(),
                                s.password.c_str(),
                                s.kind == IceServerEntry::Kind::TurnTcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                        : NICE_RELAY_TYPE_TURN_UDP);
    }
  }
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    // Gather returns nothing and may have ended long ago, so the failure can reach the owner only
    // through the callback.
    if (cb_.onState) cb_.onState(IceState::Failed);
  }
}

Status IceAgent::SetRemoteCredentials(const std::string& ufrag, const std::string& password) {
  if (closed_) return Fail("ICE agent is closed");
  if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), password.c_str())) {
    return Fail("setting remote ICE credentials failed");
  }
  return Ok();
}

Status IceAgent::AddRemoteCandidate(std::string_view text) {
  if (closed_) return Fail("ICE agent is closed");
  auto c = ParseIceCandidate(text);
  if (!c) return std::unexpected(c.error());
  // mDNS names cannot be resolved here; the peer's checks still reach us and become
  // peer-reflexive candidates. Components other than 1 are RTCP, which is muxed.
  if (c->IsMdns() || c->transport != "udp" || c->component != 1) return Ok();
  std::string line = "a=candidate:";
  // Keeps what follows "candidate:" (10 characters), so text with or without a leading "a=" yields
  // the same line for libnice's parser.
  line += text.substr(text.find("candidate:") + 10);
  NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
  if (!nc) return Fail("candidate could not be parsed");
  GSList* list = g_slist_append(nullptr, nc);
  const int added = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
  // libnice copies the candidates it takes, so the list and nc are freed here whatever the result.
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  // Zero means that nothing new was added and is not an error; only a negative count is.
  if (added < 0) return Fail("candidate was not accepted");
  return Ok();
}

void IceAgent::RemoteGatheringDone() {
  if (!closed_) nice_agent_peer_candidate_gathering_done(agent_, stream_);
}

void IceAgent::SetControlling(bool controlling) {
  if (!closed_) g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

// The descriptor is the path's own duplicate, closed when the last holder of the path lets go.
UdpPath::~UdpPath() {
  if (fd >= 0) close(fd);
}

void IceAgent::clearDirectPath() {
  // Declared before the lock and therefore destroyed after it is released, so that closing the
  // descriptor does not happen under directMu_.
  std::shared_ptr<const UdpPath> old;
  std::lock_guard lock(directMu_);
  old.swap(direct_);
}

// Publishes a path only when the selected pair runs over a plain UDP socket. Otherwise, as with a
// relayed pair, path stays null and still replaces the previous one, so that Send falls back to
// libnice instead of using an outdated address.
void IceAgent::updateDirectPath() {
  std::shared_ptr<UdpPath> path;
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream_, 1);
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (socket && g_socket_get_protocol(socket) == G_SOCKET_PROTOCOL_UDP &&
      nice_agent_get_selected_pair(agent_, stream_, 1, &local, &remote) && remote) {
    // A duplicate stays valid when libnice closes its socket. With the original number, a sender
    // on another thread could write to whatever file had been given that number since.
    const int fd = fcntl(g_socket_get_fd(socket), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      path = std::make_shared<UdpPath>();
      path->fd = fd;
      nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&path->address));
      // sendto needs the size of the actual address family, not that of the larger storage.
      path->length = path->address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    }
  }
  if (socket) g_object_unref(socket);
  // old carries the new path in and the previous one out; as in clearDirectPath, the previous one
  // is released after the lock.
  std::shared_ptr<const UdpPath> old = std::move(path);
  std::lock_guard lock(directMu_);
  old.swap(direct_);
}

// The caller shares ownership, so the descriptor stays open while it is in use, even if the path
// is cleared or replaced meanwhile.
std::shared_ptr<const UdpPath> IceAgent::DirectPath() {
  if (!sendable_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(directMu_);
  return direct_;
}

bool IceAgent::Send(std::span<const uint8_t> data) {
  if (!sendable_.load(std::memory_order_acquire)) return false;
  if (auto path = DirectPath()) {
    // Never blocks: when the socket's buffer is full the datagram is dropped and the result is
    // false.
    const ssize_t n = sendto(path->fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             path->Address(), path->length);
    return n == static_cast<ssize_t>(data.size());
  }
  return nice_agent_send(agent_, stream_, 1, static_cast<guint>(data.size()),
                         reinterpret_cast<const gchar*>(data.data())) == static_cast<gint>(data.size());
}

// The flags go first, so that Send and the handlers stop before anything is taken apart. Detaching
// and disconnecting follow while self_ is still alive, and only then does the asynchronous close
// begin. A second call does nothing.
void IceAgent::Close() {
  if (closed_) return;
  closed_ = true;
  sendable_ = false;
  selected_ = false;
  cb_ = {};
  clearDirectPath();
  nice_agent_attach_recv(agent_, stream_, 1, loop_->Context(), nullptr, nullptr);
  g_signal_handlers_disconnect_by_data(agent_, self_);
  // Release TURN allocations on the servers (a refresh with lifetime 0) before the sockets
  // go; the agent stays referenced until that is done.
  struct Closing {
    NiceAgent* agent;
    guint stream;
  };
  // The destructor may drop the object's own reference while the close is still running; this
  // extra one is given back in the completion callback.
  g_object_ref(agent_);
  nice_agent_close_async(
      agent_,
      [](GObject*, GAsyncResult*, gpointer p) {
        std::unique_ptr<Closing> c(static_cast<Closing*>(p));
        nice_agent_remove_stream(c->agent, c->stream);
        g_object_unref(c->agent);
      },
      new Closing{agent_, stream_});
}

void IceAgent::onCandidate(NiceAgent* agent, NiceCandidate* cand, gpointer p) {
  auto self = static_cast<std::weak_ptr<IceAgent>*>(p)->lock();
  if (!self || self->closed_ || !self->cb_.onCandidate) return;
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, cand);
  if (!sdp) return;
  std::string_view s(sdp);
  // "a=candidate:..." becomes "candidate:...". The text is then copied, because s points into sdp,
  // which is freed before the callback runs.
  if (s.starts_with("a=")) s.remove_prefix(2);
  std::string line(s);
  g_free(sdp);
  self->cb_.onCandidate(std::move(line));
}

void IceAgent::onGatheringDone(NiceAgent*, guint, gpointer p) {
  auto self = static_cast<std::weak_ptr<IceAgent>*>(p)->lock();
  if (self && !self->closed_ && self->cb_.onGatheringDone) self->cb_.onGatheringDone();
}

// Reduces libnice's component states to those the owner knows. Connected and ready both become
// Connected, so the owner may hear it twice, and states not listed are not reported. On failure
// sending is stopped before the callback, so the owner already finds it off.
void IceAgent::onStateChanged(NiceAgent*, guint, guint, guint state, gpointer p) {
  auto self = static_cast<std::weak_ptr<IceAgent>*>(p)->lock();
  if (!self || self->closed_ || !self->cb_.onState) return;
  IceState s;
  switch (state) {
    case NICE_COMPONENT_STATE_GATHERING: s = IceState::Gathering; break;
    case NICE_COMPONENT_STATE_CONNECTING: s = IceState::Checking; break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY: s = IceState::Connected; break;
    case NICE_COMPONENT_STATE_FAILED:
      // Without consent the peer must not be sent to any more (RFC 7675).
      s = IceState::Failed;
      self->sendable_ = false;
      self->clearDirectPath();
      break;
    default: return;
  }
  self->cb_.onState(s);
}

void IceAgent::onSelectedPair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer p) {
  auto self = static_cast<std::weak_ptr<IceAgent>*>(p)->lock();
  if (!self || self->closed_) return;
  // The path is in place before the release store, so a thread that reads selected_ as true with
  // acquire order also sees it. A later, better pair comes through here again and replaces the
  // path.
  self->updateDirectPath();
  self->selected_.store(true, std::memory_order_release);
  if (self->cb_.onSelectedPair) self->cb_.onSelectedPair();
}

void IceAgent::onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer p) {
  auto self = static_cast<std::weak_ptr<IceAgent>*>(p)->lock();
  if (!self || self->closed_ || !self->cb_.onData) return;
  // The span points into libnice's buffer and is valid only during the call; a receiver that needs
  // the bytes later must copy them.
  self->cb_.onData({reinterpret_cast<const uint8_t*>(buf), len});
}

}  // namespace velmora::rtc
