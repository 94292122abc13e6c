#pragma once

// The sharpen switch as the entry runs it, on fixtures made at test time:
// a 1920 × 1080 JPEG and a 3000 × 3000 PNG wallpaper with texture the
// encoders must work for, and a 500-line text with comments, tabs and
// non-ASCII letters.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "tests/selftest/support/switch_support.h"

namespace pelio::test {

struct SharpenFixture {
  std::filesystem::path wallpaperA, wallpaperB, text, out;
};

// Fresh fixture files and an output folder that does not exist yet.
SharpenFixture makeSharpenFixture();

// "--selftest-sharpen CODEC OUT A B TEXT <rest...>"; a sanitizer report
// on its standard error fails the case.
SwitchRun runSharpen(const SharpenFixture& f, const std::string& codec, const std::vector<std::string>& rest,
                     const std::string& knobs = "");

// The report file's "runs"; an empty list when it cannot be read.
plat::Array reportRuns(const std::filesystem::path& file);

// The first row of the run of the report `name` in the fixture's output,
// which must hold one run; null when it does not.
plat::Value firstRow(const SharpenFixture& f, const std::string& name);

}  // namespace pelio::test
