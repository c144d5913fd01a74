#include "app/run.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/cleanup_stack.h"
#include "app/http_handler.h"
#include "app/http_server.h"
#include "app/room_services.h"
#include "accounts/import_jobs.h"
#include "accounts/store.h"
#include "admin/handler.h"
#include "activity/logger.h"
#include "activity/retention.h"
#include "base/embedded_tree.h"
#include "base/escaped.h"
#include "base/files.h"
#include "base/log.h"
#include "config/config.h"
#include "http/server.h"
#include "app/stock_maps.h"
#include "hub/hub.h"
#include "room_ws/asio_task_runner.h"
#include "room_ws/endpoint.h"
#include "room_ws/worker_pools.h"
#include "turn/provider.h"
#include "voice/media_engine.h"

namespace velmora::app {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);
// Threads of the HTTP server's blocking routes (bcrypt, SQLite, file writes, outbound calls).
constexpr std::size_t kBlockingThreads = 4;

// Threads that hash an import's passwords: all cores but one, which stays for the room
// and the other requests.
unsigned importHashThreads() { return std::max(2u, std::thread::hardware_concurrency()) - 1; }

// The I/O threads: one per core, running until stopped.
class IoThreads {
 public:
  explicit IoThreads(boost::asio::io_context& io) : io_(io), guard_(io.get_executor()) {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { runLogged(); });
  }
  ~IoThreads() { Stop(); }
  void Stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  // A handler's exception that reached the thread is logged and the thread serves on: one
  // fault must not end the process.
  void runLogged() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        LogEscaped("I/O thread", std::current_exception());
      }
    }
  }

  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Whichever comes first: a signal, or the end of serving.
class FirstEvent {
 public:
  void Signal() {
    std::lock_guard lock(mu_);
    if (!signalled_ && !served_) signalled_ = true;
    cv_.notify_all();
  }
  void Served(Status result) {
    std::lock_guard lock(mu_);
    if (!served_) served_ = std::move(result);
    cv_.notify_all();
  }
  // Returns the serve result, or nullopt when a signal came first.
  std::optional<Status> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return signalled_ || served_.has_value(); });
    if (signalled_) return std::nullopt;
    return served_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
  std::optional<Status> served_;
};

}  // namespace

Status Run(const std::string& configPath) {
  // Objects that clean-up actions refer to are declared before the clean-up stack, so that
  // they outlive it; the I/O threads stop last, after the hub and the provider closed.
  boost::asio::io_context io;
  IoThreads threads(io);
  std::unique_ptr<turn::Provider> provider;
  std::unique_ptr<activity::Logger> activityLog;
  std::unique_ptr<QueuedActivityLog> roomLog;  // writes what the room records; after the hub closed
  std::unique_ptr<accounts::Store> userStore;
  // CSV imports hash on threads of their own; joined before the store closes.
  std::unique_ptr<accounts::ImportJobs> accountImports;
  std::unique_ptr<StoreAccounts> roomAccounts;
  std::unique_ptr<voice::MediaEngine> media;  // its loops outlive the hub's media peers
  // The room's blocking work; joined once the room has closed, before what it uses goes.
  std::unique_ptr<room_ws::WorkerPools> roomWorkers;
  std::unique_ptr<hub::Hub> room;
  std::unique_ptr<room_ws::Endpoint> roomEndpoint;
  std::unique_ptr<admin::Handler> adminHandler;  // outlives the server, whose routes call it
  // The blocking routes run here, using the handler, the store and the logger: it is stopped
  // and joined after the server shut down and before those close or go.
  std::unique_ptr<boost::asio::thread_pool> blockingPool;
  std::unique_ptr<activity::RetentionTask> retention;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<boost::asio::signal_set> signals;
  FirstEvent event;
  CleanupStack cleanup;
  cleanup.Push([&threads] { threads.Stop(); });

  // 1. Configuration.
  int staleCopies = 0;
  auto loaded = config::LoadAtStart(configPath, &staleCopies);
  if (!loaded) return std::unexpected(loaded.error());
  if (staleCopies > 0) log::Info("中断された設定保存の一時ファイルを削除しました ({}件)", staleCopies);
  config::Config cfg = std::move(*loaded);

  // 2. The ICE/TURN provider.
  auto built = turn::NewProvider(cfg.Turn);
  if (!built) return std::unexpected(built.error());
  provider = std::move(*built);
  cleanup.Push([&provider] { provider->Close(); });

  // 3. The embedded web client.
  const EmbeddedTree& web = WebDistTree();
  if (web.Empty()) return Fail("load embedded web/dist: open web/dist: file does not exist");

  // 4. The activity logger (none when log_dir is blank).
  auto logger = activity::Logger::New(cfg.Server.LogDir);
  if (!logger) return std::unexpected(logger.error());
  activityLog = std::move(*logger);
  activity::SetModerationEnabled(activityLog.get(), cfg.Server.ModerationLog);
  if (activityLog) roomLog = std::make_unique<QueuedActivityLog>(*activityLog);

  // 5. The account store, opened whatever the entry mode is.
  auto opened = accounts::Store::Open(cfg.Server.UserDBPath);
  if (!opened) return std::unexpected(opened.error());
  userStore = std::move(*opened);
  roomAccounts = std::make_unique<StoreAccounts>(*userStore);
  cleanup.Push([&userStore] { userStore->Close(); });
  accountImports = std::make_unique<accounts::ImportJobs>(*userStore, importHashThreads());
  // A running import finishes against the open store (it is all or nothing either way).
  cleanup.Push([&accountImports] { accountImports->Join(); });

  // 6. The hub, with voice.
  auto engine = voice::MediaEngine::Create();
  if (!engine) return std::unexpected(engine.error());
  media = std::move(*engine);
  hub::HubOptions hubOptions;
  hubOptions.media = media.get();
  hubOptions.tasks = room_ws::NewAsioTaskRunner(io.get_executor());
  hubOptions.logger = roomLog.get();
  hubOptions.userStore = roomAccounts.get();
  roomWorkers = std::make_unique<room_ws::WorkerPools>();
  cleanup.Push([&roomWorkers] { roomWorkers->Join(); });
  room = std::make_unique<hub::Hub>(&cfg, provider.get(), std::move(hubOptions));
  cleanup.Push([&room] { room->Close(); });
  roomEndpoint = std::make_unique<room_ws::Endpoint>(*room, &cfg, *roomWorkers);

  // 7. The map directory.
  if (auto made = files::MkdirAll(cfg.Map.Dir, 0755); !made) return std::unexpected(made.error());

  // 8. The room maps.
  if (auto maps = loadRoomMaps(*room, cfg.Map.Dir); !maps) return std::unexpected(maps.error());

  // 9. The administration handler (built also without an admin password, so that its
  // routes can say that the API is disabled) and the router.
  adminHandler = admin::NewHandler(configPath, &cfg, room.get(), provider.get(), activityLog.get(), userStore.get(),
                                   accountImports.get());
  http::Front handler = NewHTTPHandler(cfg, *roomEndpoint, web, adminHandler.get());

  // 10. The HTTP server.
  auto options = buildHTTPServer(cfg);
  if (!options) return std::unexpected(options.error());
  blockingPool = std::make_unique<boost::asio::thread_pool>(kBlockingThreads);
  // Runs before the hub, the store and the provider close (the stack unwinds in reverse):
  // work in progress finishes, work not yet started is dropped.
  cleanup.Push([&blockingPool] {
    blockingPool->stop();
    blockingPool->join();
  });
  server = std::make_unique<http::Server>(io, *options, handler, *blockingPool);

  // 11. Interrupt and termination signals.
  signals = std::make_unique<boost::asio::signal_set>(io, SIGINT, SIGTERM);
  signals->async_wait([&event](const boost::system::error_code& ec, int) {
    if (!ec) event.Signal();
  });
  cleanup.Push([&] {
    boost::asio::post(io, [&signals] {
      boost::system::error_code ignored;
      signals->cancel(ignored);
    });
  });

  // 12. The retention period, which prunes at once.
  if (auto applied = activity::SetRetentionDays(activityLog.get(), cfg.Server.LogRetentionDays); !applied) {
    log::Printf("ログ保存期間の適用に失敗しました: {}", applied.error().message);
  }
  // 13. The midnight pruning, stopped when the run procedure returns.
  retention = std::make_unique<activity::RetentionTask>(activityLog.get());
  cleanup.Push([&retention] { retention->Stop(); });

  // 14. The serve task.
  if (cfg.NeedsPlainHTTPPasswordWarning()) {
    log::Warn(
        "認証が有効ですが、平文HTTP ({}) で待ち受けています。外部公開時は必ず HTTPS "
        "終端のリバースプロキシ（Nginx / Cloudflare Tunnel 等）配下で運用してください。",
        cfg.Server.Addr);
  }
  log::Info("べるもらルーム starting in HTTP mode on {} (map={})", cfg.Server.Addr, cfg.Map.Dir);
  if (auto listening = server->Listen(); !listening) {
    event.Served(listening);
  } else {
    server->Serve([&event](Status result) { event.Served(std::move(result)); });
  }

  // 15. Wait.
  std::optional<Status> served = event.Wait();
  if (served) {
    if (!*served && !http::IsServerClosed(*served)) return *served;
    return {};
  }
  log::Info("Shutting down server...");
  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  hub::WorkRegistry::Outstanding left = room->Close(deadline);
  if (std::ranges::any_of(left, [](int n) { return n > 0; })) {
    // Work of the room still runs (Close has logged what): it may still use the room and
    // what the room uses, so none of that is torn down; the process ends around it.
    cleanup.Clear();
    retention->Stop();
    threads.Stop();
    static_cast<void>(adminHandler.release());
    static_cast<void>(room.release());
    static_cast<void>(roomEndpoint.release());
    static_cast<void>(roomWorkers.release());
    static_cast<void>(media.release());
    static_cast<void>(roomAccounts.release());
    static_cast<void>(accountImports.release());
    static_cast<void>(userStore.release());
    static_cast<void>(roomLog.release());
    static_cast<void>(activityLog.release());
    static_cast<void>(provider.release());
    return {};
  }
  provider->Close();
  if (auto down = server->Shutdown(deadline); !down && !http::IsServerClosed(down)) {
    return std::unexpected(Wrap("server shutdown", down.error()));
  }
  return {};
}

}  // namespace velmora::app
