#pragma once

// The arguments of one "session" command, read with a typed lookup each time
// a key is used: a value of the key's kind is taken; a missing key, a JSON
// null or a value of another kind gives the default, silently.
//
//   SessionArgs a(args);
//   double limit = a.floating("maxSeconds", SessionDefaults::maxSeconds);
//   int64_t depth = a.integer("queueDepth", SessionDefaults::queueDepth);
//
// Kinds: floating and number accept any JSON number (60 reads as 60.0);
// integer accepts an integral number (an integer, or a floating value with no
// fraction that fits 64 bits); boolean accepts true and false and the numbers
// 1 and 0; flag accepts true and false only (the diagnostic commands' rule);
// object accepts a JSON object; integers accepts an array whose every element
// is an integral number. The forms without a fallback give nullopt where the
// others give the fallback.
//
// A plain value over a copy of the dictionary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"

namespace pelio {

namespace SessionDefaults {
inline constexpr std::string_view sock = "/private/tmp/pelio/video.sock";
inline constexpr std::string_view codec = "h264";
inline constexpr double maxSeconds = 86400;
inline constexpr std::string_view arrangement = "main";
inline constexpr int64_t queueDepth = 3;
inline constexpr double minFrameInterval = 1.0 / 240;
inline constexpr bool showsCursor = false;
inline constexpr bool chroma444 = false;
inline constexpr double bitrateMbps = 30;
inline constexpr double expectedFps = 0;
inline constexpr int64_t maxKeyInterval = 100000;
inline constexpr bool dataRateLimits = true;
inline constexpr bool halfRateGuard = true;
inline constexpr double sharpenDelayMs = 150;
inline constexpr bool splitByContent = true;
}  // namespace SessionDefaults

class SessionArgs {
 public:
  explicit SessionArgs(plat::Dict args) : args_(std::move(args)) {}

  // The dictionary exactly as given.
  const plat::Dict& dict() const { return args_; }

  // nullopt when the key is missing or not a text.
  std::optional<std::string> text(std::string_view key) const;
  std::string text(std::string_view key, std::string_view fallback) const;
  double floating(std::string_view key, double fallback) const;
  std::optional<double> number(std::string_view key) const;
  int64_t integer(std::string_view key, int64_t fallback) const;
  std::optional<int64_t> integer(std::string_view key) const;
  bool boolean(std::string_view key, bool fallback) const;
  std::optional<bool> flag(std::string_view key) const;
  // Empty when missing or not an object.
  plat::Dict object(std::string_view key) const;
  // The value itself, of any kind; nullptr when missing.
  const plat::Value* find(std::string_view key) const;
  // nullopt when missing, not an array, or any element not integral.
  std::optional<std::vector<int64_t>> integers(std::string_view key) const;

 private:
  plat::Dict args_;
};

// The integral-number rule of the typed lookups, for other decoders of the
// same JSON (the resize request).
std::optional<int64_t> integralNumber(const plat::Value& v);

}  // namespace pelio
