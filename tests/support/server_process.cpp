/*
 * Starts the server binary as a child process and watches it from the test. Its stdout and stderr
 * run through non-blocking pipes, which drain empties into out_ and err_. Running reaps the child
 * when it has ended, and the waiting methods poll it together with the log, the port or a
 * deadline. After that, exited_ keeps the pid from being waited for or signalled again.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora::testing {
using Clock = std::chrono::steady_clock;

std::string ServerBinary() { return VELMORA_BINARY; }

// Binding to port 0 lets the system choose. The number is only known to be free until the socket
// closes; another program may take it before the caller binds it.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind for a free port failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::string& workDir) {
  int errPipe[2], outPipe[2];
  // O_CLOEXEC closes the child's spare pipe ends at exec; the copies dup2 makes on 1 and 2 do not
  // carry the flag and stay open.
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(errPipe[1], 2);
    ::dup2(outPipe[1], 1);
    // _exit ends the child without running exit handlers or flushing buffers inherited from the
    // test process.
    if (::chdir(workDir.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    std::string binary = ServerBinary();
    argv.push_back(binary.data());
    // execv takes writable char pointers, so the arguments are copied; copy must not change once
    // argv points into it.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    _exit(127);
  }
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  errFd_ = errPipe[0];
  outFd_ = outPipe[0];
  ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
  ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
}

ServerProcess::~ServerProcess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (errFd_ >= 0) ::close(errFd_);
  if (outFd_ >= 0) ::close(outFd_);
}

void ServerProcess::drain() {
  char buf[4096];
  for (auto [fd, sink] : {std::pair{errFd_, &err_}, std::pair{outFd_, &out_}}) {
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // 0 means every writer has closed the pipe, -1 that nothing is there right now or the read
      // failed.
      if (n <= 0) break;
      sink->append(buf, static_cast<std::size_t>(n));
    }
  }
}

bool ServerProcess::Running() {
  if (exited_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    // Follows the shell convention for signals: a child ended by SIGKILL (9) reports 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    drain();
    return false;
  }
  return true;
}

bool ServerProcess::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    drain();
    if (err_.find(text) != std::string::npos) return true;
    // The child may write its last lines between the drain above and its end, so the text is
    // looked for once more.
    if (!Running() || Clock::now() >= deadline) {
      drain();
      return err_.find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {
// The inodes of the TCP sockets listening on `port` (IPv4 and IPv6).
std::set<std::string> listeningInodes(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
      auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      // The port follows the colon in hexadecimal: a local field that ends in :1F90 means port
      // 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// True when process `pid` holds one of the sockets.
bool holdsSocket(int pid, const std::set<std::string>& inodes) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    // For "socket:[12345]", 14 characters long, substr(8, 5) leaves the inode 12345.
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}
}  // namespace

bool ServerProcess::WaitForPort(int port, std::chrono::milliseconds timeout) {
  // The listener must be this process's own: another program's server on a port that
  // was free a moment ago would otherwise be taken for ours.
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!Running()) return false;
    if (auto inodes = listeningInodes(port); !inodes.empty() && holdsSocket(pid_, inodes)) return PortAccepts(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ServerProcess::Signal(int sig) {
  // Running comes first because a reaped pid may already belong to another process.
  if (Running()) ::kill(pid_, sig);
}

int ServerProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Running()) {
    // Past the deadline the child is killed and reaped with a blocking waitpid. The -1 is stored,
    // so later calls return it too.
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      status_ = -1;
      drain();
      return -1;
    }
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string ServerProcess::Stderr() {
  drain();
  return err_;
}

std::string ServerProcess::Stdout() {
  drain();
  return out_;
}

}  // namespace velmora::testing
