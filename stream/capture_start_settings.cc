/*
 * Looks up the environment afresh on each call; seconds() passes the text, or its absence, to
 * secondsFrom(), which turns an unusable one into the default.
 */
#include "stream/capture_start_settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace pelio::CaptureStartSettings {
namespace {

std::optional<std::string> environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

double secondsFrom(std::optional<std::string_view> text) {
  if (!text) return kDefaultSeconds;
  // strtod with the whole text consumed: an empty text, surrounding blanks
  // or trailing rubbish are not a number.
  std::string copy(*text);
  // strtod itself skips leading blanks, so " 5" has to be refused here.
  if (copy.empty() || std::isspace(static_cast<unsigned char>(copy.front()))) return kDefaultSeconds;
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return kDefaultSeconds;
  // strtod reads "inf" and "nan" as whole texts; both get the default.
  if (!std::isfinite(value)) return kDefaultSeconds;
  // "99" becomes 30, and "-3" becomes 0.1.
  return std::clamp(value, kMinSeconds, kMaxSeconds);
}

double seconds() {
  std::optional<std::string> text = environment(kTimeoutVariable);
  if (!text) return secondsFrom(std::nullopt);
  return secondsFrom(std::string_view(*text));
}

std::optional<std::string> fault() { return environment(kFaultVariable); }

}  // namespace pelio::CaptureStartSettings
