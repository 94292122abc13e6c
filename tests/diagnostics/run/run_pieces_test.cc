// The pieces of the run command that need no display: the percentile
// summary, the small frame code read at scales 1 and 2 from luma and from
// 32-bit pictures, the PGM dump, the arguments and their refusals, and the
// encoder output hook.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "diagnostics/capturer.h"
#include "diagnostics/pct.h"
#include "diagnostics/run_args.h"
#include "diagnostics/run_command.h"
#include "platform/core/knob.h"
#include "platform/media/pixel_buffer.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
namespace media = plat::media;

// ---- pct ----

TEST(PctTest, PicksOneOfTheSortedValuesWithoutInterpolating) {
  // The expected figures fit index round(p * (n - 1)) in the sorted list. For 1 to 100, p50 gives
  // 49.5, which rounds to index 50 and so the value 51, while p95 gives 94.05 and the value 95.
  // For four values p50 gives 1.5, index 2, value 3. An average of neighbours would give 50.5 and
  // 2.5 instead.
  std::vector<double> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1.0);
  std::vector<double> shuffled = {4, 1, 3, 2};
  struct Case {
    const char* name;
    std::vector<double> values;
    plat::Dict expected;
  };
  const Case cases[] = {
      {"four", shuffled, {{"n", 4.0}, {"p50", 3.0}, {"p95", 4.0}, {"p99", 4.0}, {"max", 4.0}}},
      {"1 to 100", hundred, {{"n", 100.0}, {"p50", 51.0}, {"p95", 95.0}, {"p99", 99.0}, {"max", 100.0}}},
      {"one value", {7.5}, {{"n", 1.0}, {"p50", 7.5}, {"p95", 7.5}, {"p99", 7.5}, {"max", 7.5}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> before = c.values;
    EXPECT_EQ(pct(c.values), c.expected);
    EXPECT_EQ(c.values, before) << "the input keeps its order";
  }
  // NaN cannot break the sort: it goes last.
  plat::Dict withNaN = pct({std::nan(""), 2, 1});
  // Sorted as 1, 2, NaN, the middle entry is 2; with the NaN in front it would be 1.
  EXPECT_EQ(withNaN["p50"], plat::Value(2.0));
}

// ---- the small frame code ----

// A new picture whose brightness is written pixel by pixel: the luma of
// 420v, or the green byte of BGRA with blue and red set to `other`, so a
// reader of any other byte gets it wrong.
struct Brightness {
  Brightness(media::FourCC format, size_t w, size_t h) {
    media::PixelBufferResult made = media::PixelBuffer::create(format, w, h);
    EXPECT_TRUE(made);
    picture = made.buffer;
    planar = picture->isPlanar();
    // base points into the memory of the picture, so it may be used only while the picture is
    // held.
    base = planar ? picture->baseAddressOfPlane(0) : picture->baseAddress();
    // The stride comes from the buffer and not from the width, because the extraRowPad knob can
    // make rows longer than their pixels.
    bytesPerRow = planar ? picture->bytesPerRowOfPlane(0) : picture->bytesPerRow();
  }
  // There is no bounds check: the caller keeps x and y inside the picture. For a planar picture
  // `other` is ignored, as the luma plane has one byte per pixel.
  void set(size_t x, size_t y, uint8_t value, uint8_t other) {
    if (planar) {
      base[y * bytesPerRow + x] = value;
      return;
    }
    // A BGRA pixel takes four bytes, so the pixel at x = 3 in the first row starts at byte 12 and
    // its green is byte 13.
    uint8_t* px = base + y * bytesPerRow + 4 * x;
    px[0] = other;  // blue
    px[1] = value;  // green
    px[2] = other;  // red
    px[3] = 255;
  }

  media::PixelBufferRef picture;
  bool planar = false;
  uint8_t* base = nullptr;
  size_t bytesPerRow = 0;
};

// Cells of the code for `counter` with its check byte: bright (200) for a
// 1, dark (30) for a 0, at the points the motion helper draws them.
uint32_t codeWord(uint32_t counter) {
  // The low 24 bits carry the counter and the top byte is 0xA5 XORed with the three counter bytes.
  // Counter 77 (0x4D) gives the check byte 0xE8 and the word 0xE800004D. Counter 0 gives
  // 0xA5000000, so an all-dark picture is not a valid zero. Counter bits above 24 are dropped.
  const uint32_t b0 = counter & 0xFF, b1 = (counter >> 8) & 0xFF, b2 = (counter >> 16) & 0xFF;
  return (counter & 0xFFFFFF) | ((0xA5 ^ b0 ^ b1 ^ b2) << 24);
}

// A picture just big enough for the code at `scale` (plus `extra` pixels
// each way), mid-grey, with the word drawn: into the luma plane of 420v, or
// the green byte of BGRA (blue and red the opposite, so only green can give
// the right answer).
media::PixelBufferRef codePicture(media::FourCC format, double scale, uint32_t word, size_t extraW = 1,
                                  size_t extraH = 1) {
  // The last cell, bit 31, sits at 24 + 16 * 31 = 520 and the row at 24, both times the scale.
  // With one extra pixel each way these are the last column and the last row: at scale 1 the
  // picture is 521 by 25.
  const size_t w = size_t(std::trunc(scale * 520)) + extraW;
  const size_t h = size_t(std::trunc(scale * 24)) + extraH;
  Brightness pixels(format, w, h);
  // Each cell is a single pixel in a grey field, so a reader that lands one pixel off gets 128
  // instead of 30 or 200.
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) pixels.set(x, y, 128, 128);
  const size_t y = size_t(std::trunc(24 * scale));
  for (int i = 0; i < 32; ++i) {
    // Bit 0 is the leftmost cell. At scale 1.5, bit 1 lies at 1.5 * 40 = 60.
    const size_t x = size_t(std::trunc(scale * (24 + 16 * i)));
    if (y >= h || x >= w) continue;  // a picture made too small on purpose
    const bool one = (word >> i) & 1;
    pixels.set(x, y, one ? 200 : 30, one ? 30 : 200);
  }
  return pixels.picture;
}

class FrameCodeTest : public testing::Test {
 protected:
  // Knobs outlive the test that sets them, so they are cleared here, which also runs after a
  // failed assertion. Otherwise the padding or a forced failure would reach the next test.
  void TearDown() override { plat::knob::clearAll(); }
};

TEST_F(FrameCodeTest, ReadsTheCounterAtScalesOneAndTwoFromLumaAndGreen) {
  // Padded rows catch a reader that assumes bytes per row = width.
  plat::knob::set("media.pb.extraRowPad", "24");
  for (media::FourCC format : {media::kPixelFormat420v, media::kPixelFormatBGRA}) {
    for (double scale : {1.0, 2.0, 1.5}) {
      // The values cover both ends of the 24-bit range: 0xFFFFFF has the check byte 0x5A, and
      // 123456 (0x01E240) uses all three counter bytes and has the check byte 0x06.
      for (uint32_t counter : {0u, 1u, 123456u, 0xFFFFFFu}) {
        SCOPED_TRACE(media::fourCharText(format) + " scale " + std::to_string(scale) + " counter " +
                     std::to_string(counter));
        media::PixelBufferRef pb = codePicture(format, scale, codeWord(counter));
        // The comparison is made in int64_t because the reader reports failure as -1, which must
        // stay distinct from every counter.
        EXPECT_EQ(Capturer::readCounter(*pb, scale), int64_t(counter));
        EXPECT_EQ(pb->lockCount(), 0) << "unlocked again";
      }
    }
  }
}

// Each case spoils one thing about a code that would otherwise be read, and the answer must be -1
// rather than a wrong counter.
TEST_F(FrameCodeTest, AFailedCheckAWrongScaleOrAPointOutsideReadsMinusOne) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double drawnAt;
    double readAt;
    uint32_t word;
    // The defaults leave room for the last cell; 0 cuts off exactly the column or the row that the
    // reader needs.
    size_t extraW = 1, extraH = 1;
  };
  // Flipping bit 0 of 77 makes the counter 76, whose check byte would be 0xE9 while the word still
  // says 0xE8. NaN, infinity and 1e300 give no usable coordinate, and C++ leaves converting such a
  // value to an integer undefined, so they have to be refused before the cast. In the last two
  // cases the picture is 520 wide with bit 31 at x = 520, or 48 high with the row at y = 48, each
  // one past the end.
  const Case cases[] = {
      {"check byte off by one bit", 2, 2, codeWord(77) ^ (1u << 24)},
      {"a counter bit flipped", 1, 1, codeWord(77) ^ 1u},
      {"uniform dark", 2, 2, 0},
      {"scale 0", 1, 0, codeWord(5)},
      {"negative scale", 1, -1, codeWord(5)},
      {"NaN scale", 1, std::nan(""), codeWord(5)},
      {"infinite scale", 1, inf, codeWord(5)},
      {"huge scale", 1, 1e300, codeWord(5)},
      {"last column just outside", 1, 1, codeWord(5), 0, 1},
      {"row just outside", 2, 2, codeWord(5), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (media::FourCC format : {media::kPixelFormat420v, media::kPixelFormatBGRA}) {
      media::PixelBufferRef pb = codePicture(format, c.drawnAt, c.word, c.extraW, c.extraH);
      EXPECT_EQ(Capturer::readCounter(*pb, c.readAt), -1) << media::fourCharText(format);
    }
  }
}

TEST_F(FrameCodeTest, APictureWithoutMemoryReadsMinusOne) {
  for (const char* knob : {"media.pb.nullBase", "media.pb.lock"}) {
    SCOPED_TRACE(knob);
    // The picture is drawn before the knob is set, since drawing needs a real base address.
    media::PixelBufferRef pb = codePicture(media::kPixelFormat420v, 2, codeWord(9));
    plat::knob::set(knob, std::string(knob) == "media.pb.lock" ? "fail" : "1");
    EXPECT_EQ(Capturer::readCounter(*pb, 2), -1);
    plat::knob::clear(knob);
    // The count must balance on both paths: a lock that succeeded but gave no memory is undone,
    // and a lock that failed is not unlocked.
    EXPECT_EQ(pb->lockCount(), 0);
    // Reading the same picture again with the knob cleared shows that the -1 came from the knob
    // and not from a bad drawing.
    EXPECT_EQ(Capturer::readCounter(*pb, 2), 9);
  }
}

// ---- the PGM dump ----

class DumpTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = test::makeTempDir("dump"); }
  void TearDown() override { plat::knob::clearAll(); }
  fs::path dir_;
};

// A w × h picture whose brightness byte at (x, y) is 10 y + x.
media::PixelBufferRef numbered(media::FourCC format, size_t w, size_t h) {
  // Blue and red are 255, a value the small pictures here never use for brightness, so a dump of
  // the wrong byte shows up. Values stay distinct up to a width of 10 and would wrap above 255;
  // the largest one used is 24, at (4, 2) of a 5 by 3 picture.
  Brightness pixels(format, w, h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) pixels.set(x, y, uint8_t(10 * y + x), 255);
  return pixels.picture;
}

// Builds the exact bytes expected: for 5 by 3, an 11-byte header and 15 pixels. The pixel at (0,
// 0) is a zero byte and the one at (0, 1) is 10, a newline, so the comparison must be by length
// and binary.
std::string numberedPGM(size_t w, size_t h) {
  std::string text = "P5 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) text += char(uint8_t(10 * y + x));
  return text;
}

TEST_F(DumpTest, TheBrightnessRowsWithoutPaddingAfterTheHeader) {
  // With 40 extra bytes per row, a dump that wrote whole strides would be longer than width times
  // height.
  plat::knob::set("media.pb.extraRowPad", "40");
  for (media::FourCC format : {media::kPixelFormat420v, media::kPixelFormatBGRA}) {
    SCOPED_TRACE(media::fourCharText(format));
    const fs::path file = dir_ / ("frame-" + media::fourCharText(format) + ".pgm");
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the dump. It is far longer than the 26 bytes of the new one, and a leftover tail
    // would fail the comparison.
    std::ofstream(file) << std::string(100000, 'x');  // an older dump is replaced whole
    media::PixelBufferRef pb = numbered(format, 5, 3);
    Capturer::dumpPGM(*pb, file);
    EXPECT_EQ(test::readFile(file), numberedPGM(5, 3));
    EXPECT_EQ(pb->lockCount(), 0);
  }
}

TEST_F(DumpTest, NeverThroughASymlinkAndNothingWithoutMemory) {
  const fs::path target = dir_ / "elsewhere.txt";
  std::ofstream(target) << "keep me";
  const fs::path link = dir_ / "frame-420v.pgm";
  fs::create_symlink(target, link);
  // Opening the path for writing would follow the link and overwrite the target. The link's name
  // must end up as a regular file while the target keeps its text.
  Capturer::dumpPGM(*numbered(media::kPixelFormat420v, 4, 2), link);
  EXPECT_EQ(test::readFile(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(link)) << "the link itself was replaced";
  EXPECT_EQ(test::readFile(link), numberedPGM(4, 2));

  // A symlink planted at the temporary name is not written through either.
  const fs::path other = dir_ / "frame-BGRA.pgm";
  // The dump goes through a temporary file named after the target with ".tmp" added. With that
  // name taken by a link, the dump is given up and no file appears under the final name.
  fs::create_symlink(target, fs::path(other.string() + ".tmp"));
  Capturer::dumpPGM(*numbered(media::kPixelFormatBGRA, 4, 2), other);
  EXPECT_EQ(test::readFile(target), "keep me");
  EXPECT_FALSE(fs::exists(other));

  // Made before the knob is set, because filling the picture needs its memory.
  media::PixelBufferRef pb = numbered(media::kPixelFormat420v, 4, 2);
  plat::knob::set("media.pb.nullBase", "1");
  const fs::path none = dir_ / "none.pgm";
  Capturer::dumpPGM(*pb, none);
  EXPECT_FALSE(fs::exists(none));
}

// ---- arguments ----

TEST(RunArgsTest, EmptyArgumentsTakeEveryDefault) {
  auto parsed = parseRunArgs({});
  // Stops the test here on a refusal, since std::get would throw on the other alternative.
  ASSERT_TRUE(std::holds_alternative<RunArgs>(parsed));
  const RunArgs& a = std::get<RunArgs>(parsed);
  EXPECT_EQ(a.pixelFormat, "420v");
  EXPECT_EQ(a.queueDepth, 3);
  EXPECT_FALSE(a.showsCursor);
  EXPECT_EQ(a.fps, 120);
  EXPECT_DOUBLE_EQ(a.minFrameInterval, 1.0 / 120);
  EXPECT_EQ(a.codec, "h264");
  EXPECT_EQ(a.fileExtension(), "h264");
  EXPECT_TRUE(a.encoded());
  EXPECT_EQ(a.totalSeconds(), 125);
  // The capacity is 130 rows for each second plus 2000: 125 * 130 + 2000 = 18250.
  EXPECT_EQ(a.frameLogCapacity(), 18250);
  EXPECT_EQ(a.bitrateMbps, 40);
  EXPECT_EQ(a.expectedFps, 120);
  EXPECT_TRUE(a.lowLatency);
  EXPECT_TRUE(a.saveStream);
  EXPECT_EQ(a.clipFrames, 120);
  EXPECT_FALSE(a.oneInFlight);
  EXPECT_TRUE(a.vd.empty());
}

TEST(RunArgsTest, KindsDerivedDefaultsAndTheCodecsFiles) {
  struct Case {
    const char* name;
    plat::Dict args;
    std::function<void(const RunArgs&)> check;
  };
  // An interval of 0 counts as given, so it is not replaced by 1 / fps. A value of the wrong kind
  // is not converted: the text "4" does not become 4, and 2.5 is not rounded to a frame count. A
  // total of 7200 seconds is still accepted and gives 938000 log rows.
  const Case cases[] = {
      {"fps 60 without an interval: interval and encoder rate follow",
       {{"fps", 60}},
       [](const RunArgs& a) {
         EXPECT_DOUBLE_EQ(a.minFrameInterval, 1.0 / 60);
         EXPECT_EQ(a.expectedFps, 60);
       }},
      {"flags as booleans", {{"showsCursor", true}, {"lowLatency", false}, {"saveStream", false}, {"oneInFlight", true}},
       [](const RunArgs& a) {
         EXPECT_TRUE(a.showsCursor);
         EXPECT_FALSE(a.lowLatency);
         EXPECT_FALSE(a.saveStream);
         EXPECT_TRUE(a.oneInFlight);
       }},
      {"an interval of its own wins", {{"fps", 60}, {"minFrameInterval", 0}},
       [](const RunArgs& a) { EXPECT_EQ(a.minFrameInterval, 0); }},
      {"wrong kinds take their defaults",
       {{"queueDepth", "4"}, {"codec", 5}, {"showsCursor", "yes"}, {"vd", plat::Array{}}, {"clipFrames", 2.5},
        {"pixelFormat", plat::Value()}, {"lowLatency", 0}, {"saveStream", 0}, {"oneInFlight", 1}},
       [](const RunArgs& a) {
         EXPECT_EQ(a.queueDepth, 3);
         EXPECT_EQ(a.codec, "h264");
         EXPECT_FALSE(a.showsCursor);
         EXPECT_TRUE(a.lowLatency) << "a number is no flag";
         EXPECT_TRUE(a.saveStream);
         EXPECT_FALSE(a.oneInFlight);
         EXPECT_TRUE(a.vd.empty());
         EXPECT_EQ(a.clipFrames, 120);
         EXPECT_EQ(a.pixelFormat, "420v");
       }},
      {"hevc files end in h265; other codec texts in h264", {{"codec", "hevc"}},
       [](const RunArgs& a) { EXPECT_EQ(a.fileExtension(), "h265"); }},
      {"HEVC is not hevc", {{"codec", "HEVC"}}, [](const RunArgs& a) { EXPECT_EQ(a.fileExtension(), "h264"); }},
      {"none runs without an encoder", {{"codec", "none"}}, [](const RunArgs& a) { EXPECT_FALSE(a.encoded()); }},
      {"all four phases 0: the smallest log", {{"warmupSeconds", 0}, {"motionSeconds", 0}, {"settleSeconds", 0},
                                               {"idleSeconds", 0}},
       [](const RunArgs& a) { EXPECT_EQ(a.frameLogCapacity(), 2000); }},
      {"two hours exactly", {{"warmupSeconds", 7200}, {"motionSeconds", 0}, {"settleSeconds", 0}, {"idleSeconds", 0}},
       [](const RunArgs& a) { EXPECT_EQ(a.frameLogCapacity(), 7200 * 130 + 2000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseRunArgs(c.args);
    ASSERT_TRUE(std::holds_alternative<RunArgs>(parsed));
    // raw keeps the arguments as they came, including those whose kind was wrong and whose default
    // was taken.
    EXPECT_EQ(std::get<RunArgs>(parsed).raw, c.args);
    c.check(std::get<RunArgs>(parsed));
  }
}

TEST(RunArgsTest, PhasesAndFpsOutOfRangeRefuseTheCommandByName) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    plat::Dict args;
    const char* key;
  };
  // The phases add up in order: 7000 seconds after the first three, then 7201 with the idle phase,
  // one more than the 7200 allowed, so the refusal names idleSeconds. NaN needs its own care
  // because it compares false with every limit.
  const Case cases[] = {
      {{{"warmupSeconds", -1}}, "warmupSeconds"},
      {{{"motionSeconds", inf}}, "motionSeconds"},
      {{{"settleSeconds", std::nan("")}}, "settleSeconds"},
      {{{"idleSeconds", -0.001}}, "idleSeconds"},
      {{{"motionSeconds", 1e300}}, "motionSeconds"},
      // The total passes two hours at the idle phase.
      {{{"warmupSeconds", 3000}, {"motionSeconds", 3000}, {"settleSeconds", 1000}, {"idleSeconds", 201}},
       "idleSeconds"},
      {{{"fps", 0}}, "fps"},
      {{{"fps", -60}}, "fps"},
      {{{"fps", inf}}, "fps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto parsed = parseRunArgs(c.args);
    ASSERT_TRUE(std::holds_alternative<InvalidArgument>(parsed));
    // The outer parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ(std::get<InvalidArgument>(parsed).result(),
              (plat::Dict{{"error", std::string("invalid argument ") + c.key}}));
  }
}

// ---- the output hook ----

TEST(RunOutputHookTest, FillsTheRowsEncoderColumnsOnlyThroughALiveCapture) {
  CaptureOptions opts;
  // A log of capacity 4 has rows 0 to 3, so rows 4 and -1 below are the nearest ones outside it.
  std::shared_ptr<Capturer> capture = Capturer::create(opts, 4);
  Encoder::OutputHook hook = runOutputHook(capture);
  // The arguments are the row, the output time, the status, the byte count and the key frame flag.
  hook(1, 555, 0, 1234, true);
  hook(2, 666, -12911, 0, false);
  hook(4, 777, 0, 9, false);   // outside the log: left alone
  hook(-1, 777, 0, 9, false);
  // 2 to the power 40 does not fit the 32-bit column. It is held at INT32_MAX, where plain
  // truncation would leave 0.
  hook(3, 888, 0, int64_t{1} << 40, false);  // held inside the column
  // This reference points into the capture, so everything is read from it before the reset below.
  const FrameLog& log = capture->log();
  EXPECT_EQ(log.encOut[1], 555u);
  EXPECT_EQ(log.encBytes[1], 1234);
  EXPECT_TRUE(log.key[1]);
  EXPECT_EQ(log.encStatus[1], 0);
  EXPECT_EQ(log.encOut[2], 666u);
  EXPECT_EQ(log.encStatus[2], -12911);
  EXPECT_EQ(log.encBytes[3], INT32_MAX);
  EXPECT_EQ(log.encOut[0], 0u);

  // Once the capture is gone the hook writes nothing (nor crashes).
  std::weak_ptr<Capturer> weak = capture;
  capture.reset();
  // The hook is still alive here, so an expired pointer proves that it does not own the capture.
  EXPECT_TRUE(weak.expired());
  hook(1, 999, 0, 1, true);
}

}  // namespace
}  // namespace pelio
