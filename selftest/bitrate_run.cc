/*
 * Converts encoded byte counts into Mbit/s and formats them for a text line and a JSON record.
 * Both outputs draw on gotMbps() and stripeMbps(), which return unrounded rates; rounding happens
 * only on the way out.
 */
#include "selftest/bitrate_run.h"

#include <cmath>

#include "agent/number_text.h"
#include "selftest/self_test_text.h"

namespace pelio {

namespace {

constexpr double kMediaFps = 60;

double oneDecimal(double v) { return std::round(v * 10) / 10; }

// A run whose slot ended before any frame has no media time to divide by:
// it reports 0 rather than a NaN the JSON line could not carry.
double mbps(int64_t bytes, int64_t frames) {
  // 150000 bytes over 60 frames is 1200000 bits in one second of media time, so 1.2.
  return frames > 0 ? double(bytes) * 8 / (double(frames) / kMediaFps) / 1e6 : 0.0;
}

}  // namespace

std::vector<double> askedRates(std::string_view text) {
  std::vector<double> rates;
  for (const std::string& piece : splitDroppingEmpty(text, ','))
    if (auto rate = parseNumber(piece)) rates.push_back(*rate);
  return rates;
}

int64_t bitrateSwipeOffset(int64_t n) {
  // The second modulo keeps m within 0 to 63 for negative n as well: -1 gives 63, hence offset 0.
  // The peak is m = 31 at 3840, and m = 32 already gives 3720.
  const int64_t m = ((n % 64) + 64) % 64;
  return m <= 31 ? (m + 1) * 120 : (63 - m) * 120;
}

double BitrateRun::gotMbps() const {
  int64_t total = 0;
  for (int64_t b : stripeBytes) total += b;
  // Bytes are summed before dividing, so no per-stripe rounding enters the total.
  return mbps(total, frames);
}

std::vector<double> BitrateRun::stripeMbps() const {
  std::vector<double> rates;
  for (int64_t b : stripeBytes) rates.push_back(mbps(b, frames));
  return rates;
}

std::string BitrateRun::line(std::string_view codec) const {
  std::vector<std::string> stripes;
  for (double r : stripeMbps()) stripes.push_back(fixedDecimals(r, 1));
  return std::string(codec) + " asked " + numberText(askedMbps) + " Mbit/s: got " + fixedDecimals(gotMbps(), 1) +
         " Mbit/s over " + std::to_string(frames) + " frames (stripes " + quotedList(stripes) + ")";
}

plat::Dict BitrateRun::record() const {
  plat::Array stripes;
  for (double r : stripeMbps()) stripes.push_back(oneDecimal(r));
  plat::Dict d;
  d["askedMbps"] = askedMbps;
  d["frames"] = frames;
  d["gotMbps"] = oneDecimal(gotMbps());
  d["stripeMbps"] = std::move(stripes);
  return d;
}

}  // namespace pelio
