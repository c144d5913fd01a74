/*
 * Merges and reads latency histograms and takes the CPU, memory and load figures that the load
 * tools print. A quantile is found by walking the cumulative bucket counts. The CPU and wait
 * figures of a process are running totals, so a caller takes two samples and divides their
 * difference by the time between them.
 */
#include "measure.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora::tools {

void Histogram::Merge(const Histogram& o) {
  for (std::size_t i = 0; i < counts_.size() && i < o.counts_.size(); ++i) counts_[i] += o.counts_[i];
  total_ += o.total_;
  max_ = std::max(max_, o.max_);
  sum_ += o.sum_;
}

double Histogram::QuantileMs(double q) const {
  if (total_ == 0) return 0;
  // Rank of the wanted sample, counted from 1: with 200 samples and q = 0.99 it is 198.
  auto want = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total_)));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    // With 0.1 ms buckets a sample of 1.23 ms lies in bucket 12 and reads back as 1.3 ms.
    if (seen >= want) return static_cast<double>((static_cast<std::int64_t>(i) + 1) * bucketNs_) / 1e6;
  }
  return MaxMs();
}

ProcSample SampleProc(int pid) {
  ProcSample s;
  if (pid <= 0) return s;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return s;
  // The command name in parentheses may itself hold spaces or a ')', so the fields are counted
  // from the last one.
  auto close = line.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string t; fields >> t;) f.push_back(t);
  if (f.size() < 13) return s;  // f[0] is field 3 (state): utime is field 14, stime 15
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
  }
  // schedstat: time on the CPU, time waiting on a run queue, timeslices (ns, ns, count).
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream sched(task.path() / "schedstat");
    double onCpu = 0, waiting = 0;
    if (sched >> onCpu >> waiting) s.waitSeconds += waiting / 1e9;
  }
  s.ok = true;
  return s;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one;
}

double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

}  // namespace velmora::tools
