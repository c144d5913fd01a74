// Connection flood against a running server (see connection_flood.sh): stalled readers that
// ask for a large file and never read, then many idle keep-alive connections that asked
// once (held by one child process per address), all from a few addresses of 127/8; then a
// third address asks small requests one connection at a time and measures how long each
// takes. Prints one RESULT line of key=value words.
//
// Usage: connection_flood --port P [--idle N] [--idle-from A,B] [--stalled N]
//          [--stalled-from A,B] [--stalled-target PATH] [--header "Name: value"]
//          [--probe-from C] [--probes N] [--server-pid PID] [--stall-wait S]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int port = 0;
  int idle = 20000;
  std::vector<std::string> idleFrom = {"127.0.0.2", "127.0.0.3"};
  int stalled = 50;
  std::vector<std::string> stalledFrom = {"127.0.0.2", "127.0.0.3"};
  std::string stalledTarget = "/";
  std::vector<std::string> headers;  // sent with the stalled readers' requests
  std::string probeFrom = "127.0.0.4";
  int probes = 50;
  int serverPid = 0;
  int stallWait = 0;  // seconds to wait before counting the stalled readers that were dropped
};

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = std::atoi(v.c_str());
    else if (k == "--idle") o.idle = std::atoi(v.c_str());
    else if (k == "--idle-from") o.idleFrom = splitList(v);
    else if (k == "--stalled") o.stalled = std::atoi(v.c_str());
    else if (k == "--stalled-from") o.stalledFrom = splitList(v);
    else if (k == "--stalled-target") o.stalledTarget = v;
    else if (k == "--header") o.headers.push_back(v);
    else if (k == "--probe-from") o.probeFrom = v;
    else if (k == "--probes") o.probes = std::atoi(v.c_str());
    else if (k == "--server-pid") o.serverPid = std::atoi(v.c_str());
    else if (k == "--stall-wait") o.stallWait = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  if (o.port == 0) {
    std::fprintf(stderr, "--port is required\n");
    std::exit(2);
  }
  return o;
}

sockaddr_in address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", ip.c_str());
    std::exit(2);
  }
  return a;
}

// A non-blocking socket from `from`, connecting to the server; -1 when the system refuses.
int startConnect(const std::string& from, int port, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local = address(from, 0);
  sockaddr_in remote = address("127.0.0.1", port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Conn {
  int fd = -1;
  bool connected = false;
  bool failed = false;
};

// Opens `count` connections from the addresses in turn and sends `request` on each as soon
// as it is established, at most `inFlight` handshakes at a time, giving up after `limit`.
std::vector<Conn> openMany(const std::vector<std::string>& from, int port, int count, const std::string& request,
                           int receiveBuffer, std::chrono::seconds limit) {
  std::vector<Conn> conns(static_cast<std::size_t>(count));
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  const int inFlight = 256;
  int next = 0, pending = 0, done = 0;
  const auto deadline = Clock::now() + limit;
  while (done < count && Clock::now() < deadline) {
    while (pending < inFlight && next < count) {
      Conn& c = conns[static_cast<std::size_t>(next)];
      c.fd = startConnect(from[static_cast<std::size_t>(next) % from.size()], port, receiveBuffer);
      if (c.fd < 0) {
        c.failed = true;
        ++done;
      } else {
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u32 = static_cast<uint32_t>(next);
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        ++pending;
      }
      ++next;
    }
    epoll_event events[256];
    const int n = epoll_wait(ep, events, 256, 100);
    for (int i = 0; i < n; ++i) {
      Conn& c = conns[events[i].data.u32];
      epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      --pending;
      ++done;
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        c.failed = true;
        continue;
      }
      c.connected = true;
    }
  }
  close(ep);
  return conns;
}

// Whether the server ended the connection (end of stream, reset); what it sent is left.
bool endedByPeer(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Of the connections made: answered and still open, still open without an answer (waiting
// in the server's listen queue), ended by the server; and those that could not be made.
struct Counts {
  int established = 0, answered = 0, waiting = 0, dropped = 0, failed = 0;
};

Counts count(const std::vector<Conn>& conns) {
  Counts c;
  for (const Conn& x : conns) {
    if (!x.connected) {
      ++c.failed;
      continue;
    }
    ++c.established;
    char b;
    if (endedByPeer(x.fd)) ++c.dropped;
    else if (recv(x.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ++c.answered;
    else ++c.waiting;
  }
  return c;
}

// One request on a new connection from `from`: milliseconds until the whole answer (a
// Content-Length body) arrived, or -1 when it did not within 5 s.
double probe(const std::string& from, int port) {
  const auto began = Clock::now();
  const auto deadline = began + 5s;
  int fd = startConnect(from, port);
  if (fd < 0) return -1;
  const std::string req = "GET /api/config HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  bool sent = false;
  std::string in;
  while (Clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    if (!sent) {
      if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) break;
      sent = true;
      continue;
    }
    char buf[8192];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    const auto head = in.find("\r\n\r\n");
    const auto cl = in.find("Content-Length: ");
    if (head != std::string::npos && cl != std::string::npos && cl < head) {
      const std::size_t len = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
      if (in.size() >= head + 4 + len) {
        close(fd);
        return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      }
    }
  }
  close(fd);
  return -1;
}

std::string procField(int pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      std::stringstream s(line.substr(key.size()));
      std::string v;
      s >> v;
      return v;
    }
  }
  return "?";
}

int openFiles(int pid) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (int fd = 0; fd < 1 << 20; ++fd) {
    if (access((dir + "/" + std::to_string(fd)).c_str(), F_OK) == 0) ++n;
    else if (n > 0 && fd > n + 70000) break;
  }
  return n;
}

// The children that hold the idle connections: each opens its share from its address,
// lets the server take in its listen queue, reports what the server held, and keeps the
// connections open until the parent closes the pipe it waits on.
std::vector<pid_t> children;
int releaseFd = -1;

Counts idleInChildren(const Options& o) {
  int release[2];
  if (pipe(release) != 0) std::exit(1);
  std::vector<int> reports;
  const int n = static_cast<int>(o.idleFrom.size());
  for (int k = 0; k < n; ++k) {
    int report[2];
    if (pipe(report) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
      close(release[1]);
      close(report[0]);
      const int share = o.idle / n + (k < o.idle % n ? 1 : 0);
      const std::string request = "GET /api/config HTTP/1.1\r\nHost: bench\r\n\r\n";
      std::vector<Conn> conns = openMany({o.idleFrom[static_cast<std::size_t>(k)]}, o.port, share, request, 0, 120s);
      std::this_thread::sleep_for(3s);  // the server takes in what waits in its listen queue
      const Counts c = count(conns);
      const std::string line = std::to_string(c.established) + " " + std::to_string(c.answered) + " " +
                               std::to_string(c.waiting) + " " + std::to_string(c.dropped) + " " +
                               std::to_string(c.failed) + "\n";
      (void)!write(report[1], line.data(), line.size());
      close(report[1]);
      char b;
      while (read(release[0], &b, 1) > 0) {
      }
      _exit(0);
    }
    close(report[1]);
    reports.push_back(report[0]);
    children.push_back(pid);
  }
  close(release[0]);
  releaseFd = release[1];
  Counts sum;
  for (int fd : reports) {
    char buf[128] = {};
    std::size_t got = 0;
    ssize_t r;
    while (got < sizeof buf - 1 && (r = read(fd, buf + got, sizeof buf - 1 - got)) > 0) got += static_cast<std::size_t>(r);
    close(fd);
    Counts c;
    std::sscanf(buf, "%d %d %d %d %d", &c.established, &c.answered, &c.waiting, &c.dropped, &c.failed);
    sum.established += c.established;
    sum.answered += c.answered;
    sum.waiting += c.waiting;
    sum.dropped += c.dropped;
    sum.failed += c.failed;
  }
  return sum;
}

void releaseChildren() {
  if (releaseFd >= 0) close(releaseFd);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const auto began = Clock::now();

  std::string stalledRequest = "GET " + o.stalledTarget + " HTTP/1.1\r\nHost: bench\r\n";
  for (const auto& h : o.headers) stalledRequest += h + "\r\n";
  stalledRequest += "\r\n";
  // A receive buffer as small as the kernel allows: the server's writes stall at once.
  std::vector<Conn> stalled = openMany(o.stalledFrom, o.port, o.stalled, stalledRequest, 2048, 30s);
  // The idle connections are held by one child process per address, so that no process
  // needs more descriptors than a hard limit of 20000 allows.
  const Counts i = idleInChildren(o);
  const double openSeconds = std::chrono::duration<double>(Clock::now() - began).count();
  const Counts s = count(stalled);
  std::printf("RESULT open_s=%.1f", openSeconds);
  std::printf(
      " stalled_established=%d stalled_open=%d idle_established=%d idle_answered=%d idle_waiting=%d idle_dropped=%d "
      "idle_failed=%d",
      s.established, s.answered + s.waiting, i.established, i.answered, i.waiting, i.dropped, i.failed);
  if (o.serverPid > 0) {
    std::printf(" server_fds=%d server_rss_kb=%s", openFiles(o.serverPid),
                procField(o.serverPid, "status", "VmRSS:").c_str());
  }

  std::vector<double> ms;
  int lost = 0;
  for (int k = 0; k < o.probes; ++k) {
    const double t = probe(o.probeFrom, o.port);
    if (t < 0) ++lost;
    else ms.push_back(t);
  }
  std::printf(" probes=%d probe_failed=%d probe_p50_ms=%.2f probe_p99_ms=%.2f probe_max_ms=%.2f", o.probes, lost,
              percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));

  if (o.stallWait > 0) {
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(o.stallWait));
    const Counts later = count(stalled);
    std::printf(" stalled_dropped_after_%ds=%d", o.stallWait, later.dropped);
    if (o.serverPid > 0) {
      std::printf(" server_fds_after_%ds=%d server_rss_kb_after_%ds=%s", o.stallWait, openFiles(o.serverPid),
                  o.stallWait, procField(o.serverPid, "status", "VmRSS:").c_str());
    }
  }
  std::printf("\n");
  for (const Conn& c : stalled)
    if (c.fd >= 0) close(c.fd);
  releaseChildren();
  return 0;
}
