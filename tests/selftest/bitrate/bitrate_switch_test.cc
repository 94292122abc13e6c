// "--selftest-bitrate" as the process entry runs it, on wallpapers and a
// text made for the case: one line and one JSON record per usable rate, the
// achieved rate inside the band this machine's encoders give and rising
// with the asked rate, the runs' figures the same in both places, and the
// command lines, drawing, picture and encoder faults that end it with
// status 1 or with runs of no frames.
//
// Bands, measured on this machine's x264 and x265 sessions with these
// fixtures (3-s slots, rates over 60-fps media time), at load 2.4 to 16 on
// 15 cores (other suites and busy loops beside them):
//   h264  8 Mbit/s (first run) → 10.8–12.3 over 78–138 frames: every frame
//         of the swipe moves 120 pixels, and at the highest QP this content
//         still costs about 10.5 Mbit/s (2 and 4 Mbit/s give the same)
//   h264 40 Mbit/s             → 28.2–37.3 over 65–113 frames
//   hevc 12 Mbit/s (first run) → 11.5–16.1 over 4–61 frames
//   hevc 2000 Mbit/s, refused, so 12 stays → 11.1–21.8 over 8–67 frames
// HEVC's frame count falls far faster than H.264's on a loaded machine
// (x265's thread pool), and over so few frames its rate control has not
// settled. The bands below hold all of these with room to spare.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "platform/json/json_parser.h"
#include "tests/selftest/desktop/desktop_fixtures.h"
#include "tests/selftest/support/switch_support.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

// A 1920 × 1080 photograph-like JPEG and a 3000 × 3000 PNG of rings, so
// both desktops have detail for the encoders to spend bits on.
struct Fixtures {
  fs::path dir = makeTempDir("bitrate");
  fs::path jpeg = dir / "wall-a.jpg";
  fs::path png = dir / "wall-b.png";
  fs::path notImage = dir / "wall.jpg";
  fs::path text = dir / "lines.txt";
  Fixtures() {
    writeJpeg(jpeg, 1920, 1080, [](size_t x, size_t y) {
      return RGB{uint8_t(x * 255 / 1919), uint8_t((x ^ y) & 0xff), uint8_t(y * 255 / 1079)};
    });
    writePng(png, 3000, 3000, [](size_t x, size_t y) {
      const size_t d = ((x - 1500) * (x - 1500) + (y - 1500) * (y - 1500)) / 4000;
      return RGB{uint8_t(d * 7), uint8_t(255 - d * 3), uint8_t(d * 13)};
    });
    writeNonImage(notImage);
    writeLines(text, sampleLines(500));
  }
};

struct RunLine {
  std::string codec;
  double asked = 0, got = 0, stripe0 = 0, stripe1 = 0;
  int64_t frames = 0;
};

std::optional<RunLine> parseLine(const std::string& line) {
  static const std::regex re(
      R"re((h264|hevc) asked ([0-9.e+]+) Mbit/s: got ([0-9]+\.[0-9]) Mbit/s over ([0-9]+) frames \(stripes \["([0-9]+\.[0-9])", "([0-9]+\.[0-9])"\]\))re");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return std::nullopt;
  return RunLine{m[1], std::stod(m[2]), std::stod(m[3]), std::stod(m[5]), std::stod(m[6]), std::stoll(m[4])};
}

struct Report {
  std::vector<RunLine> lines;
  plat::Array runs;
};

// The run lines and the JSON line's runs; a failure names what did not parse.
testing::AssertionResult parseReport(const std::string& out, Report& report) {
  // The figures beside the bands they are checked against, in the test log.
  std::cout << out;
  const auto lines = splitLines(out);
  if (lines.empty()) return testing::AssertionFailure() << "no output";
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    auto parsed = parseLine(lines[i]);
    if (!parsed) return testing::AssertionFailure() << "not a run line: " << lines[i];
    report.lines.push_back(*parsed);
  }
  auto json = plat::json::parse(lines.back());
  if (!json) return testing::AssertionFailure() << "not JSON: " << lines.back();
  const plat::Dict* top = json.value->asDict();
  if (!top || top->size() != 1 || !top->count("runs") || !top->at("runs").asArray())
    return testing::AssertionFailure() << "not {\"runs\": [...]}: " << lines.back();
  report.runs = *top->at("runs").asArray();
  if (report.runs.size() != report.lines.size())
    return testing::AssertionFailure() << report.runs.size() << " records for " << report.lines.size() << " lines";
  return testing::AssertionSuccess();
}

double number(const plat::Value& v, std::string_view key) {
  const plat::Value* found = v.find(key);
  return found ? found->asNumber().value_or(-1) : -1;
}

// A record says what its line says.
void expectRecordMatchesLine(const plat::Value& record, const RunLine& line) {
  const plat::Dict* d = record.asDict();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 4u);
  EXPECT_EQ(number(record, "askedMbps"), line.asked);
  EXPECT_EQ(number(record, "frames"), double(line.frames));
  EXPECT_NEAR(number(record, "gotMbps"), line.got, 0.051);
  const plat::Value* stripes = record.find("stripeMbps");
  ASSERT_TRUE(stripes && stripes->asArray() && stripes->asArray()->size() == 2);
  EXPECT_NEAR((*stripes->asArray())[0].asNumber().value_or(-1), line.stripe0, 0.051);
  EXPECT_NEAR((*stripes->asArray())[1].asNumber().value_or(-1), line.stripe1, 0.051);
}

// Under ThreadSanitizer, x265's thread pool takes about 1.5 s per 4K frame
// (two frames a slot): the run's lines and records still hold, its rates
// over two frames say nothing.
#ifdef __SANITIZE_THREAD__
constexpr bool kHevcAtSpeed = false;
#else
constexpr bool kHevcAtSpeed = true;
#endif

// HEVC slots hold 45–67 frames on an idle machine and as few as 4 beside
// busy ones: a slot must not be starved, but how full it gets is the
// machine's business.
constexpr int64_t kHevcFewestFrames = 1;

// A failure line of the test on standard error (its progress lines there
// come from the agent log, behind a time stamp).
bool hasFailureLine(const std::string& err, std::string_view start = "bitrate selftest: ") {
  for (const std::string& line : splitLines(err))
    if (line.starts_with(start)) return true;
  return false;
}

// Rendering, then 3 s per rate; generous for a loaded machine.
constexpr double kWaitPerRate = 30;

std::vector<std::string> bitrateArgs(const std::string& codec, const fs::path& a, const fs::path& b,
                                     const fs::path& text, const std::string& rates) {
  return {"--selftest-bitrate", codec, a.string(), b.string(), text.string(), rates};
}

TEST(BitrateSwitch, H264OneRunPerUsableRate) {
  Fixtures f;
  // 8 Mbit/s is below what this content costs at the highest QP, so both
  // runs stay apart whatever the content of their slots.
  SwitchRun r = runSwitch(bitrateArgs("h264", f.jpeg, f.png, f.text, "8,x,40"), 2 * kWaitPerRate + 30);
  ASSERT_EQ(r.status, 0) << r.err;
  Report report;
  ASSERT_TRUE(parseReport(r.out, report)) << r.out;
  ASSERT_EQ(report.lines.size(), 2u) << r.out;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(r.out);
    const RunLine& line = report.lines[i];
    EXPECT_EQ(line.codec, "h264");
    expectRecordMatchesLine(report.runs[i], line);
    // Half a swipe cycle at least: a slot that short measures nothing.
    EXPECT_GE(line.frames, 32);
    EXPECT_NEAR(line.stripe0 + line.stripe1, line.got, 0.15);
    EXPECT_GT(line.stripe0, 0);
    EXPECT_GT(line.stripe1, 0);
  }
  EXPECT_TRUE(r.out.starts_with("h264 asked 8.0 Mbit/s: got ")) << r.out;
  // The measured bands with room to spare (see the top of the file).
  EXPECT_EQ(report.lines[1].asked, 40);
  EXPECT_GT(report.lines[0].got, 6.0);
  EXPECT_LT(report.lines[0].got, 16.0);
  EXPECT_GT(report.lines[1].got, 18.0);
  EXPECT_LT(report.lines[1].got, 48.0);
  EXPECT_GT(report.lines[1].got, report.lines[0].got + 5.0) << "the achieved rate must rise with the asked one";
}

TEST(BitrateSwitch, HevcWithAnUnreadableWallpaperAndALaterRateOutOfRange) {
  Fixtures f;
  // The second wallpaper is no image (plain substitute) and the text file is
  // missing ("pelio"); 2000 Mbit/s is refused by the encoders, so the first
  // rate stays in force while its run reports what was asked.
  SwitchRun r = runSwitch(bitrateArgs("hevc", f.png, f.notImage, f.dir / "missing.txt", "12,nan,2000"),
                          2 * kWaitPerRate + 30);
  ASSERT_EQ(r.status, 0) << r.err;
  Report report;
  ASSERT_TRUE(parseReport(r.out, report)) << r.out;
  ASSERT_EQ(report.lines.size(), 2u) << r.out;
  SCOPED_TRACE(r.out);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(report.lines[i].codec, "hevc");
    expectRecordMatchesLine(report.runs[i], report.lines[i]);
  }
  EXPECT_TRUE(r.out.starts_with("hevc asked 12.0 Mbit/s: got ")) << r.out;
  EXPECT_EQ(report.lines[1].asked, 2000);
  if (!kHevcAtSpeed) return;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_GE(report.lines[i].frames, kHevcFewestFrames);
    EXPECT_GT(report.lines[i].got, 5.0);
    EXPECT_LT(report.lines[i].got, 30.0);
  }
}

TEST(BitrateSwitch, SlotThatEndsBeforeAnyFrameReportsZeros) {
  Fixtures f;
  // The first output waits 7 s: the first run gets one frame, and the second
  // run's slot (3 to 6 s) has passed before it could start one.
  SwitchRun r = runSwitch(bitrateArgs("h264", f.jpeg, f.png, f.text, "8,12,20"), 3 * kWaitPerRate + 30,
                          "media.enc.latencyMs@1=7000");
  ASSERT_EQ(r.status, 0) << r.err;
  Report report;
  ASSERT_TRUE(parseReport(r.out, report)) << r.out;
  ASSERT_EQ(report.lines.size(), 3u) << r.out;
  SCOPED_TRACE(r.out);
  EXPECT_EQ(report.lines[0].frames, 1);
  EXPECT_EQ(splitLines(r.out)[1], R"(h264 asked 12.0 Mbit/s: got 0.0 Mbit/s over 0 frames (stripes ["0.0", "0.0"]))");
  expectRecordMatchesLine(report.runs[1], report.lines[1]);
  EXPECT_EQ(number(report.runs[1], "gotMbps"), 0);
  EXPECT_GT(report.lines[2].frames, 0);
}

struct RefusalCase {
  const char* what;
  std::vector<std::string> tail;  // after the codec and the three paths, or the whole tail when short
  bool withPaths;
  bool failureLine;  // a line on standard error names the failure
};

TEST(BitrateSwitch, RefusedCommandLines) {
  Fixtures f;
  const RefusalCase cases[] = {
      {"no arguments", {}, false, true},
      {"four arguments", {"h264", f.jpeg.string(), f.png.string(), f.text.string()}, false, true},
      {"no usable rate", {"nan,inf,x"}, true, true},
      {"only commas", {",,,"}, true, true},
      // The encoders refuse the first rate: status 1 and no line.
      {"first rate beyond 1000 Mbit/s", {"2000,8"}, true, false},
      {"first rate below 1 Mbit/s", {"0.5"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--selftest-bitrate"};
    if (c.withPaths) args.insert(args.end(), {"h264", f.jpeg.string(), f.png.string(), f.text.string()});
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    SwitchRun r = runSwitch(args, kWaitPerRate);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(hasFailureLine(r.err), c.failureLine) << r.err;
  }
}

struct FaultCase {
  const char* knobs;
  const char* failure;  // the start of the failure line
};

TEST(BitrateSwitch, PictureFaultsEndWithAFailureLine) {
  Fixtures f;
  const FaultCase cases[] = {
      {"media.draw.context=fail", "bitrate selftest: desktop 0 not rendered"},
      {"media.pool.create=fail", "bitrate selftest: no picture pool"},
      {"media.pb.lock=fail", "bitrate selftest: picture not lockable"},
      {"media.pb.wrap=-6661", "bitrate selftest: stripe 0 not wrapped (status -6661)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs);
    SwitchRun r = runSwitch(bitrateArgs("h264", f.jpeg, f.png, f.text, "8"), kWaitPerRate, c.knobs);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(hasFailureLine(r.err, c.failure)) << r.err;
  }
}

TEST(BitrateSwitch, EncodersThatCannotBeMadeEndWithoutALine) {
  Fixtures f;
  SwitchRun r = runSwitch(bitrateArgs("hevc", f.jpeg, f.png, f.text, "8"), kWaitPerRate, "media.enc.hevc=unavailable");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(hasFailureLine(r.err)) << r.err;
}

}  // namespace
}  // namespace pelio::test
