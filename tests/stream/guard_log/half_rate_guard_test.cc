#include "stream/half_rate_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace pelio {
namespace {

constexpr double kPeriod = 1e9 / 120;
constexpr uint64_t kSecond = 1'000'000'000;
// Host ns well after boot, as real arrival times are.
constexpr uint64_t kStart = 100 * kSecond;

struct Sample {
  int8_t status;
  uint64_t arrival;
  uint64_t display;
};

// A half-rate window: complete and idle samples in turn at the display's
// period, each arriving `latencyMs` after its display time.
std::vector<Sample> halfRate(uint64_t start, int count = 16, double latencyMs = 2, int8_t first = 0) {
  std::vector<Sample> out;
  for (int i = 0; i < count; ++i) {
    auto display = start + static_cast<uint64_t>(std::llround(i * kPeriod));
    auto arrival = static_cast<uint64_t>(static_cast<int64_t>(display) + std::llround(latencyMs * 1e6));
    out.push_back({static_cast<int8_t>((first + i) % 2), arrival, display});
  }
  return out;
}

HalfRateGuard::Observation feed(HalfRateGuard& guard, const std::vector<Sample>& samples) {
  HalfRateGuard::Observation last;
  for (const Sample& s : samples) last = guard.observe(s.status, s.arrival, s.display);
  return last;
}

// Feeds one full window ending at about `at` and gives the last observation.
HalfRateGuard::Observation detectAt(HalfRateGuard& guard, uint64_t at) {
  return feed(guard, halfRate(at - static_cast<uint64_t>(15 * kPeriod)));
}

TEST(HalfRateGuardTest, FifteenSamplesNeverFireTheSixteenthCan) {
  HalfRateGuard guard;
  auto samples = halfRate(kStart);
  for (int i = 0; i < 15; ++i) {
    auto seen = guard.observe(samples[i].status, samples[i].arrival, samples[i].display);
    EXPECT_FALSE(seen.fire) << i;
    EXPECT_TRUE(seen.info.empty()) << i;
  }
  auto seen = guard.observe(samples[15].status, samples[15].arrival, samples[15].display);
  EXPECT_TRUE(seen.fire);
  EXPECT_EQ(seen.info.at("attempt"), plat::Value(1));
  EXPECT_EQ(seen.info.at("window"), plat::Value(16));
  EXPECT_EQ(seen.info.at("arrivalMinusDisplayMs"), plat::Value(2.0));
  EXPECT_EQ(guard.fires, 1);
  EXPECT_TRUE(guard.st.empty());  // a new full window is needed
}

// Windows that are not half rate: no fire and no info.
TEST(HalfRateGuardTest, WindowsThatAreNotHalfRateNeverFire) {
  struct Case {
    const char* what;
    std::function<void(std::vector<Sample>&)> spoil;
  } cases[] = {
      {"two neighbouring complete samples", [](auto& s) { s[7].status = 0; s[8].status = 0; }},
      {"blank status", [](auto& s) { s[4].status = 2; }},
      {"stopped status", [](auto& s) { s[15].status = 5; }},
      {"display step off by 1.5 ms", [](auto& s) { for (size_t i = 9; i < s.size(); ++i) s[i].display += 1'500'000; }},
      {"a sample without display time", [](auto& s) { s[3].display = 0; }},
      {"display time going backwards", [](auto& s) { std::swap(s[5].display, s[6].display); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HalfRateGuard guard;
    auto samples = halfRate(kStart);
    c.spoil(samples);
    auto seen = feed(guard, samples);
    EXPECT_FALSE(seen.fire);
    EXPECT_TRUE(seen.info.empty());
    EXPECT_EQ(guard.fires, 0);
  }
}

TEST(HalfRateGuardTest, WindowBelowTwoNeverBreaksTheGuard) {
  for (int64_t window : {1, 0, -1}) {
    HalfRateGuard guard;
    guard.window = window;
    feed(guard, halfRate(kStart));
    EXPECT_LE(static_cast<int64_t>(guard.st.size()), std::max<int64_t>(window, 0));
  }
}

TEST(HalfRateGuardTest, StepWithinOneMillisecondIsRegular) {
  HalfRateGuard guard;
  auto samples = halfRate(kStart);
  for (size_t i = 9; i < samples.size(); ++i) samples[i].display += 900'000;
  for (size_t i = 9; i < samples.size(); ++i) samples[i].arrival += 900'000;
  EXPECT_TRUE(feed(guard, samples).fire);
}

TEST(HalfRateGuardTest, LatencyTestUsesTheSignedMedianOfCompleteSamples) {
  struct Case {
    double latencyMs;
    bool latency;
    bool fire;
    double reported;
  } cases[] = {
      {-6, true, false, -6},     // arrival before display time: signed, not wrapped
      {-5, true, true, -5},
      {-5.2, true, false, -5.2}, // at the limit: not above it
      {-6, false, true, -6},     // test off: the median is still reported
      {3.14159, true, true, 3.142},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latencyMs);
    HalfRateGuard guard;
    guard.latency = c.latency;
    auto seen = feed(guard, halfRate(kStart, 16, c.latencyMs));
    EXPECT_EQ(seen.fire, c.fire);
    ASSERT_TRUE(seen.info.count("arrivalMinusDisplayMs"));
    EXPECT_NEAR(*seen.info.at("arrivalMinusDisplayMs").asDouble(), c.reported, 1e-9);
  }
}

TEST(HalfRateGuardTest, MedianIsTheUpperMiddleOfTheCompleteSamples) {
  HalfRateGuard guard;
  guard.latency = false;
  auto samples = halfRate(kStart);
  // The eight complete samples (even indices) have latencies 8, 7, ..., 1 ms.
  for (int k = 0; k < 8; ++k) samples[2 * k].arrival = samples[2 * k].display + static_cast<uint64_t>((8 - k) * 1'000'000);
  // Idle samples may arrive at any time: they do not count.
  for (int k = 0; k < 8; ++k) samples[2 * k + 1].arrival = samples[2 * k + 1].display + 50'000'000;
  auto seen = feed(guard, samples);
  EXPECT_EQ(seen.info.at("arrivalMinusDisplayMs"), plat::Value(5.0));
}

TEST(HalfRateGuardTest, CooldownThenBurstOfAttempts) {
  HalfRateGuard guard;
  ASSERT_TRUE(detectAt(guard, kStart).fire);
  const HalfRateGuard afterFirst = guard;

  auto early = detectAt(guard, guard.lastFire + kSecond / 5);  // 0.2 s: within the cooldown
  EXPECT_FALSE(early.fire);
  EXPECT_FALSE(early.info.empty());
  EXPECT_EQ(guard.fires, afterFirst.fires);
  EXPECT_EQ(guard.suppressed, afterFirst.suppressed);
  EXPECT_EQ(guard.attempts, afterFirst.attempts);
  EXPECT_EQ(guard.lastFire, afterFirst.lastFire);

  auto next = detectAt(guard, afterFirst.lastFire + kSecond / 2);
  EXPECT_TRUE(next.fire);
  EXPECT_EQ(next.info.at("attempt"), plat::Value(2));
}

TEST(HalfRateGuardTest, SeventhAttemptInABurstBacksOffAndLaterOnesEscalate) {
  HalfRateGuard guard;
  uint64_t at = kStart;
  for (int i = 1; i <= 6; ++i, at += kSecond / 2) {
    auto seen = detectAt(guard, at);
    ASSERT_TRUE(seen.fire) << i;
    EXPECT_EQ(seen.info.at("attempt"), plat::Value(i));
  }
  auto seventh = detectAt(guard, at);
  EXPECT_FALSE(seventh.fire);
  EXPECT_EQ(seventh.info.at("backoffS"), plat::Value(30.0));
  EXPECT_EQ(guard.backoffs, 1);
  EXPECT_EQ(guard.fires, 6);
  const uint64_t backedOffAt = guard.lastFire;

  // Detections during the back-off are counted as suppressed.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(detectAt(guard, backedOffAt + static_cast<uint64_t>(i) * 5 * kSecond).fire);
    EXPECT_EQ(guard.suppressed, i);
  }
  // After it, the run starts over at attempt 1.
  auto after = detectAt(guard, backedOffAt + 31 * kSecond);
  EXPECT_TRUE(after.fire);
  EXPECT_EQ(after.info.at("attempt"), plat::Value(1));

  // A second run of seven backs off for twice as long.
  at = guard.lastFire + kSecond / 2;
  for (int i = 2; i <= 6; ++i, at += kSecond / 2) ASSERT_TRUE(detectAt(guard, at).fire) << i;
  auto again = detectAt(guard, at);
  EXPECT_EQ(again.info.at("backoffS"), plat::Value(60.0));
  EXPECT_EQ(guard.backoffs, 2);
  EXPECT_EQ(guard.backoffUntil, guard.lastFire + 60 * kSecond);
}

TEST(HalfRateGuardTest, BackoffDoublesUpTo600AndResetsAfterAQuietMinute) {
  HalfRateGuard guard;
  guard.maxAttempts = 0;  // every decision backs off, to walk the sequence
  // Decisions 10 s apart (never a quiet minute); the back-off itself is
  // cleared before each, since it would suppress them.
  std::vector<double> steps;
  uint64_t at = kStart;
  for (int i = 0; i < 7; ++i, at += 10 * kSecond) {
    guard.backoffUntil = 0;
    steps.push_back(*detectAt(guard, at).info.at("backoffS").asDouble());
  }
  EXPECT_EQ(steps, (std::vector<double>{30, 60, 120, 240, 480, 600, 600}));
  EXPECT_EQ(guard.backoffs, 7);
  EXPECT_EQ(guard.fires, 0);

  // More than 60 s after the previous decision the back-off starts over.
  guard.backoffUntil = 0;
  EXPECT_EQ(*detectAt(guard, guard.lastFire + 61 * kSecond).info.at("backoffS").asDouble(), 30.0);
}

}  // namespace
}  // namespace pelio
