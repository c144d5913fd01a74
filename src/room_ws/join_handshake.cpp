// The join handshake of one connection (admission queue, the join message,
// authentication, the map list or the join itself) until the connection either ends or
// becomes a joined client with a reader and a writer of its own. The hub is reached only
// through its short locked operations, so no lock is ever held across a network write or
// an await.
#include "room_ws/join_handshake.h"

#include <boost/asio.hpp>

#include "base/escaped.h"
#include "base/log.h"
#include "base/random.h"
#include "base/scope_exit.h"
#include "base/unicode.h"
#include "config/config.h"
#include "http/connection.h"
#include "hub/grants.h"
#include "hub/origin.h"
#include "hub/text.h"
#include "hub/wire.h"
#include "room_ws/dispatch.h"
#include "room_ws/transport.h"
#include "room_ws/worker_pools.h"

namespace velmora::room_ws {

namespace asio = boost::asio;
namespace wire = hub::wire;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using hub::AccountAccess;
using hub::AccountStore;
using hub::ClientPtr;
using hub::Hub;
using hub::WorkKind;
using hub::WorkRegistry;

void CloseHook::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (auto t = transport_.lock()) t->CloseConnection();
}

bool CloseHook::Attach(const std::shared_ptr<Transport>& transport) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  transport_ = transport;
  return true;
}

namespace {

constexpr auto kPasswordPlaceWait = 2s;
// An admitted browser sends its join at once; one that has not within this time gives its
// admission place back (it queues again, silently, when its join does arrive), so that a
// few silent sockets cannot hold the four places.
constexpr auto kSilentPlace = 750ms;

// The function is a parameter (copied into the coroutine frame), never a lambda capture:
// a capturing coroutine lambda would outlive its captures.
template <class F>
asio::awaitable<std::invoke_result_t<F>> runOnPool(F fn) {
  co_return fn();
}

// Blocking work (password hashing, the account database, outbound HTTP) runs on a pool,
// never on the I/O threads. Callers pass a named function object: GCC 12 mishandles
// temporaries with destructors inside co_await expressions (an awaited result in an if
// condition crashed at the first upgrade), so every co_await here stands alone and its
// result is named.
template <class F>
asio::awaitable<std::invoke_result_t<F>> offload(F fn, asio::thread_pool& pool) {
  co_return co_await asio::co_spawn(pool, runOnPool(std::move(fn)), asio::use_awaitable);
}

std::string lowerTrim(std::string_view s) {
  std::string out(unicode::TrimSpace(s));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Who the browser is once its password or grant has been checked.
struct Identity {
  std::string loginID;
  std::string name;
  std::string revision;
};

// Fresh ICE servers for a joined client, one push per tick of its connection's ticker,
// each on the blocking pool under a lease of its own (so that Close also waits for one not
// yet begun) and ended by the writer's end.
void startICERefresh(Hub& hub, WorkerPools& pools, const std::shared_ptr<Transport>& conn, const ClientPtr& client) {
  const auto interval = hub.IceRefreshInterval();
  if (interval <= std::chrono::nanoseconds::zero() || !hub.ICEProvider()) return;
  std::weak_ptr<hub::Client> weak = client;
  conn->StartTicker(interval, [&hub, &pools, weak](std::stop_token stop) {
    ClientPtr c = weak.lock();
    if (!c) return;
    auto work = std::make_shared<WorkRegistry::Lease>(hub.BeginWork(WorkKind::icePush));
    if (!*work) return;
    asio::post(pools.Blocking(), [&hub, c = std::move(c), stop = std::move(stop), work]() mutable {
      hub.pushFreshICEServers(c, stop);
      // The client (and with it perhaps the last hold on its connection) goes first, while
      // Close still waits and the I/O context is sure to exist.
      c.reset();
      work->reset();
    });
  });
}

// Reads a joined client's messages until the connection ends; then the client leaves and
// its TURN credentials are withdrawn on the revocation pool. The connection's lease stays
// held (as a revocation) until that is done, however the reader ends, so that Close waits
// for the revocations.
asio::awaitable<void> serveJoined(Hub& hub, WorkerPools& pools, std::shared_ptr<Transport> conn, ClientPtr client,
                                  WorkRegistry::Lease work) {
  auto lease = std::make_shared<WorkRegistry::Lease>(std::move(work));
  ScopeExit leave([&hub, &pools, conn, client, lease] {
    conn->StopWatchdog();
    // No tick may start once the lease can be given back (the hub may be gone then).
    conn->StopTicker();
    hub.removeClient(client);
    conn->CloseSocket();
    conn->Wake();  // lets the writer see the end
    lease->Become(WorkKind::revocation);
    asio::post(pools.Revocations(), [&hub, client, lease]() mutable {
      ScopeExit done([&client, &lease] {
        client.reset();  // before the lease, as for a refresh
        lease->reset();
      });
      hub.revokeClientTURN(*client);
    });
  });
  conn->KeepReadAlive();
  Dispatcher dispatch(hub, client);
  for (;;) {
    auto message = co_await conn->Read();
    if (!message || !dispatch.Handle(message->data, message->binary, hub.monotonicNow())) break;
  }
}

class JoinHandshake : public std::enable_shared_from_this<JoinHandshake> {
 public:
  JoinHandshake(Hub& hub, WorkerPools& pools, std::shared_ptr<Transport> conn, JoinParams p)
      : hub_(hub), pools_(pools), conn_(std::move(conn)), p_(std::move(p)) {}

  // The upgrade, then the handshake.
  asio::awaitable<void> Serve(boost::beast::http::request<boost::beast::http::string_body> request);

 private:
  asio::awaitable<void> run();
  // Queues the browser and waits for its admission; with `report`, "waiting" every second
  // and "ready" (or the last "waiting") at the end.
  asio::awaitable<bool> waitAdmission(bool joining, const std::string& login, bool report);
  asio::awaitable<std::optional<wire::JoinMessage>> readJoin();
  asio::awaitable<std::optional<Identity>> authenticate(const wire::JoinMessage& join, const Hub::EntrySettings& entry);
  asio::awaitable<std::optional<Identity>> signInAccount(const wire::JoinMessage& join);
  asio::awaitable<void> sendMapList(const Identity& who, const std::string& mode);

  Hub& hub_;
  WorkerPools& pools_;
  std::shared_ptr<Transport> conn_;
  JoinParams p_;
  Hub::QueuePlace place_;
  bool placeReturned_ = false;  // given back while the join was awaited
};

asio::awaitable<bool> JoinHandshake::waitAdmission(bool joining, const std::string& login, bool report) {
  std::weak_ptr<Transport> weak = conn_;
  place_ = hub_.EnqueueWaiter(joining, p_.ip, login, [weak] {
    if (auto c = weak.lock()) c->Wake();
  });
  bool sentWaiting = false;
  for (;;) {
    Hub::QueueState st = hub_.QueueStatus(place_);
    if (st.closed) co_return false;
    if (st.ready) break;
    if (report) {
      std::string position = wire::QueueStatus("waiting", st.position, st.full);
      bool written = co_await conn_->Write(position, false);
      if (!written) co_return false;
      sentWaiting = true;
    }
    // The next round: a second later, or at once when admitted or closed.
    co_await conn_->WaitWake(Steady::now() + 1s);
  }
  if (!report) co_return true;
  if (login.empty()) {
    std::string ready = wire::QueueStatus("ready", 0, false);
    bool written = co_await conn_->Write(ready, false);
    co_return written;
  }
  if (sentWaiting) {
    std::string last = wire::QueueStatus("waiting", 0, false);
    bool written = co_await conn_->Write(last, false);
    co_return written;
  }
  co_return true;
}

asio::awaitable<std::optional<wire::JoinMessage>> JoinHandshake::readJoin() {
  // One deadline for the whole message: a join that only begins late does not get ten
  // more seconds.
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(hub_.JoinTimeout());
  // An admission place waits for the join only briefly (on the strand, like this task).
  asio::steady_timer silent(conn_->Executor());
  if (place_) {
    silent.expires_after(kSilentPlace);
    silent.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->place_) return;
      self->place_.reset();
      self->placeReturned_ = true;
    });
  }
  bool readable = co_await conn_->WaitReadable(deadline);
  if (!readable) {
    co_await conn_->WriteErrorAndClose("invalid_join", "10秒以内に入室メッセージが送信されませんでした");
    co_return std::nullopt;
  }
  auto first = co_await conn_->Read(deadline);
  silent.cancel();
  if (!first) {
    conn_->CloseSocket();
    co_return std::nullopt;
  }
  auto join = wire::ParseJoin(first->data);
  if (!join || join->type != "join") {
    co_await conn_->WriteErrorAndClose("invalid_join", "最初のメッセージは join である必要があります");
    co_return std::nullopt;
  }
  co_return join;
}

asio::awaitable<std::optional<Identity>> JoinHandshake::signInAccount(const wire::JoinMessage& join) {
  std::string failureKey = p_.ip + "|" + lowerTrim(join.loginID);
  if (hub_.JoinLimiter().IsBlocked(failureKey, hub_.monotonicNow())) {
    co_await conn_->WriteErrorAndClose("rate_limited", "試行回数が上限に達しました。60秒後に再試行してください");
    co_return std::nullopt;
  }
  AccountStore* store = hub_.Accounts();
  if (!store) {
    co_await conn_->WriteErrorAndClose("invalid_join", "ユーザーデータベースが初期化されていません");
    co_return std::nullopt;
  }
  int capacity = hub_.Capacity();
  if (!hub_.AuthLimiter().allowWithinMinute(p_.ip, hub_.monotonicNow(), std::max(160, 2 * capacity))) {
    co_await conn_->WriteErrorAndClose("rate_limited", "認証回数が上限に達しました");
    co_return std::nullopt;
  }
  // One of the password places, waiting at most two seconds for one.
  std::weak_ptr<Transport> weak = conn_;
  hub::PasswordGate::Place place = hub_.Passwords().Take([weak] {
    if (auto c = weak.lock()) c->Wake();
  });
  const auto placeDeadline = Steady::now() + kPasswordPlaceWait;
  while (!hub_.Passwords().Granted(place) && Steady::now() < placeDeadline) {
    co_await conn_->WaitWake(placeDeadline);
  }
  if (!hub_.Passwords().Granted(place)) {
    co_await conn_->WriteErrorAndClose("rate_limited", "認証が混み合っています。少し待って再試行してください");
    co_return std::nullopt;
  }
  auto authenticate = [store, login = join.loginID, pw = join.password] { return store->Authenticate(login, pw); };
  auto auth = co_await offload(std::move(authenticate), pools_.Blocking());
  if (!auth) {
    hub_.JoinLimiter().RecordFailure(failureKey, hub_.monotonicNow());
    co_await conn_->WriteErrorAndClose("bad_password", "ユーザーIDまたはパスワードが違います");
    co_return std::nullopt;
  }
  if (p_.changePassword) {
    auto change = [store, account = *auth, next = join.newPassword] { return store->ChangePassword(next, account); };
    auto changed = co_await offload(std::move(change), pools_.Blocking());
    if (!changed) {
      co_await conn_->WriteErrorAndClose("password_change_failed", changed.error().message);
      co_return std::nullopt;
    }
    std::string done = wire::PasswordChanged();
    co_await conn_->Write(done, false);
    conn_->CloseSocket();
    co_return std::nullopt;
  }
  if (auth->mustChangePassword) {
    co_await conn_->WriteErrorAndClose("password_change_required", "初期パスワードを変更してください");
    co_return std::nullopt;
  }
  // Names stored before the store cleaned them are cleaned here.
  auto nick = hub::SanitizeNickname(join.name);
  if (!nick) nick = hub::SanitizeNickname(auth->displayName);
  co_return Identity{auth->loginID, nick.value_or(auth->loginID), auth->revision};
}

asio::awaitable<std::optional<Identity>> JoinHandshake::authenticate(const wire::JoinMessage& join,
                                                                     const Hub::EntrySettings& entry) {
  if (p_.changePassword && entry.mode != "account") {
    co_await conn_->WriteErrorAndClose("invalid_join", "個別認証でのみ変更できます");
    co_return std::nullopt;
  }
  if (!join.grant.empty() && !p_.changePassword) {
    AccountStore* store = hub_.Accounts();
    hub::CurrentCredentialFn current;
    if (store) current = [store](std::string_view login, std::string_view rev) { return store->CurrentCredential(login, rev); };
    const hub::GrantSigner* signer = &hub_.Signer();
    auto open = [signer, token = join.grant, browser = p_.browser, mode = entry.mode, pw = entry.roomPassword,
                 now = hub_.now(), current] { return signer->openGrant(token, browser, mode, pw, now, current); };
    auto grant = co_await offload(std::move(open), pools_.Blocking());
    if (!grant) {
      co_await conn_->WriteErrorAndClose("expired", "認証の有効期限が切れました。再入室してください");
      co_return std::nullopt;
    }
    co_return Identity{grant->Login, grant->Name, grant->Revision};
  }
  if (entry.mode == "account") {
    auto signedIn = co_await signInAccount(join);
    co_return signedIn;
  }

  if (!config::ValidRoomPassword(entry.roomPassword)) {
    co_await conn_->WriteErrorAndClose("room_unavailable", "共通パスワードの設定が必要です。管理者にお問い合わせください");
    co_return std::nullopt;
  }
  if (hub_.JoinLimiter().IsBlocked(p_.ip, hub_.monotonicNow())) {
    co_await conn_->WriteErrorAndClose("rate_limited", "試行回数が上限に達しました。60秒後に再試行してください");
    co_return std::nullopt;
  }
  if (!hub::CheckPassword(entry.roomPassword, join.password)) {
    hub_.JoinLimiter().RecordFailure(p_.ip, hub_.monotonicNow());
    co_await conn_->WriteErrorAndClose("bad_password", "パスワードが違います");
    co_return std::nullopt;
  }
  auto nick = hub::SanitizeNickname(join.name);
  if (!nick) {
    co_await conn_->WriteErrorAndClose("invalid_join", "ニックネームは1〜20文字で入力してください");
    co_return std::nullopt;
  }
  co_return Identity{"", *nick, hub_.Signer().sharedRevision(entry.roomPassword)};
}

asio::awaitable<void> JoinHandshake::sendMapList(const Identity& who, const std::string& mode) {
  std::optional<std::vector<std::string>> allowed;
  if (mode == "account") {
    AccountStore* store = hub_.Accounts();
    Result<std::optional<std::vector<std::string>>> maps = std::unexpected(Error("no account store"));
    auto allowedMaps = [store, login = who.loginID] { return store->AllowedMaps(login); };
    if (store) maps = co_await offload(std::move(allowedMaps), pools_.Blocking());
    if (!maps) {
      co_await conn_->WriteErrorAndClose("forbidden", "権限を確認できません");
      co_return;
    }
    allowed = *maps;
  }
  std::vector<hub::RoomInfo> rooms = hub_.ParticipantRooms(allowed);
  hub::EntryGrant g{p_.browser, mode, who.loginID, who.name, who.revision, 0};
  std::string answer = wire::Maps(hub_.Signer().issueGrant(g, hub_.now()), rooms);
  co_await conn_->Write(answer, false);
  conn_->CloseSocket();
}

asio::awaitable<void> JoinHandshake::Serve(boost::beast::http::request<boost::beast::http::string_body> request) {
  conn_->PrepareAccept(std::move(p_.setCookies));
  bool accepted = co_await conn_->Accept(request);
  if (accepted) {
    co_await run();
  }
}

asio::awaitable<void> JoinHandshake::run() {
  if (!p_.closeHook->Attach(conn_)) {
    conn_->CloseSocket();
    co_return;
  }
  conn_->StartWatchdog();
  ScopeExit stopWatchdog([conn = conn_] { conn->StopWatchdog(); });

  if (p_.queued) {
    const std::string noLogin;
    bool admitted = co_await waitAdmission(p_.hasMap && !p_.accountJoin, noLogin, true);
    if (!admitted) {
      conn_->CloseSocket();
      co_return;
    }
  }
  auto join = co_await readJoin();
  if (!join) co_return;
  if (placeReturned_) {
    // The join came after the place had gone back: a place again, without a word (the
    // browser has had its "ready").
    const std::string noLogin;
    bool admitted = co_await waitAdmission(p_.hasMap && !p_.accountJoin, noLogin, false);
    if (!admitted) {
      conn_->CloseSocket();
      co_return;
    }
  }
  const Hub::EntrySettings entry = hub_.Entry();
  auto who = co_await authenticate(*join, entry);
  if (!who) co_return;
  if (p_.list) {
    co_await sendMapList(*who, entry.mode);
    co_return;
  }

  // The join.
  if (!hub::validAvatar(join->avatar)) {
    co_await conn_->WriteErrorAndClose("invalid_avatar", "画像を選び直してください");
    co_return;
  }
  if (p_.queued && p_.accountJoin && entry.mode == "account") {
    // Now that the login is known, queue again as that login: a session that replaces its
    // own earlier one does not wait for a free place.
    place_.reset();
    bool admittedAgain = co_await waitAdmission(true, who->loginID, true);
    if (!admittedAgain) {
      conn_->CloseSocket();
      co_return;
    }
  }
  // The account store is asked off the I/O threads and without the hub lock; both final
  // checks use its answers.
  auto lookUp = [&hub = hub_, login = who->loginID, revision = who->revision] {
    return hub.LookUpAccount(login, revision);
  };
  AccountAccess access;
  if (entry.mode == "account") access = co_await offload(lookUp, pools_.Blocking());
  // The final check runs again inside Admit; this early one spares the TURN credentials of
  // a join that cannot succeed.
  if (auto refusal = hub_.AdmissionError(p_.mapID, entry.mode, entry.roomPassword, who->loginID, access)) {
    co_await conn_->WriteErrorAndClose(refusal->code, refusal->message);
    co_return;
  }
  hub::JoinRequest request;
  request.userID = hub::generateUserID();
  std::vector<turn::ICEServer> servers;
  if (turn::Provider* provider = hub_.ICEProvider()) {
    auto fetch = [provider, userID = request.userID] { return provider->ICEServers(std::stop_token(), userID); };
    servers = co_await offload(std::move(fetch), pools_.Blocking());
  }
  request.mapID = p_.mapID;
  request.mode = entry.mode;
  request.roomPassword = entry.roomPassword;
  request.loginID = who->loginID;
  request.revision = who->revision;
  request.name = who->name;
  request.resumeID = join->resumeID;
  request.avatar = join->avatar;
  request.muted = join->muted;
  request.batch = p_.batch;
  request.ip = p_.ip;
  request.browser = p_.browser;
  request.iceServers = servers;
  request.send = conn_;
  // Admit refuses a look-up that accounts changed after; a few fresh ones settle any
  // ordinary burst of administration.
  constexpr int kLookUps = 4;
  request.account = std::move(access);
  auto admitted = hub_.Admit(request);
  for (int round = 1; !admitted && admitted.error().lookUpAgain && round < kLookUps; ++round) {
    request.account = co_await offload(lookUp, pools_.Blocking());
    admitted = hub_.Admit(request);
  }
  if (!admitted) {
    // What was fetched for this join is withdrawn before the browser hears of the refusal.
    auto revoke = [&hub = hub_, servers] { hub.revokeServers(servers); };
    co_await offload(std::move(revoke), pools_.Revocations());
    co_await conn_->WriteErrorAndClose(admitted.error().code, admitted.error().message);
    co_return;
  }

  // The places are given back before the client's own tasks start. The joined client lives
  // on in coroutines of its own: this one's frame, with all the join's locals, is freed
  // now rather than held for the whole connection.
  p_.reservation.reset();
  place_.reset();
  stopWatchdog.Release();
  conn_->StartWriter();
  startICERefresh(hub_, pools_, conn_, *admitted);
  auto conn = conn_;
  asio::co_spawn(conn->Executor(), serveJoined(hub_, pools_, conn, std::move(*admitted), std::move(p_.work)),
                 EndOnFault("room connection reader", [conn] { conn->CloseSocket(); }));
}

}  // namespace

void StartJoinHandshake(Hub& hub, WorkerPools& pools, std::unique_ptr<http::Connection> taken, JoinParams params) {
  auto conn = std::make_shared<Transport>(Transport::Stream(std::move(taken->stream)));
  auto handshake = std::make_shared<JoinHandshake>(hub, pools, conn, std::move(params));
  // The completion handler holds the handshake until its coroutine has ended.
  asio::co_spawn(conn->Executor(), handshake->Serve(std::move(taken->request)),
                 EndOnFault("room join", [handshake, conn] { conn->CloseSocket(); }));
}

}  // namespace velmora::room_ws
