// Whole runs of "--selftest-sharpen" on real stripe encoders: the rows of a
// run without bursts and of one with 8-frame bursts, their labels, crops,
// report and summary lines, every picture measured, bursts that raise
// the picture's PSNR after a swipe, and the stripe split that only bursts
// move; then the faults: encoders that cannot
// be made, a stripe refused at submission, a stripe that does not decode.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/media/png.h"
#include "tests/diagnostics/support/diagnostic_e2e.h"
#include "tests/selftest/desktop/desktop_fixtures.h"
#include "tests/selftest/sharpen/sharpen_switch_support.h"
#include "tests/support/files.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

// The kinds of a run's rows in order: the scripted session with bursts of
// `burst` frames (0: no bursts).
std::vector<std::string> scriptKinds(int burst) {
  std::vector<std::string> kinds = {"start"};
  auto sharpen = [&](const std::string& label) {
    for (int k = 0; k < burst; ++k) kinds.push_back(k == burst - 1 ? label : label + "-" + std::to_string(k + 1));
  };
  auto swipe = [&] {
    kinds.insert(kinds.end(), 31, "swipe");
    kinds.push_back("swipe-last");
  };
  sharpen("sharpen-start");
  swipe();
  sharpen("sharpen-swipe");
  kinds.insert(kinds.end(), 4, "blink");
  sharpen("sharpen-blink");
  swipe();
  sharpen("sharpen-swipe2");
  swipe();
  sharpen("sharpen-swipe3");
  swipe();
  return kinds;
}

std::vector<std::string> kindsOf(const plat::Value& run) {
  std::vector<std::string> kinds;
  if (const plat::Array* frames = at(run, "frames").asArray())
    for (const plat::Value& row : *frames) kinds.push_back(at(row, "kind").asString() ? *at(row, "kind").asString() : "?");
  return kinds;
}

// Every row and every stripe entry of the run carries its PSNR as a
// number. The check of every good run; a stripe that does not decode
// fails it.
testing::AssertionResult everyPsnrIsANumber(const plat::Value& run) {
  const plat::Array* frames = at(run, "frames").asArray();
  if (!frames || frames->empty()) return testing::AssertionFailure() << "no rows";
  for (const plat::Value& row : *frames) {
    const auto i = at(row, "i").asInt().value_or(-1);
    if (!at(row, "psnrY").isNumber()) return testing::AssertionFailure() << "row " << i << ": psnrY not a number";
    const plat::Array* stripes = at(row, "stripes").asArray();
    if (!stripes || stripes->size() != 2) return testing::AssertionFailure() << "row " << i << ": not two stripes";
    for (const plat::Value& entry : *stripes)
      for (const char* key : {"psnrY", "psnrUV", "worstBlockY", "p95BlockY"})
        if (!at(entry, key).isNumber())
          return testing::AssertionFailure() << "row " << i << ": stripe " << key << " not a number";
  }
  return testing::AssertionSuccess();
}

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// The crops a run leaves: both stripes of every burst picture and swipe end.
std::set<std::string> expectedCrops(const plat::Value& run, const std::string& prefix) {
  std::set<std::string> names;
  for (const plat::Value& row : *at(run, "frames").asArray()) {
    const std::string kind = *at(row, "kind").asString();
    if (!kind.starts_with("sharpen") && kind != "swipe-last") continue;
    const std::string stem = prefix + std::to_string(*at(row, "i").asInt()) + "-" + kind + "-s";
    names.insert(stem + "0.png");
    names.insert(stem + "1.png");
  }
  return names;
}

double psnrOfLast(const plat::Array& frames, size_t before, const std::string& kind) {
  for (size_t i = before; i-- > 0;)
    if (*at(frames[i], "kind").asString() == kind) return at(frames[i], "psnrY").asNumber().value_or(-1);
  return -1;
}

// One summary segment with numbers: "<kind> P dB [P/W NkB Tms, P/W NkB Tms]".
std::string measuredSegment(const std::string& kind) {
  const std::string n = "[0-9]+\\.[0-9]+";
  const std::string entry = n + "/" + n + " [0-9]+kB " + n + "ms";
  return kind + " " + n + " dB \\[" + entry + ", " + entry + "\\]";
}

class SharpenSwitchTest : public testing::Test {
 protected:
  SharpenFixture f = makeSharpenFixture();
};

TEST_F(SharpenSwitchTest, RunsEveryPlanAndReportsEveryPicture) {
  const SwitchRun run = runSharpen(f, "h264", {"12.7", "off,p6x8", "limits,foo"});
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.err;

  const std::vector<std::string> lines = splitLines(run.out);
  ASSERT_EQ(lines.size(), 14u) << run.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("rendered both Spaces in [0-9]+\\.[0-9]{2} s"))) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("MaxAllowedFrameQP initially ")) << lines[1];
  EXPECT_EQ(lines[2], "set MaxAllowedFrameQP 20: 0 -> 20");
  EXPECT_EQ(lines[7], "set MaxAllowedFrameQP NULL: 0 -> nil");
  EXPECT_TRUE(lines[11].starts_with("set Quality 1.0: ")) << lines[11];
  const std::string off = "h264 12.7 Mbit/s off limits: " + measuredSegment("start") + " \\| sharpen-start: - \\| " +
                          measuredSegment("swipe-last") + " \\| sharpen-swipe: - \\| sharpen-blink: - \\| sharpen-swipe3: -";
  EXPECT_TRUE(std::regex_match(lines[12], std::regex(off))) << lines[12];
  std::string bursts = "h264 12.7 Mbit/s p6x8 limits: ";
  for (const char* kind : {"start", "sharpen-start", "swipe-last", "sharpen-swipe", "sharpen-blink", "sharpen-swipe3"})
    bursts += (std::string(kind) == "start" ? "" : " \\| ") + measuredSegment(kind);
  EXPECT_TRUE(std::regex_match(lines[13], std::regex(bursts))) << lines[13];

  // Whole part in the names, every flag in the report's.
  const plat::Array runs = reportRuns(f.out / "sharpen-h264-12-limits-foo.json");
  ASSERT_EQ(runs.size(), 2u);
  const std::vector<std::string> keys = {"bitrate", "codec", "encoders", "frames", "limits", "mbps", "plan", "split"};
  std::set<std::string> crops;
  for (size_t r = 0; r < runs.size(); ++r) {
    const plat::Value& rec = runs[r];
    const std::string plan = r == 0 ? "off" : "p6x8";
    EXPECT_EQ(keysOf(rec), keys);
    EXPECT_EQ(at(rec, "plan"), plat::Value(plan));
    EXPECT_EQ(at(rec, "codec"), plat::Value("h264"));
    EXPECT_EQ(at(rec, "mbps"), plat::Value(12.7));
    EXPECT_EQ(at(rec, "limits"), plat::Value(true));
    EXPECT_EQ(at(rec, "split"), plat::Value(false));
    EXPECT_EQ(at(at(rec, "bitrate"), "totalMbps").asNumber(), std::optional<double>(12.7));
    EXPECT_EQ(at(rec, "encoders").asArray() ? at(rec, "encoders").asArray()->size() : 0u, 2u);

    const std::vector<std::string> expected = scriptKinds(r == 0 ? 0 : 8);
    EXPECT_EQ(expected.size(), r == 0 ? 133u : 173u);
    EXPECT_EQ(kindsOf(rec), expected);
    EXPECT_TRUE(everyPsnrIsANumber(rec));
    const plat::Array& frames = *at(rec, "frames").asArray();
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(at(frames[i], "i"), plat::Value(int64_t(i)));
      if (i > 0) {
        EXPECT_GE(*at(frames[i], "tMs").asInt(), *at(frames[i - 1], "tMs").asInt()) << "row " << i;
      }
    }
    for (const plat::Value& entry : *at(frames[0], "stripes").asArray()) {
      EXPECT_EQ(at(entry, "key"), plat::Value(true)) << "the first picture is a key frame";
      EXPECT_EQ(at(entry, "status"), plat::Value(0));
    }
    const std::set<std::string> mine = expectedCrops(rec, "h264-12-" + plan + "-");
    EXPECT_EQ(mine.size(), r == 0 ? 8u : 88u);
    crops.insert(mine.begin(), mine.end());
  }

  // Each burst after a swipe raises the picture's PSNR over the swipe's end.
  const plat::Array& frames = *at(runs[1], "frames").asArray();
  for (const std::string label : {"sharpen-swipe", "sharpen-swipe2", "sharpen-swipe3"}) {
    const auto burstEnd = std::find_if(frames.begin(), frames.end(), [&](const plat::Value& row) {
      return *at(row, "kind").asString() == label;
    });
    ASSERT_NE(burstEnd, frames.end()) << label;
    const double swiped = psnrOfLast(frames, size_t(burstEnd - frames.begin()), "swipe-last");
    EXPECT_GT(at(*burstEnd, "psnrY").asNumber().value_or(0), swiped) << label;
  }

  std::set<std::string> expectedFiles = crops;
  expectedFiles.insert("sharpen-h264-12-limits-foo.json");
  EXPECT_EQ(filesIn(f.out), expectedFiles);
  const std::string png = readFile(f.out / *crops.begin());
  plat::media::ImageRef crop = plat::media::pngDecode(reinterpret_cast<const uint8_t*>(png.data()), png.size());
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->width(), 960u);
  EXPECT_EQ(crop->height(), 540u);
}

// With "split" only a burst moves the stripes' rates: the run without
// bursts prints no split line and keeps its rates; in the run with bursts
// each split line is one rate change, in the order of the bursts; each
// summary names the rates its report holds. The wallpapers are busy above
// and flat below, so the bursts cost the upper stripe far more than the
// lower one (some 2.7 times at the start) and the rates must lean to it.
TEST_F(SharpenSwitchTest, SplitMovesTheStripeRatesOnlyAfterABurst) {
  SharpenFixture busyTop = f;
  busyTop.wallpaperA = busyTop.wallpaperB = f.text.parent_path() / "busy-top.png";
  ASSERT_TRUE(writePng(busyTop.wallpaperA, 1920, 1080, [](size_t x, size_t y) {
    const bool on = ((x / 3) + (y / 3)) % 2 == 0;
    return y < 540 ? RGB{uint8_t(on ? 230 : 20), uint8_t(x * 255 / 1920), uint8_t(on ? 40 : 210)} : RGB{96, 96, 96};
  }));
  const SwitchRun run = runSharpen(busyTop, "h264", {"12.7", "off,p6x8", "split"});
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.err;
  const plat::Array runs = reportRuns(f.out / "sharpen-h264-12-split.json");
  ASSERT_EQ(runs.size(), 2u);

  const std::regex summary("h264 12\\.7 Mbit/s (off|p6x8) split \\[([0-9.]+), ([0-9.]+)\\]: start .*");
  const std::regex split(
      "  (sharpen-[a-z0-9]+): split \\[\"([0-9]\\.[0-9]{3})\", \"([0-9]\\.[0-9]{3})\"\\] after burst bytes "
      "\\[[0-9]+, [0-9]+\\]");
  const std::vector<std::string> bursts = {"sharpen-start", "sharpen-swipe", "sharpen-blink", "sharpen-swipe2",
                                           "sharpen-swipe3"};
  const std::vector<std::string> lines = splitLines(run.out);
  size_t next = 12;  // after the rendering line and the 11 probe lines
  double upperWithoutBursts = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    std::vector<std::string> labels;
    std::smatch m;
    for (; next < lines.size() && std::regex_match(lines[next], m, split); ++next) {
      labels.push_back(m[1]);
      EXPECT_NEAR(std::stod(m[2]) + std::stod(m[3]), 1.0, 0.0015) << lines[next];
    }
    ASSERT_LT(next, lines.size()) << "no summary of run " << r << ":\n" << run.out;
    ASSERT_TRUE(std::regex_match(lines[next], m, summary)) << lines[next];
    EXPECT_EQ(m[1], r == 0 ? "off" : "p6x8");
    const plat::Value& bitrate = at(runs[r], "bitrate");
    const plat::Array* stripeMbps = at(bitrate, "stripeMbps").asArray();
    ASSERT_TRUE(stripeMbps && stripeMbps->size() == 2) << r;
    EXPECT_DOUBLE_EQ(std::stod(m[2]), (*stripeMbps)[0].asNumber().value_or(-1)) << lines[next];
    EXPECT_DOUBLE_EQ(std::stod(m[3]), (*stripeMbps)[1].asNumber().value_or(-1)) << lines[next];
    EXPECT_EQ(at(bitrate, "changes").asInt(), std::optional<int64_t>(labels.size())) << r;
    if (r == 0) {
      EXPECT_EQ(labels, std::vector<std::string>{}) << "a run without bursts split its stripes";
      upperWithoutBursts = (*stripeMbps)[0].asNumber().value_or(-1);
    } else {
      EXPECT_FALSE(labels.empty()) << "no burst moved the rates:\n" << run.out;
      EXPECT_GT((*stripeMbps)[0].asNumber().value_or(-1), upperWithoutBursts) << "the busy stripe got no more";
    }
    auto from = bursts.begin();
    for (const std::string& label : labels) {
      from = std::find(from, bursts.end(), label);
      ASSERT_NE(from, bursts.end()) << label << " is no burst or out of order";
      ++from;
    }
    ++next;
  }
  EXPECT_EQ(next, lines.size()) << run.out;
}

TEST_F(SharpenSwitchTest, HevcRunsTheSessionToo) {
  const SwitchRun run = runSharpen(f, "hevc", {"20", "off"});
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.err;
  const plat::Array runs = reportRuns(f.out / "sharpen-hevc-20.json");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(kindsOf(runs[0]), scriptKinds(0));
  EXPECT_TRUE(everyPsnrIsANumber(runs[0]));
  const plat::Value& first = (*at(runs[0], "encoders").asArray())[0];
  EXPECT_EQ(at(first, "encoderID"), plat::Value("platform.x265"));
}

TEST_F(SharpenSwitchTest, EncodersThatCannotBeMadeEndTheTestWithoutAReport) {
  const SwitchRun run = runSharpen(f, "h264", {"20", "off"}, "media.enc.h264=unavailable");
  EXPECT_EQ(run.status, std::optional<int>(1));
  const std::vector<std::string> lines = splitLines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;  // no probe lines either
  EXPECT_TRUE(lines[0].starts_with("rendered both Spaces in "));
  EXPECT_EQ(lines[1], "encoder sessions failed");
  EXPECT_EQ(filesIn(f.out), std::set<std::string>{});
}

// The first stripe of the first picture is refused: no output time to
// measure, no bytes, no picture to compare.
TEST_F(SharpenSwitchTest, AStripeRefusedAtSubmissionHasNoEncodeTime) {
  const SwitchRun run = runSharpen(f, "h264", {"20", "off"}, "media.enc.submit@1=-12902");
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.err;
  const plat::Value start = firstRow(f, "sharpen-h264-20.json");
  ASSERT_TRUE(at(start, "stripes").asArray() && at(start, "stripes").asArray()->size() == 2) << run.out;
  const plat::Array& stripes = *at(start, "stripes").asArray();
  EXPECT_EQ(stripes[0], plat::Value(plat::Dict{{"bytes", 0}, {"status", -12902}}));
  EXPECT_TRUE(at(stripes[1], "psnrY").isNumber());
  EXPECT_EQ(at(start, "psnrY"), plat::Value());
  const std::vector<std::string> lines = splitLines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("h264 20.0 Mbit/s off: start <null> dB [-/- 0kB -ms, ")) << lines.back();
}

// The first decode fails: that stripe says so, the picture has no PSNR,
// the other stripe keeps its own, and the all-numbers check catches it.
TEST_F(SharpenSwitchTest, AStripeThatDoesNotDecodeFailsTheMeasurement) {
  const SwitchRun run = runSharpen(f, "h264", {"20", "off"}, "media.dec.decode@1=-12909");
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.err;
  const plat::Value start = firstRow(f, "sharpen-h264-20.json");
  ASSERT_TRUE(at(start, "stripes").asArray() && at(start, "stripes").asArray()->size() == 2) << run.out;
  const plat::Array& stripes = *at(start, "stripes").asArray();
  EXPECT_EQ(at(stripes[0], "decode"), plat::Value("failed"));
  EXPECT_EQ(at(stripes[0], "key"), plat::Value(true));
  EXPECT_GT(at(stripes[0], "bytes").asInt().value_or(0), 0);
  EXPECT_EQ(stripes[0].find("psnrY"), nullptr);
  EXPECT_TRUE(at(stripes[1], "psnrY").isNumber());
  EXPECT_EQ(at(start, "psnrY"), plat::Value());
  EXPECT_FALSE(everyPsnrIsANumber(reportRuns(f.out / "sharpen-h264-20.json").at(0)));
  const std::vector<std::string> lines = splitLines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("h264 20.0 Mbit/s off: start <null> dB [-/- ")) << lines.back();
}

}  // namespace
}  // namespace pelio::test
