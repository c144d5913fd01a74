#pragma once
// Runs the real server binary in a child process for integration tests: its standard error
// is collected, signals can be sent, and the exit status is awaited with a limit.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(int port);

class ServerProcess {
 public:
  // Starts the binary with the given arguments in workDir.
  ServerProcess(const std::vector<std::string>& args, const std::string& workDir);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until standard error contains text; false on timeout or when the process ended
  // without writing it.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until this process listens on port and accepts connections on 127.0.0.1:port.
  bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Signal(int sig);
  // Exit status (or 128 + signal); -1 when it did not end in time (it is then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  std::string Stderr();
  std::string Stdout();
  bool Running();
  // The child's process id (for /proc and prlimit).
  int Pid() const { return pid_; }

 private:
  void drain();
  int pid_ = -1;
  int errFd_ = -1;
  int outFd_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string err_;
  std::string out_;
};

// Convenience: the server binary built next to the tests.
std::string ServerBinary();

}  // namespace velmora::testing
