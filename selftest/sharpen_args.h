#pragma once

// The command line of the sharpen self-test, read once into typed values
// before anything runs: codec, output folder, the two wallpapers, the text
// file, the total rate in Mbit/s, the sharpening plans and the optional
// flags, which also name the report file.
//
//   auto parsed = parseSharpenArgs({"h264", "/tmp/out", "a.png", "b.png", "t.txt", "12.7", "off,p6x8", "limits,foo"});
//   const auto& args = std::get<SharpenArgs>(parsed);
//   args.reportFile();   // /tmp/out/sharpen-h264-12-limits-foo.json
//
// A plain value and pure functions; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace pelio {

struct SharpenArgs {
  std::string codec;
  std::filesystem::path outDir;
  std::string wallpaperA;  // variant 0: editor and terminal
  std::string wallpaperB;  // variant 1: notes window
  std::filesystem::path textFile;
  double mbps = 0;
  // The whole part of mbps, as the file names carry it.
  int64_t mbpsWhole = 0;
  std::vector<std::string> plans;  // non-empty pieces of the plan list, in order
  std::vector<std::string> flags;  // every word, known or not, in order
  bool limits = false;             // the flag "limits": data-rate limits on
  bool split = false;              // the flag "split": stripe split after bursts

  // outDir / "sharpen-<codec>-<whole mbps>[-<flag>...].json".
  std::filesystem::path reportFile() const;
};

// Why a command line is refused.
struct SharpenRefusal {
  std::string reason;
};

// The arguments, or a refusal: fewer than seven arguments, or an mbps that
// is not a finite number or whose whole part lies beyond the 64-bit
// integer range (the file names carry it as an integer).
std::variant<SharpenArgs, SharpenRefusal> parseSharpenArgs(const std::vector<std::string>& arguments);

}  // namespace pelio
