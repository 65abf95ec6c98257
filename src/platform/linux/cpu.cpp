// Usable processors: the affinity mask, capped by the cgroup v2 quota.
#include "platform/cpu.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace platform {

namespace {

// The quota of this process's own cgroup ("cpu.max": "<quota> <period>" or
// "max <period>"), rounded up to whole processors; 0 when there is none.
int QuotaCores() {
  std::ifstream cg("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(cg, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty()) return 0;
  // The nearest limit on the way up counts; a parent's may be the tighter one.
  int best = 0;
  for (;;) {
    std::ifstream f("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max");
    std::string quota;
    long long period = 0;
    if (f >> quota >> period && quota != "max" && period > 0) {
      long long q = std::atoll(quota.c_str());
      if (q > 0) {
        int n = static_cast<int>((q + period - 1) / period);
        best = best == 0 ? n : std::min(best, n);
      }
    }
    if (path == "/" || path.empty()) break;
    auto slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return best;
}

}  // namespace

int UsableCores() {
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n < 1) n = 1;
  if (int q = QuotaCores(); q > 0) n = std::min(n, q);
  return n;
}

}  // namespace platform
