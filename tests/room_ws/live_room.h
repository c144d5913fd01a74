#pragma once
// A room behind the real HTTP server and WebSocket endpoint on 127.0.0.1, in this process,
// so that a test can reach inside: the hub's timers on two I/O threads, the endpoint's
// worker pools, and joins made by a WebSocket client.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "hub/hub_test_peer.h"
#include "room_ws/asio_task_runner.h"
#include "room_ws/endpoint.h"
#include "room_ws/worker_pools.h"
#include "support/ws_client.h"

namespace velmora::hub {

inline constexpr const char* kLiveRoomPassword = "correct-horse-battery";

class LiveRoom {
 public:
  struct Options {
    turn::Provider* provider = nullptr;
    ActivityLogger* logger = nullptr;
    AccountStore* accounts = nullptr;
    config::Config cfg = config::Default();
    // Runs once the hub exists, before the server starts.
    std::function<void(Hub&, HubTestPeer&)> prepare;
    // Runs after the endpoint's checks of each request.
    std::function<void(http::Request&, http::Response&)> afterServeWS;
  };

  explicit LiveRoom(Options o) : cfg_(std::move(o.cfg)), afterServeWS_(std::move(o.afterServeWS)) {
    HubOptions ho;
    ho.tasks = room_ws::NewAsioTaskRunner(io_.get_executor());
    ho.logger = o.logger;
    ho.userStore = o.accounts;
    hub = std::make_unique<Hub>(&cfg_, o.provider, std::move(ho));
    peer = std::make_unique<HubTestPeer>(*hub);
    config::MapSpec map = PlainMap(1000, 1000);
    hub->UpdateRoom("m", &map);
    hub->SetRoomPassword(kLiveRoomPassword);
    if (o.prepare) o.prepare(*hub, *peer);
    endpoint_ = std::make_unique<room_ws::Endpoint>(*hub, &cfg_, pools_);

    http::ServerOptions options;
    options.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(io_, options, http::OneHandler([this](http::Request& req, http::Response& resp) {
      endpoint_->ServeWS(req, resp);
      if (afterServeWS_) afterServeWS_(req, resp);
    }), blocking_);
    if (!server_->Listen()) throw std::runtime_error("listen failed");
    std::string addr = server_->LocalAddr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    server_->Serve([](Status) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LiveRoom() {
    hub->Close();
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    pools_.Join();
    blocking_.join();
    // Before the I/O context, whose timers the hub holds.
    endpoint_.reset();
    peer.reset();
    hub.reset();
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // A browser that joins map "m" with the room password; the "welcome" is read.
  std::unique_ptr<testing::WsClient> Join(std::string_view name = "alice", boost::json::object* welcome = nullptr) {
    auto ws = std::make_unique<testing::WsClient>(port, "/ws?map=m", Origin());
    ws->SendText(std::string(R"({"type":"join","name":")") + std::string(name) + R"(","password":")" +
                 kLiveRoomPassword + "\"}");
    auto m = ws->ReadUntil("\"welcome\"");
    if (!m) throw std::runtime_error("no welcome: " + ws->ReadFailure());
    if (welcome) *welcome = boost::json::parse(*m).as_object();
    return ws;
  }

  std::unique_ptr<Hub> hub;
  std::unique_ptr<HubTestPeer> peer;
  int port = 0;

 private:
  config::Config cfg_;
  std::function<void(http::Request&, http::Response&)> afterServeWS_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  room_ws::WorkerPools pools_;
  boost::asio::thread_pool blocking_{1};  // the server's blocking routes (none here)
  std::unique_ptr<room_ws::Endpoint> endpoint_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::hub
