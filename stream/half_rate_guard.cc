/*
 * Keeps the latest samples in three parallel vectors and looks for strict turns of status 0 and 1
 * at a regular display step. A matching window must then pass the latency, cooldown and back-off
 * tests to become a decision. Each decision empties the window, so the next one needs a full set
 * of new samples.
 */
#include "stream/half_rate_guard.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace pelio {
namespace {

// A display step may stray this far from the period and still count as regular.
constexpr double kStepToleranceNs = 1'000'000;
// A decision this long after the previous one starts the back-off over.
constexpr uint64_t kBackoffResetNs = 60'000'000'000;
constexpr double kFirstBackoffS = 30;
constexpr double kMaxBackoffS = 600;

// Saturates, because a wrapped sum would look like a deadline long past.
uint64_t plus(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Signed, since a sample may arrive before its display time.
double differenceNs(uint64_t later, uint64_t earlier) {
  return static_cast<double>(static_cast<int64_t>(later - earlier));
}

}  // namespace

HalfRateGuard::Observation HalfRateGuard::observe(int8_t status, uint64_t arrival, uint64_t displayTime) {
  st.push_back(status);
  arr.push_back(arrival);
  disp.push_back(displayTime);
  while (!st.empty() && static_cast<int64_t>(st.size()) > window) {
    st.erase(st.begin());
    arr.erase(arr.begin());
    disp.erase(disp.begin());
  }

  if (static_cast<int64_t>(st.size()) != window || st.empty()) return {};
  for (size_t i = 0; i < st.size(); ++i) {
    if (st[i] != 0 && st[i] != 1) return {};
    if (i == 0) continue;
    if (st[i] == st[i - 1]) return {};
    if (disp[i] == 0 || disp[i - 1] == 0) return {};
    // At 120 Hz the period is about 8.33 ms, so steps from about 7.33 to 9.33 ms pass.
    if (std::fabs(differenceNs(disp[i], disp[i - 1]) - periodNs) > kStepToleranceNs) return {};
  }

  std::vector<double> latencies;
  for (size_t i = 0; i < st.size(); ++i) {
    if (st[i] == 0) latencies.push_back(differenceNs(arr[i], disp[i]) / 1e6);
  }
  if (latencies.empty()) return {};  // only with a window of 1
  std::sort(latencies.begin(), latencies.end());
  // With 16 samples there are 8 latencies, and index 4 picks the fifth smallest.
  const double median = latencies[latencies.size() / 2];

  Observation seen;
  seen.info["arrivalMinusDisplayMs"] = std::round(median * 1000) / 1000;
  seen.info["window"] = window;

  // Tests the unrounded median: -5.1996 passes the default limit although it is reported as -5.2.
  if (latency && median <= lateMs) return seen;
  if (arrival < plus(lastFire, cooldownNs)) return seen;
  if (arrival < backoffUntil) {
    ++suppressed;
    return seen;
  }

  if (lastFire == 0) {
    attempts = 1;
  } else {
    attempts = arrival < plus(lastFire, burstNs) ? attempts + 1 : 1;
    if (arrival > plus(lastFire, kBackoffResetNs)) backoffS = 0;
  }
  lastFire = arrival;
  st.clear();
  arr.clear();
  disp.clear();

  // With the default of 6, the seventh decision of a burst backs off instead of firing.
  if (attempts > maxAttempts) {
    backoffS = backoffS == 0 ? kFirstBackoffS : std::min(backoffS * 2, kMaxBackoffS);
    backoffUntil = plus(arrival, static_cast<uint64_t>(backoffS * 1e9));
    ++backoffs;
    attempts = 0;
    seen.info["backoffS"] = backoffS;
    return seen;
  }
  ++fires;
  seen.info["attempt"] = attempts;
  seen.fire = true;
  return seen;
}

}  // namespace pelio
