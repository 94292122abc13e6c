#pragma once

// The command line of the encoder self-test, read once into typed values:
// codec, pixel format, frame count and output folder, then optionally the
// frame rate, the low-latency flag and the picture size.
//
//   auto parsed = parseEncoderTestArgs({"h264", "420v", "120", "/tmp/out"});
//   const auto& args = std::get<EncoderTestArgs>(parsed);
//   args.fps;            // 120
//   args.outputFile();   // /tmp/out/selftest.h264
//
// A plain value and a pure function; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelio {

// The line of every refused command line (and of a format or size no
// picture pool makes), on standard error before status 1.
inline constexpr std::string_view kEncoderTestUsage =
    "usage: pelio-capture --selftest-encoder CODEC FMT FRAMES OUTDIR [FPS [LOWLATENCY [WIDTH [HEIGHT]]]]";

// Standard output when the encoder cannot be made, before status 1.
inline constexpr std::string_view kEncoderTestCreateFailed = "encoder create failed";

struct EncoderTestArgs {
  std::string codec;  // "hevc" selects HEVC, any other text H.264
  std::string fmt;    // four-character pixel format of the pictures
  int64_t frames = 0;
  std::filesystem::path outDir;
  double fps = 120;
  bool lowLatency = true;  // only the text "1" turns it on when given
  int64_t width = 3024;
  int64_t height = 1890;

  bool hevc() const { return codec == "hevc"; }
  // outDir/selftest.h265 for HEVC, outDir/selftest.h264 otherwise.
  std::filesystem::path outputFile() const;
};

// Why a command line is refused, in a few words.
struct EncoderTestRefusal {
  std::string reason;
};

// The arguments, or a refusal: fewer than four arguments; frames not a
// whole number or negative; fps not a finite number, below 1 (its whole
// part is the presentation time scale, so 0.5 would give 0) or above
// 2^31 − 1; width or height not a whole number or not positive.
std::variant<EncoderTestArgs, EncoderTestRefusal> parseEncoderTestArgs(const std::vector<std::string>& arguments);

}  // namespace pelio
