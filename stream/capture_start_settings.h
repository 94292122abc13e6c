#pragma once

// Process-wide settings of capture starts, read from the environment at
// every call (so a test may change them between calls).
//
//   attempt->wait(CaptureStartSettings::seconds(), cancelled, ready);
//   if (CaptureStartSettings::fault() == "never") { ... }
//
// Threads: any (reads only; the process must not change its environment
// concurrently).

#include <optional>
#include <string>
#include <string_view>

namespace pelio {

namespace CaptureStartSettings {

inline constexpr std::string_view kTimeoutVariable = "PELIO_CAPTURE_START_TIMEOUT";
inline constexpr std::string_view kFaultVariable = "PELIO_TEST_CAPTURE_START";
inline constexpr double kDefaultSeconds = 10.0;
inline constexpr double kMinSeconds = 0.1;
inline constexpr double kMaxSeconds = 30.0;

// The time limit of one capture start: PELIO_CAPTURE_START_TIMEOUT as a
// number (the whole text must be one), 10 when absent, unparsable or not
// finite, else clamped to 0.1..30.
double seconds();
// The same rule on a given text (nullopt: the variable is absent).
double secondsFrom(std::optional<std::string_view> text);

// PELIO_TEST_CAPTURE_START, nullopt when unset: "never", "late",
// "no-frame" and "mode" inject faults; other values do nothing.
std::optional<std::string> fault();

// How long a new or resized virtual display is given to settle in its mode.
inline constexpr double settleSeconds = 5.0;

}  // namespace CaptureStartSettings

}  // namespace pelio
