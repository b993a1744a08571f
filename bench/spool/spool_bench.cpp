// Prints, for a 10,000-row Add and for the compaction of a 60 MiB spool, the
// median of 5 runs beside the median of 5 runs of dd writing the same bytes
// with conv=fsync into the same directory, the two measured alternately.
// Goals: Add at most 2 times its dd write, compaction at most 3 times.
//   spool_bench [directory]   (default: a new directory under /tmp)
#include <fmt/format.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/server/node/spool.h"
#include "internal/server/records/records.h"

namespace fs = std::filesystem;
using qv::node::OpenSpool;
using qv::node::Spool;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds this thread has used: what the compaction itself costs,
// whatever the load.
double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The machine's 1-minute load average (the machine is shared).
double Load() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// dd of n bytes from /dev/zero with conv=fsync, as one block where it fits.
double DD(const fs::path& dir, int64_t n) {
  fs::path out = dir / "dd.out";
  std::string cmd = fmt::format(
      "dd if=/dev/zero of='{}' bs=1M count={} iflag=count_bytes conv=fsync status=none",
      out.string(), n);
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "dd failed\n");
    std::exit(1);
  }
  double s = Seconds(Clock::now() - t0);
  fs::remove(out);
  return s;
}

std::vector<qv::records::UsageDay> Rows(int n, int day) {
  std::vector<qv::records::UsageDay> rows;
  rows.reserve(n);
  for (int i = 1; i <= n; ++i)
    rows.push_back({i, fmt::format("2025-06-{:02}", day), 1000 + i, 2000 + i, 3});
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp") / fmt::format("spool-bench-{}", ::getpid());
  fs::create_directories(dir);
  std::vector<double> add, add_dd, comp, comp_dd, comp_cpu;
  int64_t add_bytes = 0, comp_bytes = 0;
  double load_start = Load();

  for (int run = 0; run < 5; ++run) {
    fs::remove_all(dir / "spool");
    auto s = OpenSpool((dir / "spool").string(), {});
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().Message().c_str());
      return 1;
    }
    auto rows = Rows(10000, 1);
    int64_t before = (*s)->Size();
    auto t0 = Clock::now();
    if (auto e = (*s)->Add(rows, qv::Time(std::chrono::system_clock::now()))) {
      std::fprintf(stderr, "%s\n", e.Message().c_str());
      return 1;
    }
    add.push_back(Seconds(Clock::now() - t0));
    add_bytes = (*s)->Size() - before;
    add_dd.push_back(DD(dir, add_bytes));
  }

  for (int run = 0; run < 5; ++run) {
    fs::remove_all(dir / "spool");
    auto s = OpenSpool((dir / "spool").string(), {});
    if (!s.ok()) return 1;
    // Unacknowledged seals that a compaction keeps whole: about 60 MiB.
    for (int day = 1; (*s)->Size() < (int64_t{60} << 20); day = day % 28 + 1) {
      if ((*s)->Add(Rows(5000, day), qv::Time(std::chrono::system_clock::now()))) return 1;
      if ((*s)->Seal(0).second) return 1;
    }
    double c0 = ThreadCPU();
    auto t0 = Clock::now();
    if (auto e = (*s)->Compact()) {
      std::fprintf(stderr, "%s\n", e.Message().c_str());
      return 1;
    }
    comp.push_back(Seconds(Clock::now() - t0));
    comp_cpu.push_back(ThreadCPU() - c0);
    comp_bytes = (*s)->Size();
    comp_dd.push_back(DD(dir, comp_bytes));
  }
  fs::remove_all(dir);
  double load_end = Load();

  double a = Median(add), ad = Median(add_dd), c = Median(comp), cd = Median(comp_dd);
  std::printf("spool Add of 10,000 rows (%lld bytes): %.2f ms; dd conv=fsync of the same bytes: "
              "%.2f ms; ratio %.2f (goal <= 2)\n",
              static_cast<long long>(add_bytes), a * 1e3, ad * 1e3, a / ad);
  std::printf("spool compaction of %.1f MiB: %.1f ms; dd conv=fsync of the same bytes: %.1f ms; "
              "ratio %.2f (goal <= 3)\n",
              comp_bytes / 1048576.0, c * 1e3, cd * 1e3, c / cd);
  std::string runs;
  for (size_t i = 0; i < comp.size(); ++i)
    runs += fmt::format("{}{:.1f}/{:.1f}", i ? " " : "", comp[i] * 1e3, comp_dd[i] * 1e3);
  std::printf("compaction/dd per run (ms): %s; the compaction's own CPU time: median %.1f ms\n",
              runs.c_str(), Median(comp_cpu) * 1e3);
  std::printf("runs alternate spool and dd, 5 each; load average %.2f at the start, %.2f at the end "
              "on %ld cores\n",
              load_start, load_end, sysconf(_SC_NPROCESSORS_ONLN));
  return 0;
}
