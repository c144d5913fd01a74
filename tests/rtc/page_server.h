/*
 * Runs a listening socket and its threads inside the test process. An acceptor thread gives each
 * connection to a worker, which reads one request, answers it and closes the socket. Test code and
 * workers meet in queues and a handler map under one mutex, and one condition variable wakes both
 * long polls and WaitPost. Register a handler before the page can post to its path, because a body
 * that arrives earlier is queued for WaitPost instead. Handlers can still run until the destructor
 * has joined the workers, so what they capture must live that long.
 */
#pragma once
// A very small HTTP/1.1 server on 127.0.0.1 for driving a browser page in tests: it serves
// one page, hands queued messages to the page through long-polling GET /poll, and collects
// what the page POSTs, per path. One connection per request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::rtc::testing {

class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
    // back. If a step fails, port_ stays 0.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 64) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~PageServer() {
    // The order matters: the flag and the wake-up end waiting polls, and the acceptor is joined
    // before the workers are collected, so that none can be added afterwards.
    stopping_ = true;
    cv_.notify_all();
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    // Joined without the mutex, because a worker may need it to finish its request.
    for (auto& w : workers) w.join();
    close(fd_);
  }

  uint16_t Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Queues a JSON message for the page.
  void Send(std::string json) {
    {
      std::lock_guard lock(mu_);
      outbox_.push_back(std::move(json));
    }
    cv_.notify_all();
  }
  // Called for every POST to path, on a server thread.
  void OnPost(const std::string& path, std::function<void(const std::string&)> fn) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(fn);
  }
  // The next body posted to path (when no handler takes it).
  std::optional<std::string> WaitPost(const std::string& path, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Looking up a path nobody has posted to creates an empty queue, which is harmless under the
    // lock. Bodies come out oldest first.
    if (!cv_.wait_for(lock, timeout, [&] { return !posts_[path].empty(); })) return std::nullopt;
    std::string body = std::move(posts_[path].front());
    posts_[path].pop_front();
    return body;
  }

  static std::string JsonString(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
          // Without the cast, UTF-8 bytes would be negative where char is signed and would be
          // escaped as control characters.
          if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += c;
          }
      }
    }
    return out + "\"";
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // Wakes at least every 100 ms to look at stopping_, which a blocking accept would not
      // notice.
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      // Finished threads stay in the list until the destructor joins them.
      workers_.emplace_back([this, c] {
        serve(c);
        close(c);
      });
    }
  }

  // Returns false when the peer closes early or the request line is malformed; the caller then
  // closes without a reply.
  static bool readRequest(int c, std::string& method, std::string& path, std::string& body) {
    std::string data;
    char buf[4096];
    std::size_t headerEnd;
    // A request can arrive in pieces of any size, so data is gathered until the blank line that
    // ends the header.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0 || data.size() > 1 << 20) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, headerEnd);
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    method = head.substr(0, sp1);
    path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    std::string lower = head;
    // Header names have no fixed case. Only this copy is lowered; the path was cut from the
    // original.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 15));
    }
    // The last read may already have brought part of the body; the loop fetches the rest. Without
    // a Content-Length nothing more is awaited.
    body = data.substr(headerEnd + 4);
    while (body.size() < length) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  static void respond(int c, int status, const std::string& type, const std::string& body) {
    const char* reason = status == 200 ? "OK" : status == 204 ? "No Content" : "Not Found";
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: " + type + "\r\nCache-Control: no-store\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < r.size()) {
      // send may take only part of the data, and MSG_NOSIGNAL turns a closed connection into an
      // error instead of a SIGPIPE that would end the test process.
      const ssize_t n = send(c, r.data() + sent, r.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  void serve(int c) {
    std::string method, path, body;
    if (!readRequest(c, method, path, body)) return;
    if (method == "GET" && path == "/") return respond(c, 200, "text/html; charset=utf-8", page_);
    if (method == "GET" && path == "/poll") {
      std::unique_lock lock(mu_);
      // Waits up to a second, then answers 204 so that the page can poll again. Stopping ends the
      // wait early, but a message already queued is still handed out.
      if (cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || !outbox_.empty(); }) &&
          !outbox_.empty()) {
        std::string m = std::move(outbox_.front());
        outbox_.pop_front();
        // Released before sending, so that a slow connection does not hold up the other threads.
        lock.unlock();
        return respond(c, 200, "application/json", m);
      }
      lock.unlock();
      return respond(c, 204, "text/plain", "");
    }
    if (method == "POST") {
      std::function<void(const std::string&)> handler;
      {
        std::lock_guard lock(mu_);
        if (auto it = handlers_.find(path); it != handlers_.end()) {
          handler = it->second;
        } else {
          posts_[path].push_back(body);
        }
      }
      // Called on a copy and without the lock, so a handler may itself call Send or OnPost. The
      // page gets its reply only after the handler returns.
      if (handler) handler(body);
      cv_.notify_all();
      return respond(c, 204, "text/plain", "");
    }
    respond(c, 404, "text/plain", "");
  }

  std::string page_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards workers_, outbox_, posts_ and handlers_. The page, socket and port are set before the
  // acceptor starts and do not change while threads run.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::deque<std::string> outbox_;
  std::map<std::string, std::deque<std::string>> posts_;
  std::map<std::string, std::function<void(const std::string&)>> handlers_;
};

}  // namespace velmora::rtc::testing
