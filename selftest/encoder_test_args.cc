#include "selftest/encoder_test_args.h"

#include <limits>
#include <optional>

#include "selftest/self_test_text.h"

namespace pelio {

namespace {

constexpr double kMaxFps = std::numeric_limits<int32_t>::max();

std::optional<int64_t> positiveWhole(const std::string& text) {
  auto value = parseWhole(text);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::filesystem::path EncoderTestArgs::outputFile() const {
  return outDir / (hevc() ? "selftest.h265" : "selftest.h264");
}

std::variant<EncoderTestArgs, EncoderTestRefusal> parseEncoderTestArgs(const std::vector<std::string>& arguments) {
  if (arguments.size() < 4) return EncoderTestRefusal{"codec, format, frames and folder are required"};
  EncoderTestArgs a;
  a.codec = arguments[0];
  a.fmt = arguments[1];
  auto frames = parseWhole(arguments[2]);
  if (!frames || *frames < 0) return EncoderTestRefusal{"frames must be a whole number, 0 or more"};
  a.frames = *frames;
  a.outDir = arguments[3];
  if (arguments.size() > 4) {
    auto fps = parseNumber(arguments[4]);
    if (!fps || *fps < 1 || *fps > kMaxFps) return EncoderTestRefusal{"fps must be a number from 1 to 2147483647"};
    a.fps = *fps;
  }
  if (arguments.size() > 5) a.lowLatency = arguments[5] == "1";
  if (arguments.size() > 6) {
    auto width = positiveWhole(arguments[6]);
    if (!width) return EncoderTestRefusal{"width must be a whole number above 0"};
    a.width = *width;
  }
  if (arguments.size() > 7) {
    auto height = positiveWhole(arguments[7]);
    if (!height) return EncoderTestRefusal{"height must be a whole number above 0"};
    a.height = *height;
  }
  return a;
}

}  // namespace pelio
