#include "base/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>

namespace lum {

namespace {

std::size_t logical_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return std::size_t(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? std::size_t(n) : 1;
}

// quota / period rounded up, or 0 when unlimited or unknown.
std::size_t quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return std::size_t((quota + period - 1) / period);
}

// The smallest CPU quota on the way from the process's control group up to the root.
std::size_t cgroup_quota() {
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  std::size_t best = 0;
  auto take = [&](std::size_t q) {
    if (q && (best == 0 || q < best)) best = q;
  };
  while (std::getline(f, line)) {
    // "hierarchy-id:controllers:path"
    auto a = line.find(':');
    auto b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {  // cgroup v2
      for (std::string p = path;; p = p.substr(0, p.rfind('/'))) {
        std::ifstream m("/sys/fs/cgroup" + (p == "/" ? std::string() : p) + "/cpu.max");
        std::string q;
        long long period = 0;
        if (m >> q >> period && q != "max") take(quota_cpus(std::stoll(q), period));
        if (p.empty() || p == "/") break;
      }
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {  // cgroup v1
      for (std::string p = path;; p = p.substr(0, p.rfind('/'))) {
        std::string dir = "/sys/fs/cgroup/cpu" + (p == "/" ? std::string() : p);
        std::ifstream qf(dir + "/cpu.cfs_quota_us"), pf(dir + "/cpu.cfs_period_us");
        long long q = 0, period = 0;
        if (qf >> q && pf >> period) take(quota_cpus(q, period));
        if (p.empty() || p == "/") break;
      }
    }
  }
  return best;
}

}  // namespace

std::size_t available_cpus() {
  // The quota, looked up once and kept in an atomic (kUnknown until then): threads that ask at once
  // may each read the files; no lock, nor a static's initialiser, is held over the reading.
  constexpr std::size_t kUnknown = ~std::size_t{0};
  static std::atomic<std::size_t> known{kUnknown};
  std::size_t quota = known.load(std::memory_order_relaxed);
  if (quota == kUnknown) {
    try {
      quota = cgroup_quota();
    } catch (...) {
      quota = 0;
    }
    known.store(quota, std::memory_order_relaxed);
  }
  std::size_t l = logical_cpus();
  return quota ? std::min(quota, l) : l;
}

}  // namespace lum
