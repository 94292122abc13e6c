/*
 * Turns the sharpen self-test's positional arguments into a SharpenArgs, or into a refusal whose
 * text says what is wrong, and derives the report's file name from the result.
 */
#include "selftest/sharpen_args.h"

#include <algorithm>
#include <cmath>

#include "selftest/self_test_text.h"

namespace pelio {

namespace {

// 2^63: the first whole value beyond int64 on the positive side; −2^63 is
// itself in range.
constexpr double kBeyondInt64 = 9223372036854775808.0;

}  // namespace

// Codec h264, 12.7 Mbps and flags "limits,split" give sharpen-h264-12-limits-split.json; flags
// keep their given order, so another order names another file.
std::filesystem::path SharpenArgs::reportFile() const {
  std::string name = "sharpen-" + codec + "-" + std::to_string(mbpsWhole);
  for (const std::string& flag : flags) name += "-" + flag;
  return outDir / (name + ".json");
}

std::variant<SharpenArgs, SharpenRefusal> parseSharpenArgs(const std::vector<std::string>& arguments) {
  if (arguments.size() < 7)
    return SharpenRefusal{"usage: --selftest-sharpen CODEC OUTDIR WALLPAPER_A WALLPAPER_B TEXT_FILE MBPS PLANS [FLAGS]"};
  auto mbps = parseNumber(arguments[5]);
  if (!mbps) return SharpenRefusal{"mbps \"" + arguments[5] + "\" is not a number"};
  const double whole = std::trunc(*mbps);
  // Must precede the cast below, which is undefined for a double outside the int64 range. The
  // fraction is already cut: 12.7 becomes 12, while mbps keeps 12.7.
  if (whole < -kBeyondInt64 || whole >= kBeyondInt64)
    return SharpenRefusal{"mbps \"" + arguments[5] + "\" is too large"};
  SharpenArgs a;
  a.codec = arguments[0];
  a.outDir = arguments[1];
  a.wallpaperA = arguments[2];
  a.wallpaperB = arguments[3];
  a.textFile = arguments[4];
  a.mbps = *mbps;
  a.mbpsWhole = static_cast<int64_t>(whole);
  a.plans = splitDroppingEmpty(arguments[6], ',');
  if (arguments.size() > 7) a.flags = splitDroppingEmpty(arguments[7], ',');
  a.limits = std::ranges::find(a.flags, "limits") != a.flags.end();
  a.split = std::ranges::find(a.flags, "split") != a.flags.end();
  return a;
}

}  // namespace pelio
