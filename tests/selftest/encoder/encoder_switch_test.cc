// "--selftest-encoder" as the process entry runs it: the one JSON line and
// its keys, a stream file that decodes to as many pictures as came out, with
// the bar where picture i puts it; the defaults and the low-latency flag;
// the command lines it refuses with the usage line; and the faults of an
// encoder that cannot be made or drops every frame.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/value.h"
#include "platform/json/json_parser.h"
#include "platform/media/pixel_buffer.h"
#include "tests/diagnostics/support/diagnostic_e2e.h"
#include "tests/diagnostics/tools/annex_b_stream.h"
#include "tests/selftest/support/switch_support.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: pelio-capture --selftest-encoder CODEC FMT FRAMES OUTDIR [FPS [LOWLATENCY [WIDTH [HEIGHT]]]]";

const std::vector<std::string> kResultKeys = {"codec",  "encodeMs",  "fmt",     "fps",    "frames",
                                              "ll",     "meanBytes", "outputs", "report", "size"};
const std::vector<std::string> kPctKeys = {"max", "n", "p50", "p95", "p99"};

// The switch's single line of standard output as JSON; null when there is
// not exactly one line or it does not parse.
plat::Value jsonLine(const SwitchRun& run) {
  std::vector<std::string> lines = splitLines(run.out);
  if (lines.size() != 1) return {};
  auto parsed = plat::json::parse(lines[0]);
  return parsed ? *parsed.value : plat::Value();
}

SwitchRun runEncoder(std::vector<std::string> arguments, const std::string& knobs = "") {
  arguments.insert(arguments.begin(), "--selftest-encoder");
  SwitchRun run = runSwitch(arguments, 90, knobs);
  expectNoSanitizerReport("pelio-capture", run.err);
  return run;
}

// The stream file holds exactly `pictures` pictures and each decodes. The
// check of every successful run; the dropped-frames fault shows it failing.
testing::AssertionResult streamDecodesTo(const fs::path& file, bool hevc, size_t pictures) {
  const std::string bytes = readFile(file);
  DecodedStream decoded = decodeAnnexB(bytes, hevc);
  if (!decoded.error.empty()) return testing::AssertionFailure() << file << ": " << decoded.error;
  if (decoded.pictures != pictures || decoded.images.size() != pictures)
    return testing::AssertionFailure() << file << " holds " << decoded.pictures << " pictures, "
                                       << decoded.images.size() << " decoded, not " << pictures;
  return testing::AssertionSuccess();
}

// The first and last column of the middle row brighter than halfway
// between the grey field and the bar (both formats: field 126-128, bar
// 217-235); {-1, -1} when none is.
std::pair<int, int> brightColumns(const plat::media::PixelBuffer& image) {
  const uint8_t* row = image.baseAddressOfPlane(0) + image.bytesPerRowOfPlane(0) * (image.height() / 2);
  int first = -1, last = -1;
  for (size_t x = 0; x < image.width(); ++x) {
    if (row[x] <= 170) continue;
    if (first < 0) first = int(x);
    last = int(x);
  }
  return {first, last};
}

struct RunCase {
  const char* name;
  std::vector<std::string> arguments;  // after the output folder
  const char* codec;
  const char* fmt;
  int frames;
  bool hevc;
  const char* file;
  double fps;
  bool lowLatency;
  const char* size;
  // Bytes of a pixel and of a row of the first plane: the bar is 80 bytes
  // of every row, 16 bytes further right in each picture.
  size_t bytesPerPixel;
  size_t bytesPerRow;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class EncoderRunTest : public testing::TestWithParam<RunCase> {};

// Keys and values of the line, the file and its pictures, the bar.
TEST_P(EncoderRunTest, PrintsItsLineAndWritesAStreamOfEveryPicture) {
  const RunCase& c = GetParam();
  const fs::path out = makeTempDir("out");
  std::vector<std::string> arguments = {c.codec, c.fmt, std::to_string(c.frames), out.string()};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const SwitchRun run = runEncoder(arguments);
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.err;
  const plat::Value r = jsonLine(run);
  ASSERT_TRUE(r.isDict()) << run.out;
  EXPECT_EQ(keysOf(r), kResultKeys);
  EXPECT_EQ(at(r, "codec"), plat::Value(c.codec));
  EXPECT_EQ(at(r, "fmt"), plat::Value(c.fmt));
  EXPECT_EQ(at(r, "fps").asNumber(), std::optional<double>(c.fps));
  EXPECT_EQ(at(r, "ll"), plat::Value(c.lowLatency));
  EXPECT_EQ(at(r, "size"), plat::Value(c.size));
  EXPECT_EQ(at(r, "frames"), plat::Value(c.frames));
  EXPECT_EQ(at(r, "outputs"), plat::Value(c.frames));
  EXPECT_EQ(at(at(r, "report"), "encoderID"), plat::Value(c.hevc ? "platform.x265" : "platform.x264"));
  EXPECT_EQ(at(at(r, "report"), "lowLatencyRequested"), plat::Value(c.lowLatency));
  EXPECT_EQ(at(at(r, "report"), "failed"), plat::Value(0));
  EXPECT_TRUE(fs::exists(out / c.file));
  EXPECT_EQ(fs::exists(out / (c.hevc ? "selftest.h264" : "selftest.h265")), false);

  if (c.frames == 0) {
    EXPECT_EQ(at(r, "encodeMs"), plat::Value(plat::Dict{}));
    EXPECT_EQ(at(r, "meanBytes"), plat::Value(0));
    EXPECT_EQ(fs::file_size(out / c.file), 0u);
    return;
  }
  EXPECT_EQ(keysOf(at(r, "encodeMs")), kPctKeys);
  EXPECT_EQ(at(at(r, "encodeMs"), "n").asNumber(), std::optional<double>(c.frames));
  EXPECT_GT(at(r, "meanBytes").asInt().value_or(0), 0);

  const std::string bytes = readFile(out / c.file);
  ASSERT_TRUE(streamDecodesTo(out / c.file, c.hevc, size_t(c.frames)));
  DecodedStream decoded = decodeAnnexB(bytes, c.hevc);
  const size_t wrap = c.bytesPerRow - 80;
  for (size_t i = 0; i < decoded.images.size(); ++i) {
    plat::media::PixelBuffer& image = *decoded.images[i];
    ASSERT_EQ(image.lock(plat::media::kLockReadOnly), plat::kStatusOK);
    const int bar = int((16 * i) % wrap / c.bytesPerPixel);
    const int width = int(80 / c.bytesPerPixel);
    auto [first, last] = brightColumns(image);
    // The encoder may soften an edge by a pixel.
    EXPECT_NEAR(first, bar, 1) << "picture " << i;
    EXPECT_NEAR(last, bar + width - 1, 1) << "picture " << i;
    image.unlock(plat::media::kLockReadOnly);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, EncoderRunTest,
    testing::Values(
        // Four arguments: 120 fps, low latency, 3024 x 1890 (rows of 3072 bytes).
        RunCase{"Defaults", {}, "h264", "420v", 3, false, "selftest.h264", 120, true, "3024x1890", 1, 3072},
        RunCase{"Hevc", {"60", "1", "640", "360"}, "hevc", "420v", 4, true, "selftest.h265", 60, true, "640x360", 1, 640},
        // Only the exact text "hevc" selects HEVC.
        RunCase{"H265IsH264", {"60", "1", "640", "360"}, "h265", "420v", 4, false, "selftest.h264", 60, true,
                "640x360", 1, 640},
        // Only "1" turns low latency on.
        RunCase{"FlagZero", {"30.5", "0", "640", "360"}, "h264", "420v", 3, false, "selftest.h264", 30.5, false,
                "640x360", 1, 640},
        RunCase{"FlagTrue", {"60", "true", "640", "360"}, "h264", "420v", 3, false, "selftest.h264", 60, false,
                "640x360", 1, 640},
        // One plane of 4 bytes a pixel: the 80 bytes are 20 pixels.
        RunCase{"Bgra", {"60", "1", "640", "360"}, "h264", "BGRA", 4, false, "selftest.h264", 60, true, "640x360", 4,
                2560},
        RunCase{"NoFrames", {"60", "1", "640", "360"}, "hevc", "420v", 0, true, "selftest.h265", 60, true, "640x360",
                1, 640}),
    [](const auto& info) { return info.param.name; });

struct RefusalCase {
  const char* name;
  std::vector<std::string> arguments;  // "OUT" stands for the output folder
  const char* knobs = "";
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class EncoderRefusalTest : public testing::TestWithParam<RefusalCase> {};

// Usage line last on standard error, status 1, nothing on standard output.
TEST_P(EncoderRefusalTest, RefusesWithTheUsageLine) {
  const RefusalCase& c = GetParam();
  const fs::path out = makeTempDir("out");
  std::vector<std::string> arguments = c.arguments;
  for (std::string& a : arguments)
    if (a == "OUT") a = out.string();
  const SwitchRun run = runEncoder(arguments, c.knobs);
  EXPECT_EQ(run.status, std::optional<int>(1));
  std::vector<std::string> errors = splitLines(run.err);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), kUsage);
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, EncoderRefusalTest,
    testing::Values(RefusalCase{"NoArguments", {}}, RefusalCase{"ThreeArguments", {"h264", "420v", "3"}},
                    RefusalCase{"FractionalFrames", {"h264", "420v", "2.5", "OUT"}},
                    RefusalCase{"NegativeFrames", {"h264", "420v", "-1", "OUT"}},
                    RefusalCase{"WordFrames", {"h264", "420v", "three", "OUT"}},
                    RefusalCase{"FpsNan", {"h264", "420v", "3", "OUT", "nan"}},
                    RefusalCase{"FpsInf", {"h264", "420v", "3", "OUT", "inf"}},
                    RefusalCase{"FpsWord", {"h264", "420v", "3", "OUT", "fast"}},
                    RefusalCase{"FpsHalf", {"h264", "420v", "3", "OUT", "0.5"}},
                    RefusalCase{"FpsZero", {"h264", "420v", "3", "OUT", "0"}},
                    RefusalCase{"FpsNegative", {"h264", "420v", "3", "OUT", "-60"}},
                    RefusalCase{"FpsBeyondTimeScale", {"h264", "420v", "3", "OUT", "2147483648"}},
                    RefusalCase{"FractionalWidth", {"h264", "420v", "3", "OUT", "60", "1", "640.5", "360"}},
                    RefusalCase{"NegativeHeight", {"h264", "420v", "3", "OUT", "60", "1", "640", "-360"}},
                    RefusalCase{"ZeroWidth", {"h264", "420v", "3", "OUT", "60", "1", "0", "360"}},
                    RefusalCase{"UnknownFormat", {"h264", "XXXX", "3", "OUT", "60", "1", "640", "360"}},
                    // Rows of 64 bytes, then exactly 80 (the bar's width): no room to move.
                    RefusalCase{"RowsShorterThanTheBar", {"h264", "420v", "3", "OUT", "60", "1", "64", "64"}},
                    RefusalCase{"RowsAsLongAsTheBar",
                                {"h264", "420v", "3", "OUT", "60", "1", "64", "64"},
                                "media.pb.extraRowPad=16"}),
    [](const auto& info) { return info.param.name; });

// One byte more than the bar and the run goes through, the bar standing still.
TEST(EncoderRowsTest, RowsOneByteLongerThanTheBarRun) {
  const SwitchRun run =
      runEncoder({"h264", "420v", "3", makeTempDir("out").string(), "60", "1", "64", "64"}, "media.pb.extraRowPad=17");
  EXPECT_EQ(run.status, std::optional<int>(0)) << run.err;
  EXPECT_EQ(at(jsonLine(run), "outputs"), plat::Value(3));
}

TEST(EncoderFaultTest, AnEncoderThatCannotBeMadeEndsWithItsLine) {
  const SwitchRun run = runEncoder({"h264", "420v", "3", makeTempDir("out").string(), "60", "1", "640", "360"},
                                   "media.enc.h264=unavailable");
  EXPECT_EQ(run.status, std::optional<int>(1));
  EXPECT_EQ(run.out, "encoder create failed\n");
}

// Every output arrives flagged as dropped, without a sample: the line
// still counts them (status 0, as the test has no verdict of its own), but
// the stream holds no picture, which the decode check catches.
TEST(EncoderFaultTest, DroppedFramesFailTheDecodeCheck) {
  const fs::path out = makeTempDir("out");
  const SwitchRun run = runEncoder({"h264", "420v", "3", out.string(), "60", "1", "640", "360"}, "media.enc.dropped=1");
  EXPECT_EQ(run.status, std::optional<int>(0)) << run.err;
  const plat::Value r = jsonLine(run);
  EXPECT_EQ(at(r, "outputs"), plat::Value(3));
  EXPECT_EQ(at(r, "meanBytes"), plat::Value(0));
  EXPECT_FALSE(streamDecodesTo(out / "selftest.h264", false, 3));
}

struct PictureFaultCase {
  const char* name;
  const char* knobs;
  const char* line;
};

void PrintTo(const PictureFaultCase& c, std::ostream* os) { *os << c.name; }

class EncoderPictureFaultTest : public testing::TestWithParam<PictureFaultCase> {};

// A picture that cannot be locked or has no memory ends the test at once.
TEST_P(EncoderPictureFaultTest, EndsWithItsLine) {
  const SwitchRun run = runEncoder({"h264", "420v", "3", makeTempDir("out").string(), "60", "1", "640", "360"},
                                   GetParam().knobs);
  EXPECT_EQ(run.status, std::optional<int>(1));
  EXPECT_EQ(run.out, "");
  const std::vector<std::string> errors = splitLines(run.err);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Faults, EncoderPictureFaultTest,
                         testing::Values(PictureFaultCase{"Lock", "media.pb.lock=fail", "encoder selftest: picture lock failed"},
                                         PictureFaultCase{"NoMemory", "media.pb.nullBase=1",
                                                          "encoder selftest: picture has no memory"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pelio::test
