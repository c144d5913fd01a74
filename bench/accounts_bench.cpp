// Account store figures, on a real SQLite file in a temporary directory, at the server's
// bcrypt cost:
//   - CSV imports of new accounts with the issued passwords hashed on one thread and on
//     one thread per core (seconds and accounts per second);
//   - how long sign-ins take by kind of failure (and success), so that a difference that
//     would tell an attacker which identifiers exist shows up.
//
//   accounts_bench [--sizes 1000,10000] [--attempts 60] [--workers N] [--skip-import]
//
// Each size costs size x ~70 ms of CPU per mode (10 000 accounts: about 12 minutes on one
// core); run it with nice on a quiet machine.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "accounts/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora::accounts::Store;
using velmora::accounts::StoreOptions;

struct Args {
  std::vector<int> sizes{1000, 10000};
  int attempts = 60;
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  bool import = true;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--sizes") {
      a.sizes.clear();
      std::string list = next();
      for (std::size_t p = 0; p < list.size();) {
        std::size_t c = list.find(',', p);
        a.sizes.push_back(std::stoi(list.substr(p, c - p)));
        p = c == std::string::npos ? list.size() : c + 1;
      }
    } else if (arg == "--attempts") {
      a.attempts = std::stoi(next());
    } else if (arg == "--workers") {
      a.workers = static_cast<unsigned>(std::stoul(next()));
    } else if (arg == "--skip-import") {
      a.import = false;
    } else {
      std::fprintf(stderr, "usage: %s [--sizes 1000,10000] [--attempts N] [--workers N] [--skip-import]\n", argv[0]);
      std::exit(2);
    }
  }
  return a;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-accounts-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::unique_ptr<Store> open(const std::string& path, unsigned workers) {
  StoreOptions o;
  o.hashWorkers = workers;
  auto s = Store::Open(path, o);
  if (!s) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), s.error().message.c_str());
    std::exit(1);
  }
  return std::move(*s);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void benchImports(const Args& args, const TempDir& dir) {
  std::printf("CSV import of new accounts (bcrypt cost 10, %u cores)\n", std::thread::hardware_concurrency());
  std::printf("%8s  %-9s %7s  %10s  %12s\n", "accounts", "hashing", "threads", "seconds", "accounts/s");
  for (int size : args.sizes) {
    std::string csv = "login_id,display_name,note\n";
    for (int i = 0; i < size; ++i) csv += "member" + std::to_string(i) + ",参加者" + std::to_string(i) + ",bench\n";
    double serial = 0;
    for (unsigned workers : {1u, args.workers}) {
      const std::string path = dir.file("import-" + std::to_string(size) + "-" + std::to_string(workers) + ".db");
      auto store = open(path, workers);
      const auto t0 = Clock::now();
      auto r = store->BulkImportCSV(csv);
      const double s = seconds(Clock::now() - t0);
      if (!r || static_cast<int>(r->Issued.size()) != size) {
        std::fprintf(stderr, "import failed: %s\n", r ? "wrong count" : r.error().message.c_str());
        std::exit(1);
      }
      if (workers == 1) serial = s;
      std::printf("%8d  %-9s %7u  %10.2f  %12.1f", size, workers == 1 ? "serial" : "parallel", workers, s, size / s);
      if (workers != 1) std::printf("   (%.2fx the serial rate)", serial / s);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  std::printf("\n");
}

struct Kind {
  const char* name;
  std::string id, password;
  std::vector<double> ms;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void benchSignIns(const Args& args, const TempDir& dir) {
  auto store = open(dir.file("signin.db"), args.workers);
  auto make = [&](const std::string& id, bool enabled) {
    auto issued = store->Upsert(id, "計測", "", enabled, std::nullopt);
    if (!issued || !*issued) {
      std::fprintf(stderr, "create %s failed\n", id.c_str());
      std::exit(1);
    }
    return (*issued)->Password;
  };
  const std::string rightPassword = make("member", true);
  make("disabled", false);

  std::vector<Kind> kinds = {
      {"wrong password", "member", "WRONGPASSWORDWRONGPASSWORD", {}},
      {"unknown id", "nobody", rightPassword, {}},
      {"disabled account", "disabled", rightPassword, {}},
      {"id not normalising", "no body!", rightPassword, {}},
      {"right password", "member", rightPassword, {}},
  };
  // Kinds take turns, so that a change of machine load falls on all of them alike.
  for (int round = 0; round < args.attempts + 3; ++round) {
    for (Kind& k : kinds) {
      const auto t0 = Clock::now();
      const bool ok = store->Authenticate(k.id, k.password).has_value();
      const double ms = seconds(Clock::now() - t0) * 1000.0;
      if (ok != (std::strcmp(k.name, "right password") == 0)) {
        std::fprintf(stderr, "unexpected sign-in result for %s\n", k.name);
        std::exit(1);
      }
      if (round >= 3) k.ms.push_back(ms);  // the first rounds warm caches up
    }
  }

  std::printf("Sign-in time by outcome (%d attempts each, interleaved)\n", args.attempts);
  std::printf("%-20s %9s %9s %9s %9s %9s\n", "kind", "mean ms", "p50 ms", "p99 ms", "min ms", "max ms");
  double lo = 1e300, hi = 0, loP50 = 1e300, hiP50 = 0;
  for (const Kind& k : kinds) {
    const double mean = std::accumulate(k.ms.begin(), k.ms.end(), 0.0) / static_cast<double>(k.ms.size());
    const double p50 = percentile(k.ms, 0.5);
    std::printf("%-20s %9.2f %9.2f %9.2f %9.2f %9.2f\n", k.name, mean, p50, percentile(k.ms, 0.99),
                *std::min_element(k.ms.begin(), k.ms.end()), *std::max_element(k.ms.begin(), k.ms.end()));
    lo = std::min(lo, mean);
    hi = std::max(hi, mean);
    loP50 = std::min(loP50, p50);
    hiP50 = std::max(hiP50, p50);
  }
  std::printf("spread between kinds: means %.2f ms (%.1f%% of the lowest), medians %.2f ms (%.1f%%)\n", hi - lo,
              100.0 * (hi - lo) / lo, hiP50 - loP50, 100.0 * (hiP50 - loP50) / loP50);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  TempDir dir;
  if (args.import) benchImports(args, dir);
  benchSignIns(args, dir);
  return 0;
}
