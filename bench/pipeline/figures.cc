/*
 * Reads the process's own CPU time and memory, reduces lists of per-frame values to percentiles,
 * maxima and counts, and prints one phase as lines of text. The functions share no state:
 * printPhase takes a filled PhaseFigures and derives the remaining numbers through late,
 * percentile and maxOf. Percentiles and maxima of empty lists are 0, so a phase without samples
 * can still be printed.
 */
#include "bench/pipeline/figures.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

namespace pelio::bench {

int64_t PhaseFigures::late() const {
  return std::count_if(latencyMs.begin(), latencyMs.end(), [](double ms) { return ms > kLateMs; });
}

// Nearest rank, with p in percent: of 10 values, p 50 takes the 5th smallest and p 99 the 10th.
// The clamp turns rank 0, from p 0, into the first value. The list is taken by value, so sorting
// leaves the caller's order alone.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<size_t>(std::ceil(p / 100.0 * double(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

double maxOf(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// User plus system time of all threads since the process began; the cost of a span is the
// difference between two calls.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The second number in statm is the resident size in pages. If the file can't be read, resident
// stays 0 and so does the result.
double rssMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A high-water mark for the whole life of the process: it doesn't fall when memory is given back.
double peakRssMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Blocks the calling thread and samples at each full second and at the end: 2.5 s gives samples at
// 1, 2 and 2.5 s. Deadlines count from t0, so late wake-ups don't add up. There is at least one
// sample, and elapsed must point to a double.
std::vector<double> sampleRssEachSecond(double seconds, double* elapsed) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  std::vector<double> samples;
  for (int i = 1;; ++i) {
    const std::chrono::steady_clock::time_point next = std::min(end, t0 + std::chrono::seconds(i));
    std::this_thread::sleep_until(next);
    samples.push_back(rssMB());
    if (next >= end) break;
  }
  *elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return samples;
}

// Rounds each gap to whole periods, so jitter under half a period counts as nothing: at 8,333,333
// ns, a gap of 25,000,000 ns is 3 periods and adds 2. Zero entries are skipped, and the gap then
// spans them.
int64_t missedRefreshes(const std::vector<uint64_t>& displayNs, double periodNs) {
  int64_t missed = 0;
  uint64_t previous = 0;
  for (uint64_t d : displayNs) {
    if (d == 0) continue;
    if (previous != 0 && d > previous) {
      const auto periods = static_cast<int64_t>(std::llround(double(d - previous) / periodNs));
      if (periods > 1) missed += periods - 1;
    }
    previous = d;
  }
  return missed;
}

namespace {

// A missing key becomes "?", so an incomplete report still prints. Numbers keep six significant
// digits: 12.3456789 becomes 12.3457.
std::string senderText(const plat::Value& s, std::string_view key) {
  const plat::Value* v = s.find(key);
  if (!v) return "?";
  if (auto n = v->asNumber()) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", *n);
    return text;
  }
  return v->description();
}

}  // namespace

// A phase with an error prints that one line and none of its figures.
void printPhase(const PhaseFigures& f) {
  const char* n = f.name.c_str();
  if (!f.error.empty()) {
    std::printf("%s: FAILED: %s\n", n, f.error.c_str());
    return;
  }
  std::printf("%s: %.1f s: captured %lld, delivered %lld (%.1f fps); dropped %lld (superseded %lld + missed "
              "refreshes %lld); unchanged %lld\n",
              n, f.seconds, (long long)f.captured, (long long)f.delivered, f.fps(), (long long)f.drops(),
              (long long)f.superseded, (long long)f.missedRefreshes, (long long)f.unchanged);
  const int64_t late = f.late();
  std::printf("%s: latency capture -> last stripe encoded (log): p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
              "late (> %.2f ms) %lld of %zu (%.2f %%)\n",
              n, percentile(f.latencyMs, 50), percentile(f.latencyMs, 99), maxOf(f.latencyMs), kLateMs,
              (long long)late, f.latencyMs.size(),
              f.latencyMs.empty() ? 0.0 : 100.0 * double(late) / double(f.latencyMs.size()));
  if (!f.intakeMs.empty()) {
    std::printf("%s: of which capture -> submission to the encoders (log): p50 %.2f ms, p99 %.2f ms\n", n,
                percentile(f.intakeMs, 50), percentile(f.intakeMs, 99));
  }
  if (f.sender) {
    const plat::Value& s = *f.sender;
    std::printf("%s: latency capture -> last stripe at the sender (sender): p50 %s ms, p99 %s ms; sender frames "
                "%s, incomplete %s, decode errors %s, header errors %s, closed by %s\n",
                n, senderText(s, "latencyMsP50").c_str(), senderText(s, "latencyMsP99").c_str(),
                senderText(s, "frames").c_str(), senderText(s, "incompleteFrames").c_str(),
                senderText(s, "decodeErrors").c_str(), senderText(s, "headerErrors").c_str(),
                senderText(s, "closedBy").c_str());
  }
  // 3 CPU seconds over a 10 s phase with 1200 delivered frames print as 2.50 ms per frame and 30 %
  // of a core; several busy threads can take the share above 100 %. The first and last RSS figures
  // rely on the samples being in time order.
  const double cpuMs = f.delivered > 0 ? f.cpuSeconds * 1000 / double(f.delivered) : 0;
  std::printf("%s: CPU %.2f ms per delivered frame (%.0f %% of a core); RSS first second %.1f MB, last second "
              "%.1f MB, highest %.1f MB\n",
              n, cpuMs, f.seconds > 0 ? f.cpuSeconds / f.seconds * 100 : 0.0, f.rssMB.empty() ? 0 : f.rssMB.front(),
              f.rssMB.empty() ? 0 : f.rssMB.back(), maxOf(f.rssMB));
}

}  // namespace pelio::bench
