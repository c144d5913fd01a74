#pragma once
// A blocking WebSocket client for tests against the room endpoint on 127.0.0.1.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

struct WsMessage {
  std::string data;
  bool binary = false;
};

// How the client's socket is set up before it connects.
struct WsSocketOptions {
  std::string localAddress;  // source address, e.g. "127.0.0.2" (any 127/8 address is local)
  int receiveBuffer = 0;     // SO_RCVBUF in bytes; 0 keeps the system's default
  int maxSegment = 0;        // TCP_MAXSEG announced to the server; 0 keeps the default
};

class WsClient {
 public:
  // Connects to ws://127.0.0.1:port<target> with the given Origin (empty: none) and extra
  // headers (e.g. Cookie). Throws when the upgrade fails; `UpgradeStatus` then holds the
  // HTTP answer.
  WsClient(int port, const std::string& target, const std::string& origin,
           const std::vector<std::pair<std::string, std::string>>& headers = {}, const WsSocketOptions& socket = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void SendText(const std::string& text);
  void SendBinary(const std::string& data);
  // The next message; nullopt when the connection closed or nothing came within timeout.
  std::optional<WsMessage> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until a text message containing `needle` arrives (others are skipped).
  std::optional<std::string> ReadUntil(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Close status and reason received from the server, once the connection is closed.
  int CloseCode() const;
  std::string CloseReason() const;
  bool Closed() const;
  // Why the last Read returned nothing ("timed out", or the error that ended the
  // connection), for failure messages.
  std::string ReadFailure() const;
  void Close();
  // Set-Cookie values of the upgrade answer.
  std::vector<std::string> SetCookies() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Performs a WebSocket upgrade and returns the HTTP status of a refused one (0 when accepted).
int UpgradeStatus(int port, const std::string& target, const std::string& origin, std::string* body = nullptr,
                  const WsSocketOptions& socket = {});

}  // namespace velmora::testing
