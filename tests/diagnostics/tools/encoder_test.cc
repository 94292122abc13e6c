// The diagnostic encoder: real x264 and x265 streams written as Annex B
// files that decode again (the clip a prefix of the stream), the report of
// its creation and configuration, what each output tells the hook and the
// counters, the files it writes or refuses, and its key-frame test.

#include "diagnostics/encoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/time_base.h"
#include "platform/core/knob.h"
#include "platform/media/block_buffer.h"
#include "platform/media/codec_status.h"
#include "platform/media/compression_session.h"
#include "tests/diagnostics/tools/annex_b_stream.h"
#include "tests/support/agent_log.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
namespace media = plat::media;

// Both sides are even because 4:2:0 halves the chroma plane in each direction; an odd width such
// as 321 is refused further down. picture() and settings() share these values, so the pictures
// submitted match the size the session was made for.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// A smooth gradient with a bright square that moves a few pixels a frame:
// cheap to encode, different in every frame.
media::PixelBufferRef picture(int frame) {
  // The result is checked with EXPECT because ASSERT returns void and cannot be used in a function
  // that returns a picture.
  media::PixelBufferResult made = media::PixelBuffer::create(media::kPixelFormat420v, kWidth, kHeight);
  EXPECT_TRUE(made);
  media::PixelBuffer& pb = *made.buffer;
  // Rows are addressed through bytesPerRowOfPlane, since a row in memory may be longer than the
  // visible width.
  for (size_t y = 0; y < pb.heightOfPlane(0); ++y) {
    uint8_t* row = pb.baseAddressOfPlane(0) + y * pb.bytesPerRowOfPlane(0);
    for (size_t x = 0; x < pb.widthOfPlane(0); ++x) {
      // The square is 40 by 40 and moves 6 pixels a frame: x 20 to 59 in frame 0, 74 to 113 in
      // frame 9. The gradient peaks at 40 + (319 + 478) / 8 = 139, so it never wraps a byte and
      // stays well below the square's 220.
      const bool square = x >= size_t(20 + 6 * frame) && x < size_t(60 + 6 * frame) && y >= 80 && y < 120;
      row[x] = square ? 220 : uint8_t(40 + (x + 2 * y) / 8);
    }
  }
  for (size_t y = 0; y < pb.heightOfPlane(1); ++y) {
    uint8_t* row = pb.baseAddressOfPlane(1) + y * pb.bytesPerRowOfPlane(1);
    // Plane 1 interleaves the two chroma values, so a row holds twice its width in bytes. 128 is
    // neutral chroma and keeps the picture grey, which is why comparing luma alone is enough.
    for (size_t x = 0; x < 2 * pb.widthOfPlane(1); ++x) row[x] = 128;
  }
  return made.buffer;
}

// Mean absolute luma difference of two pictures of the same size.
double lumaDifference(const media::PixelBuffer& a, const media::PixelBuffer& b) {
  double sum = 0;
  for (size_t y = 0; y < a.height(); ++y) {
    const uint8_t* ra = a.baseAddressOfPlane(0) + y * a.bytesPerRowOfPlane(0);
    const uint8_t* rb = b.baseAddressOfPlane(0) + y * b.bytesPerRowOfPlane(0);
    for (size_t x = 0; x < a.width(); ++x) sum += std::abs(int(ra[x]) - int(rb[x]));
  }
  return sum / double(a.width() * a.height());
}

// One call of the output hook, with its arguments in the same order, so that a test can compare
// them after the run.
struct Output {
  int64_t index;
  uint64_t ticks;
  int32_t status;
  int64_t bytes;
  bool key;
};

// What the hook saw, from the encoder's output thread.
class Outputs {
 public:
  // The returned hook holds a bare pointer to this object, so the object must outlive the last
  // output. The tests see to that by calling finish() before the Outputs leaves its scope.
  Encoder::OutputHook hook() {
    return [this](int64_t index, uint64_t ticks, int32_t status, int64_t bytes, bool key) {
      std::lock_guard g(lock_);
      list_.push_back({index, ticks, status, bytes, key});
    };
  }
  // Returns a copy taken under the lock, so a test can poll it while the output thread is still
  // appending.
  std::vector<Output> list() const {
    std::lock_guard g(lock_);
    return list_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Output> list_;
};

// Frame times in sixtieths of a second, matching the 60 fps of settings(): frame 30 is at half a
// second.
plat::clock::TimeValue ptsOf(int frame) { return plat::clock::TimeValue::make(frame, 60); }

// A null pointer or a value that is not a dictionary gives an empty set, so a wrong report entry
// shows up as a failed comparison and not as a crash.
std::set<std::string> keysOf(const plat::Value* dict) {
  std::set<std::string> keys;
  if (dict && dict->asDict())
    for (const auto& [k, v] : *dict->asDict()) keys.insert(k);
  return keys;
}

class EncoderTest : public testing::Test {
 protected:
  void SetUp() override {
    test::useOwnAgentDirectories("encoder_tests");
    dir_ = test::makeTempDir("encoder");
  }
  // Knobs are global to the process; one left set, or a one-use knob that was not used up, would
  // otherwise change the next test.
  void TearDown() override { plat::knob::clearAll(); }

  // Low latency is on by default, which makes a refused creation lead to a second try. No paths
  // are set, so an encoder made from this writes no files.
  Encoder::Settings settings(std::string codec = "h264") const {
    return {.codec = std::move(codec), .width = kWidth, .height = kHeight, .fps = 60, .bitrate = 2e6,
            .lowLatency = true};
  }
  // The same, writing the stream and a clip of clipFrames into the test's directory.
  Encoder::Settings withFiles(std::string codec, int64_t clipFrames) const {
    Encoder::Settings s = settings(std::move(codec));
    s.streamPath = dir_ / "stream.bin";
    s.clipPath = dir_ / "clip.bin";
    s.clipFrames = clipFrames;
    return s;
  }

  fs::path dir_;
};

// codec goes into the settings, hevc tells the decoding helper how to read the unit types,
// encoderID is what the report must name, and name becomes the suffix of the test.
struct CodecCase {
  const char* name;
  const char* codec;
  bool hevc;
  const char* encoderID;
};

// googletest finds this by argument type and prints the name; without it a failure would show the
// raw bytes of the struct, pointers included.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class EncoderStreamTest : public EncoderTest, public testing::WithParamInterface<CodecCase> {};

// The fake encoder's knob stays unset here, so the bytes come from a real codec and can be decoded
// and compared with the pictures that went in.
TEST_P(EncoderStreamTest, WritesADecodableStreamAndAClipOfItsFirstFrames) {
  const CodecCase& c = GetParam();
  const Encoder::Settings s = withFiles(c.codec, 3);
  std::shared_ptr<Encoder> enc = Encoder::create(s);
  ASSERT_NE(enc, nullptr);
  Outputs outputs;
  enc->setOnOutput(outputs.hook());

  // More than the 3 frames of the clip, so the clip must come out strictly shorter than the
  // stream.
  constexpr int kFrames = 10;
  std::vector<media::PixelBufferRef> pictures;
  std::vector<uint64_t> submitted;
  for (int f = 0; f < kFrames; ++f) {
    pictures.push_back(picture(f));
    // Taken before encode(), as the output may arrive on its own thread before encode() returns; a
    // later reading could exceed the output's ticks.
    submitted.push_back(now());
    // Indices start at 100 so they cannot be mistaken for a frame count kept by the encoder: frame
    // 3 goes in as 103 and must come back as 103.
    ASSERT_EQ(enc->encode(pictures.back(), ptsOf(f), 100 + f), 0);
  }
  // finish() completes the frames still inside the session, so both the hook's list and the files
  // are read only after it.
  enc->finish();
  EXPECT_EQ(enc->encode(pictures[0], ptsOf(kFrames), 999), -1) << "no session after finish";

  // One output per frame, in submission order, timed after its submission.
  std::vector<Output> seen = outputs.list();
  ASSERT_EQ(seen.size(), size_t(kFrames));
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    EXPECT_EQ(seen[f].index, 100 + f);
    EXPECT_EQ(seen[f].status, 0);
    EXPECT_GT(seen[f].bytes, 0);
    EXPECT_GE(seen[f].ticks, submitted[f]);
    EXPECT_EQ(seen[f].key, f == 0) << "key frames only where the session must place one";
  }

  const std::string stream = test::readFile(*s.streamPath);
  const std::string clip = test::readFile(*s.clipPath);
  ASSERT_FALSE(clip.empty());
  EXPECT_EQ(stream.compare(0, clip.size(), clip), 0) << "the clip is the stream's beginning";
  EXPECT_LT(clip.size(), stream.size());

  test::DecodedStream whole = test::decodeAnnexB(stream, c.hevc);
  ASSERT_EQ(whole.error, "");
  // The parameter sets by NAL unit type: VPS, SPS and PPS are 32, 33 and 34 in HEVC, SPS and PPS
  // are 7 and 8 in H.264. A decoder needs them before the first picture, and their order counts
  // too.
  const std::vector<int> sets = c.hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
  // Must stop the test when it fails, because the next check builds a range of sets.size()
  // elements from leadingTypes.
  ASSERT_GE(whole.leadingTypes.size(), sets.size());
  EXPECT_EQ(std::vector<int>(whole.leadingTypes.begin(), whole.leadingTypes.begin() + long(sets.size())), sets)
      << "the key frame's chunk opens with its parameter sets";
  ASSERT_EQ(whole.images.size(), size_t(kFrames));
  for (int f = 0; f < kFrames; ++f) {
    ASSERT_EQ(whole.images[f]->width(), size_t(kWidth));
    ASSERT_EQ(whole.images[f]->height(), size_t(kHeight));
    // The codecs are lossy, so the pictures need only be close: an average of less than 6 luma
    // steps out of 255 per pixel.
    EXPECT_LT(lumaDifference(*whole.images[f], *pictures[f]), 6.0) << "frame " << f;
  }
  test::DecodedStream first = test::decodeAnnexB(clip, c.hevc);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.pictures, 3u);
  EXPECT_EQ(first.images.size(), 3u);

  plat::Dict report = enc->report();
  EXPECT_EQ(report["createStatus"], plat::Value(0));
  EXPECT_EQ(report["lowLatencyRequested"], plat::Value(true));
  EXPECT_EQ(report["lowLatencyActive"], plat::Value(true));
  // The key exists only after a second creation, so its absence shows that the low-latency session
  // was accepted at the first try.
  EXPECT_EQ(report.count("fallbackCreateStatus"), 0u);
  EXPECT_EQ(report["prepare"], plat::Value(0));
  EXPECT_EQ(report["usingHardware"], plat::Value(true));
  EXPECT_EQ(report["encoderID"], plat::Value(c.encoderID));
  EXPECT_EQ(report["dropped"], plat::Value(0));
  EXPECT_EQ(report["failed"], plat::Value(0));
  EXPECT_EQ(report["emptyOutputs"], plat::Value(0));
  for (const auto& [key, status] : *report["setProperty"].asDict()) EXPECT_EQ(status, plat::Value(0)) << key;
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderStreamTest,
                         testing::Values(CodecCase{"H264", "h264", false, "platform.x264"},
                                         CodecCase{"Hevc", "hevc", true, "platform.x265"}),
                         [](const auto& info) { return info.param.name; });

// The comparison is exact and H.264 is the default: "HEVC" and "h265" both end up with the x264
// encoder and the H.264 profile.
TEST_F(EncoderTest, OnlyTheExactTextHevcSelectsHevc) {
  struct Case {
    std::string codec;
    const char* encoderID;
    const char* profile;
  };
  const Case cases[] = {
      {"hevc", "platform.x265", "HEVC_Main_AutoLevel"},
      {"HEVC", "platform.x264", "H264_High_AutoLevel"},
      {"h265", "platform.x264", "H264_High_AutoLevel"},
      {"h264", "platform.x264", "H264_High_AutoLevel"},
      {"", "platform.x264", "H264_High_AutoLevel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("codec \"" + c.codec + "\"");
    // The log of property settings is shared by all sessions. Without clearing it, the search
    // below would find the ProfileLevel of the previous case first.
    media::clearPropertySetLog();
    std::shared_ptr<Encoder> enc = Encoder::create(settings(c.codec));
    ASSERT_NE(enc, nullptr);
    plat::Dict report = enc->report();
    EXPECT_EQ(report["encoderID"], plat::Value(c.encoderID));
    std::vector<media::PropertySetRecord> log = media::propertySetLog();
    auto profile = std::find_if(log.begin(), log.end(), [](const auto& r) { return r.key == "ProfileLevel"; });
    ASSERT_NE(profile, log.end());
    EXPECT_EQ(profile->value, plat::Value(c.profile));
    EXPECT_EQ(profile->status, 0);
    enc->finish();
  }
}

// The order is read from the platform's log, since the report is a dictionary and can only show
// which keys were set. A rate of 0 or -1 counts as unknown and leaves out ExpectedFrameRate and
// MaximumRealTimeFrameRate, so 8 properties become 6.
TEST_F(EncoderTest, PropertiesInOrderWithTheFrameRatesOnlyWhenKnown) {
  plat::knob::set("media.enc.fake", "1");
  const std::vector<std::string> withRates = {"RealTime",
                                              "AllowFrameReordering",
                                              "ProfileLevel",
                                              "AverageBitRate",
                                              "ExpectedFrameRate",
                                              "MaxKeyFrameInterval",
                                              "PrioritizeEncodingSpeedOverQuality",
                                              "MaximumRealTimeFrameRate"};
  const std::vector<std::string> withoutRates = {"RealTime",      "AllowFrameReordering", "ProfileLevel",
                                                 "AverageBitRate", "MaxKeyFrameInterval",
                                                 "PrioritizeEncodingSpeedOverQuality"};
  struct Case {
    double fps;
    // A reference, so the two key lists must outlive the loop over the cases.
    const std::vector<std::string>& keys;
  };
  for (const Case& c : {Case{60, withRates}, Case{0, withoutRates}, Case{-1, withoutRates}}) {
    SCOPED_TRACE("fps " + std::to_string(c.fps));
    media::clearPropertySetLog();
    Encoder::Settings s = settings();
    s.fps = c.fps;
    std::shared_ptr<Encoder> enc = Encoder::create(s);
    ASSERT_NE(enc, nullptr);
    std::vector<std::string> order;
    for (const auto& r : media::propertySetLog()) order.push_back(r.key);
    EXPECT_EQ(order, c.keys);
    plat::Dict report = enc->report();
    std::set<std::string> expected(c.keys.begin(), c.keys.end());
    EXPECT_EQ(keysOf(&report["setProperty"]), expected);
    for (const auto& r : media::propertySetLog()) {
      if (r.key == "MaxKeyFrameInterval") {
        EXPECT_EQ(r.value, plat::Value(100000));
      } else if (r.key == "AverageBitRate") {
        EXPECT_EQ(r.value, plat::Value(2e6));
      } else if (r.key == "ExpectedFrameRate" || r.key == "MaximumRealTimeFrameRate") {
        EXPECT_EQ(r.value, plat::Value(60.0));
      }
    }
    enc->finish();
  }
}

// A refusal with low latency is followed by one creation without it; a refusal without low latency
// is final. The encoder exists if the last creation gave a session, and a null session counts as a
// failure even when its status is 0.
TEST_F(EncoderTest, CreationFailuresAndTheLowLatencyFallback) {
  plat::knob::set("media.enc.fake", "1");
  struct Case {
    const char* name;
    bool lowLatency;
    const char* knob;
    const char* value;
    bool made;
    plat::Dict report;  // the creation keys expected
    const char* logLine;
  };
  const Case cases[] = {
      {"low latency refused, accepted without",
       true,
       "media.enc.createLowLatency",
       "-12908",
       true,
       {{"createStatus", -12908}, {"fallbackCreateStatus", 0}, {"lowLatencyRequested", true},
        {"lowLatencyActive", false}},
       nullptr},
      {"low latency not asked for", false, nullptr, nullptr, true,
       {{"createStatus", 0}, {"lowLatencyRequested", false}, {"lowLatencyActive", false}}, nullptr},
      {"refused without low latency: no second try", false, "media.enc.create", "-12907", false, {},
       "VTCompressionSessionCreate failed -12907"},
      {"no session without a status", false, "media.enc.create", "nullSession", false, {},
       "VTCompressionSessionCreate failed 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count of 1 makes the fault hit a single creation. In the first case the low-latency try
    // uses it up, so the second try succeeds with status 0.
    if (c.knob) plat::knob::set(c.knob, c.value, 1);
    Encoder::Settings s = settings();
    s.lowLatency = c.lowLatency;
    std::shared_ptr<Encoder> enc = Encoder::create(s);
    // Clears a fault that was not used up, so it cannot reach the next case.
    plat::knob::clear(c.knob ? c.knob : "");
    ASSERT_EQ(enc != nullptr, c.made);
    if (c.logLine) {
      EXPECT_TRUE(test::waitForLog(c.logLine, 2.0));
    }
    if (!enc) continue;
    plat::Dict report = enc->report();
    for (const char* key : {"createStatus", "fallbackCreateStatus", "lowLatencyRequested", "lowLatencyActive"}) {
      auto want = c.report.find(key);
      // A key missing from the expected set must be missing from the report as well: without a
      // second try there is no fallbackCreateStatus, not even a 0.
      if (want == c.report.end()) {
        EXPECT_EQ(report.count(key), 0u) << key;
      } else {
        EXPECT_EQ(report[key], want->second) << key;
      }
    }
    enc->finish();
  }

  // Both creations refused: the log names the status of the last.
  plat::knob::set("media.enc.h264", "unavailable", 1);  // the first: -12908
  plat::knob::set("media.enc.create", "-12904", 1);     // the second
  // settings() asks for low latency, so this one call makes both creations and uses up both knobs.
  EXPECT_EQ(Encoder::create(settings()), nullptr);
  EXPECT_TRUE(test::waitForLog("VTCompressionSessionCreate failed -12904", 2.0));
}

TEST_F(EncoderTest, SizesThePlatformOrTheIntegerRangeRefuseGiveNoEncoder) {
  struct Case {
    int64_t width, height;
  };
  // An odd width, a zero, and two values outside 32 bits. The low 32 bits of 2^32 and of -(2^40)
  // are all 0, so a plain narrowing would silently turn them into 0.
  for (const Case& c : {Case{321, 240}, Case{0, 240}, Case{int64_t{1} << 32, 240}, Case{320, -(int64_t{1} << 40)}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    Encoder::Settings s = settings();
    s.width = c.width;
    s.height = c.height;
    EXPECT_EQ(Encoder::create(s), nullptr);
  }
  // One line for each of the four sizes, so the out-of-range ones are reported with the same
  // status as those the platform refuses.
  EXPECT_EQ(test::logCount("VTCompressionSessionCreate failed -12902"), 4);
}

TEST_F(EncoderTest, ReadBacksOfTheWrongKindReadUnknown) {
  plat::knob::set("media.enc.fake", "1");
  for (const char* fault : {"nil", "wrongKind", "-12900"}) {
    SCOPED_TRACE(fault);
    // Each fault is good for one read, so every round of the loop sets both knobs again before it
    // creates an encoder.
    plat::knob::set("media.enc.copy.UsingHardwareAcceleratedVideoEncoder", fault, 1);
    plat::knob::set("media.enc.copy.EncoderID", fault, 1);
    std::shared_ptr<Encoder> enc = Encoder::create(settings());
    ASSERT_NE(enc, nullptr);
    plat::Dict report = enc->report();
    EXPECT_EQ(report["usingHardware"], plat::Value("unknown"));
    EXPECT_EQ(report["encoderID"], plat::Value("unknown"));
    enc->finish();
  }
  // A refused property or preparation is recorded, and the encoder is used.
  plat::knob::set("media.enc.set.RealTime", "-12900", 1);
  plat::knob::set("media.enc.prepare", "-12912", 1);
  std::shared_ptr<Encoder> enc = Encoder::create(settings());
  ASSERT_NE(enc, nullptr);
  plat::Dict report = enc->report();
  EXPECT_EQ(report["setProperty"].find("RealTime")->asInt(), -12900);
  EXPECT_EQ(report["prepare"], plat::Value(-12912));
  Outputs outputs;
  enc->setOnOutput(outputs.hook());
  EXPECT_EQ(enc->encode(picture(0), ptsOf(0), 0), 0);
  enc->finish();
  // The one output shows that the session still encodes after the refused property and the refused
  // preparation.
  EXPECT_EQ(outputs.list().size(), 1u);
}

// Each output fault on one frame: what the hook hears, what the counters
// and the files keep.
TEST_F(EncoderTest, EveryOutputReachesTheHookAndTheCountersSayWhatWentWrong) {
  plat::knob::set("media.enc.fake", "1");
  const Encoder::Settings s = withFiles("h264", 2);
  std::shared_ptr<Encoder> enc = Encoder::create(s);
  ASSERT_NE(enc, nullptr);
  Outputs outputs;
  enc->setOnOutput(outputs.hook());

  struct Frame {
    const char* knob;  // set for this frame's submission only
    const char* value;
    int32_t status;
    bool bytes;
    bool key;
  };
  const Frame frames[] = {
      {nullptr, nullptr, 0, true, true},                      // the first: a key frame with bytes
      {"media.enc.dropped", "1", 0, false, false},            // dropped: no sample
      {"media.enc.outStatus", "-12911", -12911, false, false},  // failed
      {"media.enc.noSample", "1", 0, false, false},
      {"media.enc.emptyData", "1", 0, false, false},          // a sample without bytes
      {nullptr, nullptr, 0, true, false},
  };
  int f = 0;
  for (const Frame& fr : frames) {
    // Set right before the submission and good for one use, so each fault meets its own frame and
    // the last frame is normal again.
    if (fr.knob) plat::knob::set(fr.knob, fr.value, 1);
    ASSERT_EQ(enc->encode(picture(f), ptsOf(f), f), 0);
    ++f;
  }
  // finish() copies the counters before it completes the frames: wait for
  // every output first, so the report holds them all.
  ASSERT_TRUE(test::eventually([&] { return outputs.list().size() == std::size(frames); }, 10.0));
  enc->finish();

  std::vector<Output> seen = outputs.list();
  ASSERT_EQ(seen.size(), std::size(frames));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(seen[i].index, int64_t(i));
    EXPECT_EQ(seen[i].status, frames[i].status);
    EXPECT_EQ(seen[i].bytes > 0, frames[i].bytes);
    EXPECT_EQ(seen[i].key, frames[i].key);
  }
  EXPECT_EQ(enc->dropped(), 1);
  EXPECT_EQ(enc->failed(), 1);
  // Counts every output without bytes whatever the cause: the dropped frame, the failed one, the
  // missing sample and the empty sample make 4. The first two are also counted on their own, so
  // the three counters overlap.
  EXPECT_EQ(enc->noBuffer(), 4);
  plat::Dict report = enc->report();
  EXPECT_EQ(report["dropped"], plat::Value(1));
  EXPECT_EQ(report["failed"], plat::Value(1));
  EXPECT_EQ(report["emptyOutputs"], plat::Value(4));

  // Only the two outputs with bytes were written, the key one led by its
  // parameter sets; both fit the clip.
  const std::string stream = test::readFile(*s.streamPath);
  std::optional<std::vector<plat::Bytes>> units = test::annexBUnits(stream);
  ASSERT_TRUE(units);
  std::vector<int> types;
  for (const plat::Bytes& u : *units) types.push_back(test::nalUnitType(u, false));
  // SPS, PPS and the IDR slice (5) come from the first frame, the ordinary slice (1) from the
  // last; the four frames between leave nothing in the file.
  EXPECT_EQ(types, (std::vector<int>{7, 8, 5, 1}));
  // The clip holds 2 frames and the second one written is the sixth output, so outputs without
  // bytes do not use up the clip's count.
  EXPECT_EQ(test::readFile(*s.clipPath), stream);
}

// The accessors are live while the report is a copy made inside finish(). A drop that comes after
// the copy therefore shows as 1 in dropped() and as 0 in the report.
TEST_F(EncoderTest, AnOutputDuringTheCompletionIsCountedButNotReported) {
  plat::knob::set("media.enc.fake", "1");
  std::shared_ptr<Encoder> enc = Encoder::create(settings());
  ASSERT_NE(enc, nullptr);
  Outputs outputs;
  enc->setOnOutput(outputs.hook());
  // The output waits until the report holds the counters: it comes out
  // while finish() completes the frames, after the copy.
  plat::knob::set("media.enc.stall", "1");
  plat::knob::set("media.enc.dropped", "1", 1);
  ASSERT_EQ(enc->encode(picture(0), ptsOf(0), 7), 0);
  // Needs its own thread because finish() blocks this one until the stalled output is let go.
  std::thread release([&] {
    // The "dropped" key appears in the report once finish() has copied the counters, which makes
    // it the signal. If it never comes, the wait ends after 10 seconds and the stall is still
    // lifted, so finish() is not left hanging.
    test::eventually([&] { return enc->report().count("dropped") == 1; }, 10.0);
    plat::knob::clear("media.enc.stall");
  });
  enc->finish();
  release.join();
  EXPECT_EQ(outputs.list().size(), 1u);
  EXPECT_EQ(enc->dropped(), 1);
  EXPECT_EQ(enc->noBuffer(), 1);
  plat::Dict report = enc->report();
  EXPECT_EQ(report["dropped"], plat::Value(0));
  EXPECT_EQ(report["emptyOutputs"], plat::Value(0));
}

TEST_F(EncoderTest, FilesOnlyWhereAskedForAndNeverThroughALink) {
  plat::knob::set("media.enc.fake", "1");
  // Creates, encodes and finishes one encoder and returns what its hook heard; the list is taken
  // after finish(), so it is complete.
  auto run = [&](const Encoder::Settings& s, int frames) {
    std::shared_ptr<Encoder> enc = Encoder::create(s);
    EXPECT_NE(enc, nullptr);
    if (!enc) return std::vector<Output>{};
    Outputs outputs;
    enc->setOnOutput(outputs.hook());
    for (int f = 0; f < frames; ++f) EXPECT_EQ(enc->encode(picture(f), ptsOf(f), f), 0);
    enc->finish();
    return outputs.list();
  };

  // A clip of 0 frames is not even made.
  Encoder::Settings noClip = settings();
  noClip.clipPath = dir_ / "clip0.bin";
  noClip.clipFrames = 0;
  run(noClip, 2);
  EXPECT_FALSE(fs::exists(dir_ / "clip0.bin"));

  // No files: every output still reports its size.
  std::vector<Output> seen = run(settings(), 3);
  ASSERT_EQ(seen.size(), 3u);
  for (const Output& o : seen) EXPECT_GT(o.bytes, 0);

  // An old file is replaced; a symlink is not followed (its target keeps
  // its bytes, nothing is written for it); the encoder works all the same.
  const fs::path target = dir_ / "elsewhere.txt";
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // encoder meets the link.
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, dir_ / "linked.bin");
  // Far longer than a clip of one frame: if the file were overwritten without being truncated, its
  // size would stay at 100000.
  std::ofstream(dir_ / "old.bin") << std::string(100000, 'x');
  Encoder::Settings files = settings();
  files.streamPath = dir_ / "linked.bin";
  files.clipPath = dir_ / "old.bin";
  files.clipFrames = 1;
  seen = run(files, 3);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(test::readFile(target), "keep me");
  const std::string clip = test::readFile(dir_ / "old.bin");
  EXPECT_TRUE(test::annexBUnits(clip)) << "the clip starts afresh with a start code";
  EXPECT_LT(clip.size(), 100000u);
}

TEST_F(EncoderTest, AnEncoderDroppedWithoutFinishIgnoresLateOutputsAndClosesItsFiles) {
  plat::knob::set("media.enc.fake", "1");
  // Shared with the hook by value, so a late call would still find a live counter after the block
  // below has ended.
  auto heard = std::make_shared<std::atomic<int>>(0);
  Encoder::Settings s = settings();
  s.streamPath = dir_ / "stream.bin";
  {
    std::shared_ptr<Encoder> enc = Encoder::create(s);
    ASSERT_NE(enc, nullptr);
    enc->setOnOutput([heard](int64_t, uint64_t, int32_t, int64_t, bool) { heard->fetch_add(1); });
    ASSERT_EQ(enc->encode(picture(0), ptsOf(0), 0), 0);
    // Waits for the first output so that the count is exactly 1 before the second frame goes in;
    // any later rise could only come from the late output.
    ASSERT_TRUE(test::eventually([&] { return heard->load() == 1; }, 10.0));
    // This one is still inside the session when the encoder goes.
    plat::knob::set("media.enc.latencyMs", "300", 1);
    ASSERT_EQ(enc->encode(picture(1), ptsOf(1), 1), 0);
  }
  // Dropping the encoder released its session: the late output never
  // reaches a hook, and the queued write closed the file behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the 300 ms latency, with margin
  EXPECT_EQ(heard->load(), 1);
  EXPECT_TRUE(test::annexBUnits(test::readFile(dir_ / "stream.bin")));
  // Each entry in /proc/self/fd is a link to an open file, so none may point at the stream. The
  // error_code form is used because a descriptor can vanish during the walk, and that should not
  // throw.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec), dir_ / "stream.bin") << "still open: " << fd.path();
  }
}

// A sample is a key frame unless NotSync is present and is the boolean true. The type counts: the
// integer 1 and the text "true" leave it a key frame, as does having no attachments.
TEST(EncoderKeyframeTest, OnlyANotSyncMarkOfTrueMakesASampleDependent) {
  struct Case {
    const char* name;
    bool attach;
    std::optional<plat::Value> notSync;
    bool key;
  };
  const Case cases[] = {
      {"no attachments", false, std::nullopt, true},
      {"an empty attachment dictionary", true, std::nullopt, true},
      {"NotSync true", true, plat::Value(true), false},
      {"NotSync false", true, plat::Value(false), true},
      {"NotSync as the integer 1", true, plat::Value(1), true},
      {"NotSync as text", true, plat::Value("true"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last byte, 0x65, is the header of an H.264 IDR slice (0x65 & 0x1F = 5). The payload is
    // the same in every case, so the answer has to come from the attachment and not from the
    // bytes.
    media::BlockBufferResult block = media::BlockBuffer::fromBytes(plat::Bytes{0, 0, 0, 1, 0x65});
    media::SampleBufferResult sample =
        media::SampleBuffer::createReadyWithDataBuffer(block.buffer, nullptr, media::SampleTiming{});
    ASSERT_TRUE(sample);
    if (c.attach) {
      // Asking with true creates the attachment list, which holds one dictionary per sample. In
      // the second case it stays empty, so that a dictionary without the key is tested as well.
      std::vector<plat::Dict>* list = sample.sample->sampleAttachments(true);
      if (c.notSync) list->front()[std::string(media::kSampleAttachmentNotSync)] = *c.notSync;
    }
    EXPECT_EQ(Encoder::isKeyframe(*sample.sample), c.key);
  }
}

}  // namespace
}  // namespace pelio
