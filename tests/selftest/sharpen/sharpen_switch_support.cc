/*
 * Builds the input files for the sharpen switch, runs it on them and reads its report back. A test
 * makes a fixture, passes it to runSharpen and then looks up rows through the same fixture's
 * output folder.
 */
#include "tests/selftest/sharpen/sharpen_switch_support.h"

#include "platform/json/json_parser.h"
#include "tests/diagnostics/support/diagnostic_e2e.h"
#include "tests/selftest/desktop/desktop_fixtures.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"

namespace pelio::test {

namespace fs = std::filesystem;

SharpenFixture makeSharpenFixture() {
  const fs::path dir = makeTempDir("sharpen");
  // Neither "out" nor "nested" is made here, so a successful run has to create both levels.
  SharpenFixture f{dir / "a.jpg", dir / "b.png", dir / "text.txt", dir / "out/nested"};
  // Gradients under a fine checker: detail that costs bits at every rate.
  writeJpeg(f.wallpaperA, 1920, 1080, [](size_t x, size_t y) {
    const bool on = ((x / 3) + (y / 3)) % 2 == 0;
    return RGB{uint8_t(x * 255 / 1920), uint8_t(on ? 220 : 40), uint8_t(y * 255 / 1080)};
  });
  writePng(f.wallpaperB, 3000, 3000, [](size_t x, size_t y) {
    const bool on = ((x / 5) ^ (y / 7)) % 2 == 0;
    return RGB{uint8_t(on ? 200 : 30), uint8_t(y * 255 / 3000), uint8_t(x * 255 / 3000)};
  });
  writeLines(f.text, sampleLines(500));
  return f;
}

SwitchRun runSharpen(const SharpenFixture& f, const std::string& codec, const std::vector<std::string>& rest,
                     const std::string& knobs) {
  std::vector<std::string> args = {"--selftest-sharpen", codec, f.out.string(), f.wallpaperA.string(),
                                   f.wallpaperB.string(), f.text.string()};
  args.insert(args.end(), rest.begin(), rest.end());
  // The sanitizer check sits here so that every run gets it, including those expected to fail.
  SwitchRun run = runSwitch(args, 240, knobs);
  expectNoSanitizerReport("pelio-capture", run.err);
  return run;
}

plat::Array reportRuns(const fs::path& file) {
  auto parsed = plat::json::parse(readFile(file));
  if (!parsed) return {};
  const plat::Value* runs = parsed.value->find("runs");
  // Returns a copy, since the parsed document ends with this function.
  return runs && runs->asArray() ? *runs->asArray() : plat::Array{};
}

plat::Value firstRow(const SharpenFixture& f, const std::string& name) {
  const plat::Array runs = reportRuns(f.out / name);
  // An unreadable report arrives as an empty list and so gives null too, as does a run without
  // frames.
  if (runs.size() != 1) return {};
  const plat::Array* frames = at(runs[0], "frames").asArray();
  return frames && !frames->empty() ? frames->front() : plat::Value();
}

}  // namespace pelio::test
