#pragma once
// The real join handshake and connection: an HTTP server on 127.0.0.1 in the test's own
// process serving only the room's /ws endpoint, the hub's timers on its two I/O threads,
// and one map "m" entered with a room password.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "hub/asio_task_runner.h"
#include "hub_test_peer.h"
#include "support/ws_client.h"

namespace velmora::hub {

inline constexpr const char* kLiveRoomPassword = "correct-horse-battery";

class LiveRoom {
 public:
  // `watch` (may be null) is told how to see whether the hub lock is held; a positive
  // `refresh` replaces the ICE refresh interval.
  LiveRoom(turn::Provider* provider, LockWatch* watch, const config::Config& cfg, std::chrono::nanoseconds refresh)
      : cfg_(cfg) {
    HubOptions o;
    o.tasks = NewAsioTaskRunner(io_.get_executor());
    hub = std::make_unique<Hub>(&cfg_, provider, std::move(o));
    peer = std::make_unique<HubTestPeer>(*hub);
    if (refresh > std::chrono::nanoseconds::zero()) peer->SetIceRefreshInterval(refresh);
    if (watch) watch->held = [p = peer.get()] { return p->LockHeldHere(); };
    config::MapSpec map = PlainMap(1000, 1000);
    hub->UpdateRoom("m", &map);
    hub->SetRoomPassword(kLiveRoomPassword);

    http::ServerOptions options;
    options.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(io_, options, [this](http::Request& req, http::Response& resp) {
      hub->ServeWS(req, resp);
    });
    if (!server_->Listen()) throw std::runtime_error("listen failed");
    std::string addr = server_->LocalAddr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    server_->Serve([](Status) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LiveRoom() {
    hub->Close();
    server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    // Before the I/O context, whose timers the hub holds.
    peer.reset();
    hub.reset();
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // A browser that joins map "m" with the room password; the "welcome" is read.
  std::unique_ptr<testing::WsClient> Join(boost::json::object* welcome = nullptr) {
    auto ws = std::make_unique<testing::WsClient>(port, "/ws?map=m", Origin());
    ws->SendText(std::string(R"({"type":"join","name":"alice","password":")") + kLiveRoomPassword + "\"}");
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
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::hub
