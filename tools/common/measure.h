#pragma once
// What the load tools measure besides their own traffic: a latency histogram, the CPU and
// memory of a process from /proc, their own CPU time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::tools {

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Latency histogram: fixed buckets (0.1 ms up to 60 s unless told otherwise), then one
// overflow bucket.
class Histogram {
 public:
  Histogram() : Histogram(100'000, 600'000) {}
  Histogram(std::int64_t bucketNs, std::size_t buckets) : bucketNs_(bucketNs), buckets_(buckets), counts_(buckets + 1, 0) {}
  void Add(std::int64_t ns) {
    if (ns < 0) ns = 0;
    auto b = static_cast<std::size_t>(ns / bucketNs_);
    ++counts_[std::min(b, buckets_)];
    ++total_;
    max_ = std::max(max_, ns);
    sum_ += static_cast<double>(ns);
  }
  // Adds another histogram with the same buckets.
  void Merge(const Histogram& o);
  std::uint64_t Count() const { return total_; }
  double MaxMs() const { return static_cast<double>(max_) / 1e6; }
  double MeanMs() const { return total_ ? sum_ / static_cast<double>(total_) / 1e6 : 0; }
  // Upper edge of the bucket holding the q-quantile, in ms.
  double QuantileMs(double q) const;

 private:
  std::int64_t bucketNs_;
  std::size_t buckets_;
  std::vector<std::uint64_t> counts_;
  std::uint64_t total_ = 0;
  std::int64_t max_ = 0;
  double sum_ = 0;
};

struct ProcSample {
  bool ok = false;
  double cpuSeconds = 0;
  double waitSeconds = 0;  // time its threads were runnable but waited for a CPU
  long rssKiB = 0;
};

// utime + stime from /proc/<pid>/stat, VmRSS from /proc/<pid>/status and the run-queue
// wait of its threads; ok is false for pid <= 0 or a process that is gone.
ProcSample SampleProc(int pid);
// The 1-minute load average as /proc/loadavg writes it.
std::string LoadAverage();
// This process's user + system CPU seconds, all threads.
double SelfCpuSeconds();

}  // namespace velmora::tools
