// The "run" command end to end: H.264 and HEVC runs whose files decode
// again, a run without an encoder with its PGM and the frame codes read in
// motion, refused queue depths, a capture or encoder that cannot be made, a
// stream stopped mid-run, one frame in flight through a slow encoder, and
// bad input; the display and the helper gone and the agent answering after
// every one.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/knob.h"
#include "platform/json/json_parser.h"
#include "tests/diagnostics/run/run_e2e_fixture.h"
#include "tests/diagnostics/tools/annex_b_stream.h"
#include "tests/support/files.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kEveryKey = {
    "args",   "build",  "cmd",           "dir",        "display",       "elapsedS",        "encoder",
    "frames", "id",     "motionReady",   "motionScreen", "phaseStartTicks", "queueDepthUsed", "skippedInFlight",
    "timebase"};

std::vector<std::string> without(std::vector<std::string> keys, const std::set<std::string>& drop) {
  std::erase_if(keys, [&](const std::string& k) { return drop.contains(k); });
  return keys;
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The result minus what the dispatcher adds is the summary file.
void expectSummaryIsTheResult(const plat::Value& r, const fs::path& dir) {
  plat::Value summary = [&] {
    auto parsed = plat::json::parse(readFile(dir / "summary.json"));
    return parsed ? *parsed.value : plat::Value();
  }();
  plat::Dict expected = *r.asDict();
  for (const char* k : {"id", "cmd", "elapsedS"}) expected.erase(k);
  EXPECT_EQ(summary, plat::Value(expected));
}

struct CodecCase {
  const char* name;
  const char* codec;
  bool hevc;
  bool saveStream;
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class RunCodecTest : public RunE2ETest, public testing::WithParamInterface<CodecCase> {};

// The stream decodes whole, the clip holds exactly its frames, the key
// chunk opens with a start code and the parameter sets.
TEST_P(RunCodecTest, TheStreamAndTheClipDecodeAgain) {
  const CodecCase& c = GetParam();
  constexpr int kClip = 3;
  const plat::Value r = runCommand({{"codec", c.codec}, {"clipFrames", kClip}, {"saveStream", c.saveStream},
                                    {"bitrateMbps", 8}, {"motionSeconds", 1.0 * slow()}});
  ASSERT_TRUE(r.isDict()) << "no result";
  ASSERT_EQ(at(r, "error"), plat::Value()) << at(r, "error").description();
  EXPECT_EQ(keysOf(r), kEveryKey);
  EXPECT_EQ(at(r, "motionReady"), plat::Value(true));
  EXPECT_EQ(at(r, "queueDepthUsed"), plat::Value(3));
  EXPECT_EQ(at(at(r, "encoder"), "encoderID"), plat::Value(c.hevc ? "platform.x265" : "platform.x264"));
  EXPECT_EQ(at(at(r, "encoder"), "failed"), plat::Value(0));
  const fs::path dir = resultsDir();
  EXPECT_EQ(at(r, "dir"), plat::Value(dir.string()));
  expectSummaryIsTheResult(r, dir);

  const std::string ext = c.hevc ? "h265" : "h264";
  std::vector<std::string> expectedFiles = {"clip." + ext, "frame-420v.pgm", "frames.csv", "motion.csv",
                                            "motion.log",  "summary.json",   "vsync.csv"};
  if (c.saveStream) expectedFiles.push_back("stream." + ext);
  std::vector<std::string> files = filesIn(dir);
  std::erase(files, "frame-420v.pgm");  // only when 240 complete frames came
  std::erase(expectedFiles, "frame-420v.pgm");
  std::sort(expectedFiles.begin(), expectedFiles.end());
  EXPECT_EQ(files, expectedFiles);

  const std::vector<FrameRow> rows = frames();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(int64_t(rows.size()), at(r, "frames").asInt().value_or(-1));
  int64_t encoded = 0;
  for (const FrameRow& row : rows) {
    if (row.status != 0 || row.submit == 0) continue;
    ++encoded;
    EXPECT_GE(row.encOut, row.submit) << "row " << row.i;
    EXPECT_GT(row.encBytes, 0) << "row " << row.i;
    EXPECT_EQ(row.key, encoded == 1 ? 1 : 0) << "row " << row.i;
  }
  ASSERT_GT(encoded, kClip);

  const std::string clip = readFile(dir / ("clip." + ext));
  ASSERT_GE(clip.size(), 4u);
  EXPECT_EQ(clip.substr(0, 4), std::string("\0\0\0\1", 4)) << "the key chunk opens with a start code";
  DecodedStream decodedClip = decodeAnnexB(clip, c.hevc);
  EXPECT_EQ(decodedClip.error, "");
  EXPECT_EQ(decodedClip.pictures, size_t(kClip));
  EXPECT_EQ(decodedClip.images.size(), size_t(kClip));
  const std::vector<int> sets = c.hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
  ASSERT_GE(decodedClip.leadingTypes.size(), sets.size());
  EXPECT_EQ(std::vector<int>(decodedClip.leadingTypes.begin(), decodedClip.leadingTypes.begin() + long(sets.size())),
            sets);
  if (c.saveStream) {
    const std::string stream = readFile(dir / ("stream." + ext));
    EXPECT_EQ(stream.compare(0, clip.size(), clip), 0) << "the clip is the stream's beginning";
    DecodedStream whole = decodeAnnexB(stream, c.hevc);
    EXPECT_EQ(whole.error, "");
    EXPECT_EQ(int64_t(whole.images.size()), encoded);
    ASSERT_FALSE(whole.images.empty());
    EXPECT_EQ(whole.images[0]->width(), 1600u);
    EXPECT_EQ(whole.images[0]->height(), 1000u);
  }
  expectLeftClean();
}

INSTANTIATE_TEST_SUITE_P(Codecs, RunCodecTest,
                         testing::Values(CodecCase{"H264", "h264", false, true}, CodecCase{"Hevc", "hevc", true, true},
                                         CodecCase{"HevcClipOnly", "hevc", true, false}),
                         [](const auto& info) { return info.param.name; });

// The small frame code of the helper at row 48 of a 1600-pixel-wide luma
// picture (two pixels per point), or -1.
int64_t codeInPGM(const std::string& pgm) {
  const std::string header = "P5 1600 1000 255\n";
  if (pgm.compare(0, header.size(), header) != 0 || pgm.size() != header.size() + 1600 * 1000) return -2;
  const auto* luma = reinterpret_cast<const uint8_t*>(pgm.data() + header.size());
  uint32_t v = 0;
  for (int i = 0; i < 32; ++i)
    if (luma[48 * 1600 + 2 * (24 + 16 * i)] >= 129) v |= uint32_t{1} << i;
  if (((v ^ (v >> 8) ^ (v >> 16) ^ (v >> 24)) & 0xFF) != 0xA5) return -1;
  return v & 0xFFFFFF;
}

// Without an encoder: no encoder key or files, zeros in the encoder
// columns; the codes of the helper's frames read while it moves; the 240th
// complete frame as a PGM, the code it shows that of its row. (Under TSan
// the agent delivers a few frames a second: the 240th may never come.)
TEST_F(RunE2ETest, WithoutAnEncoderTheCodesAndThePGMOfThe240thFrame) {
  const plat::Value r = runCommand({{"codec", "none"}, {"motionSeconds", 3.0 * slow()}});
  ASSERT_TRUE(r.isDict()) << "no result";
  ASSERT_EQ(at(r, "error"), plat::Value()) << at(r, "error").description();
  EXPECT_EQ(keysOf(r), without(kEveryKey, {"encoder"}));
  EXPECT_EQ(at(at(r, "motionScreen"), "wPt").asNumber(), 800.0);
  EXPECT_EQ(at(at(r, "motionScreen"), "hPt").asNumber(), 500.0);
  EXPECT_EQ(at(at(r, "motionScreen"), "scale").asNumber(), 2.0);
  EXPECT_EQ(at(r, "skippedInFlight"), plat::Value(0));
  const fs::path dir = resultsDir();
  const bool dumpDue = slow() == 1 || fs::exists(dir / "frame-420v.pgm");
  std::vector<std::string> files = {"frames.csv", "motion.csv", "motion.log", "summary.json", "vsync.csv"};
  if (dumpDue) files.insert(files.begin(), "frame-420v.pgm");
  EXPECT_EQ(filesIn(dir), files);
  expectSummaryIsTheResult(r, dir);

  const plat::Value& ticks = at(r, "phaseStartTicks");
  EXPECT_EQ(keysOf(ticks), (std::vector<std::string>{"end", "idle", "motion", "settle", "warmup"}));
  EXPECT_LE(*at(ticks, "warmup").asInt(), *at(ticks, "motion").asInt());
  EXPECT_LE(*at(ticks, "motion").asInt(), *at(ticks, "settle").asInt());
  EXPECT_LE(*at(ticks, "settle").asInt(), *at(ticks, "idle").asInt());
  EXPECT_LE(*at(ticks, "idle").asInt(), *at(ticks, "end").asInt());

  const std::vector<FrameRow> rows = frames();
  std::set<int64_t> drawn;  // the counters the helper recorded
  {
    std::istringstream in(readFile(dir / "motion.csv"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) drawn.insert(std::stoll(line.substr(0, line.find(','))));
  }
  ASSERT_FALSE(drawn.empty());
  int complete = 0, coded = 0, phase = 0;
  int64_t lastCode = -1, code240 = -3;
  for (const FrameRow& row : rows) {
    SCOPED_TRACE("row " + std::to_string(row.i));
    EXPECT_GE(row.phase, phase) << "phases in order";
    phase = int(row.phase);
    EXPECT_EQ(row.submit, 0u);
    EXPECT_EQ(row.encOut, 0u);
    EXPECT_EQ(row.encBytes, 0);
    EXPECT_EQ(row.encStatus, 0);
    EXPECT_EQ(row.key, 0);
    if (row.status != 0) continue;
    if (++complete == 240) code240 = row.counter;
    EXPECT_EQ(row.extra, "cr=1600x1000 sf=2.0 cs=1.0 pb=1600x1000");
    if (row.phase <= 1 && row.counter >= 0) {
      ++coded;
      EXPECT_GE(row.counter, lastCode) << "codes rise with the helper's frames";
      EXPECT_TRUE(drawn.contains(row.counter)) << row.counter << " was never drawn";
      lastCode = row.counter;
    }
  }
  EXPECT_GE(coded, complete * 9 / 10 - 20) << "frames in motion carry their code";
  if (dumpDue) {
    ASSERT_GE(complete, 240) << "the machine delivered too few frames for the dump";
    EXPECT_EQ(codeInPGM(readFile(dir / "frame-420v.pgm")), code240) << "the dump is the 240th complete frame";
  }
  expectLeftClean();
}

// Depths 3 and 4 refused: the capture runs at 5 and says why; all refused:
// no run, the partial result without a summary.
TEST_F(RunE2ETest, RefusedQueueDepths) {
  plat::knob::set("cap.start.refuseDepths", "3,4");
  plat::Value r = runCommand({{"codec", "none"}, {"motionSeconds", 0.3}}, "r1");
  ASSERT_TRUE(r.isDict()) << "no result";
  EXPECT_EQ(at(r, "queueDepthUsed"), plat::Value(5));
  EXPECT_EQ(at(r, "queueDepthErrors"),
            plat::Value("depth 3: the stream could not start with a queue depth of 3 | "
                        "depth 4: the stream could not start with a queue depth of 4"));
  EXPECT_TRUE(fs::exists(resultsDir("r1") / "summary.json"));
  expectLeftClean();

  plat::knob::set("cap.start.refuseDepths", "3,4,5,6,7,8");
  r = runCommand({}, "r2");
  ASSERT_TRUE(r.isDict()) << "no result";
  const std::string* error = at(r, "error").asString();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->rfind("capture start: Error Domain=pelio Code=3 \"depth 3: ", 0), 0u) << *error;
  EXPECT_NE(error->find(" | depth 8: "), std::string::npos) << *error;
  EXPECT_EQ(keysOf(at(r, "partial")), (std::vector<std::string>{"args", "build", "dir", "display", "encoder",
                                                                "motionReady", "motionScreen"}));
  EXPECT_EQ(filesIn(resultsDir("r2")), (std::vector<std::string>{"clip.h264", "motion.log", "stream.h264"}))
      << "no summary, no frames";
  expectLeftClean();
}

// The failures before the phases, each with its text and what it keeps.
TEST_F(RunE2ETest, FailuresBeforeThePhases) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // the fault, set before the run
    plat::Dict args;
    std::string error;
    std::vector<std::string> partial;  // empty: no partial result
  };
  const std::vector<std::string> beforeEncoder = {"args", "build", "dir", "display", "motionReady", "motionScreen"};
  const fs::path shm = agent_.tmp() / "motion.shm";
  const Case cases[] = {
      {"no encoder", [] { plat::knob::set("media.enc.h264", "unavailable"); }, {}, "encoder create failed",
       beforeEncoder},
      {"a depth outside 1-8", [] {}, {{"codec", "none"}, {"queueDepth", 9}},
       "capture start: Error Domain=pelio Code=3 \"queue depth 9 out of range\"", beforeEncoder},
      {"a virtual display that cannot be made", [] {}, {{"vd", plat::Dict{{"hiDPI", 7}}}},
       "virtual display init failed", {}},
      // Something at the shared file's path that is not a file the agent may replace.
      {"no shared file for the helper",
       [&] {
         fs::remove(shm);
         fs::create_directories(shm / "inside");
       },
       {},
       "motion app: Error Domain=pelio Code=1 \"shm setup failed\"", {}},
      // The settling gives up after its 5 s.
      {"a display without a mode", [] { plat::knob::set("desk.mode.none", "all"); }, {}, "no display mode", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "f" + std::to_string(++n);
    c.arrange();
    const plat::Value r = runCommand(c.args, id);
    plat::knob::clearAll();
    if (fs::is_directory(shm)) fs::remove_all(shm);
    ASSERT_TRUE(r.isDict()) << "no result";
    EXPECT_EQ(at(r, "error"), plat::Value(c.error));
    if (c.partial.empty()) {
      EXPECT_EQ(keysOf(r), (std::vector<std::string>{"cmd", "elapsedS", "error", "id"}));
    } else {
      EXPECT_EQ(keysOf(at(r, "partial")), c.partial);
    }
    EXPECT_FALSE(fs::exists(resultsDir(id) / "summary.json"));
    expectLeftClean();
  }
}

// All four phases 0: they pass at once, and the summary still has every key.
TEST_F(RunE2ETest, ZeroLengthPhasesStillSummarize) {
  const plat::Value r = runCommand({{"codec", "none"}, {"warmupSeconds", 0}, {"motionSeconds", 0},
                                    {"settleSeconds", 0}, {"idleSeconds", 0}});
  ASSERT_TRUE(r.isDict()) << "no result";
  EXPECT_EQ(keysOf(r), without(kEveryKey, {"encoder"}));
  EXPECT_LE(at(r, "frames").asInt().value_or(-1), 2000);
  EXPECT_TRUE(fs::exists(resultsDir() / "summary.json"));
  expectLeftClean();
}

// A stream the system stops mid-run: the run goes on to its end and says so.
TEST_F(RunE2ETest, AStreamStoppedMidRun) {
  // The stop comes 0.6 s after the stream's start, early in a motion phase
  // long enough that even a slow build is still in it then.
  plat::knob::set("cap.stopWithError", "after:600");
  const plat::Value r = runCommand({{"codec", "none"}, {"motionSeconds", 2.0 * slow()}});
  ASSERT_TRUE(r.isDict()) << "no result";
  EXPECT_EQ(at(r, "error"), plat::Value());
  const std::string* stop = at(r, "streamStopError").asString();
  ASSERT_NE(stop, nullptr);
  EXPECT_NE(stop->find("Code=-3821"), std::string::npos) << *stop;
  // Stopped in the motion phase: nothing recorded after it.
  const std::vector<FrameRow> rows = frames();
  ASSERT_FALSE(rows.empty());
  const uint64_t settle = uint64_t(at(at(r, "phaseStartTicks"), "settle").asInt().value_or(0));
  for (const FrameRow& row : rows) EXPECT_LT(row.arrival, settle) << "recording ended with the stream, row " << row.i;
  EXPECT_TRUE(fs::exists(resultsDir() / "summary.json"));
  expectLeftClean();
}

// With a slow encoder and one frame in flight, frames are skipped and no
// submission overlaps the previous frame's output.
TEST_F(RunE2ETest, OneInFlightWithASlowEncoder) {
  // Several refreshes per output, also at the few frames a second of TSan.
  plat::knob::set("media.enc.latencyMs", slow() == 1 ? "40" : "400");
  const plat::Value r = runCommand({{"oneInFlight", true}, {"saveStream", false}, {"motionSeconds", 1.0 * slow()}});
  ASSERT_TRUE(r.isDict()) << "no result";
  ASSERT_EQ(at(r, "error"), plat::Value()) << at(r, "error").description();
  const int64_t skipped = at(r, "skippedInFlight").asInt().value_or(-1);
  EXPECT_GT(skipped, 3);
  int64_t counted = 0;
  uint64_t lastOut = 0;
  for (const FrameRow& row : frames()) {
    if (row.status != 0) continue;
    if (row.submit == 0) {
      ++counted;
      EXPECT_GT(row.readDone, 0u) << "a skipped frame is still read, row " << row.i;
      continue;
    }
    EXPECT_GE(row.submit, lastOut) << "one frame in the encoder at a time, row " << row.i;
    lastOut = row.encOut;
  }
  EXPECT_EQ(counted, skipped);
  expectLeftClean();
}

// Bad input: numbers out of range are refused before anything is made;
// wrong kinds take their defaults; a helper that never gets ready, or
// writes a geometry that is no number, does not stop the run.
TEST_F(RunE2ETest, BadInput) {
  struct Refused {
    plat::Dict args;
    const char* key;
  };
  const Refused refused[] = {
      {{{"warmupSeconds", -1}}, "warmupSeconds"},
      {{{"idleSeconds", 7200}}, "idleSeconds"},
      {{{"fps", 0}}, "fps"},
      {{{"motionSeconds", "3"}, {"settleSeconds", -0.5}}, "settleSeconds"},
  };
  int n = 0;
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.key);
    const std::string id = "bad" + std::to_string(++n);
    const plat::Value r = runCommand(c.args, id);
    EXPECT_EQ(at(r, "error"), plat::Value(std::string("invalid argument ") + c.key));
    EXPECT_FALSE(fs::exists(resultsDir(id))) << "nothing made";
  }

  plat::knob::set("motion.exitBeforeReady", "3");
  plat::Value r = runCommand({{"codec", 17}, {"queueDepth", "five"}, {"oneInFlight", "yes"}, {"clipFrames", 1.5},
                              {"vd", hiDPIDisplay()}, {"motionSeconds", 0.2}},
                             "kinds");
  plat::knob::clear("motion.exitBeforeReady");
  ASSERT_TRUE(r.isDict()) << "no result";
  EXPECT_EQ(at(r, "error"), plat::Value());
  EXPECT_EQ(at(r, "motionReady"), plat::Value(false));
  EXPECT_EQ(at(r, "queueDepthUsed"), plat::Value(3));
  EXPECT_TRUE(fs::exists(resultsDir("kinds") / "stream.h264")) << "the default codec";
  expectLeftClean();

  plat::knob::set("motion.geometry", "nan");
  r = runCommand({{"codec", "none"}, {"motionSeconds", 0.2}}, "nan");
  ASSERT_TRUE(r.isDict()) << "no result";
  EXPECT_EQ(at(r, "motionScreen"), plat::Value(plat::Dict{{"wPt", nullptr}, {"hPt", nullptr}, {"scale", nullptr}}));
  EXPECT_TRUE(fs::exists(resultsDir("nan") / "summary.json"));
  expectLeftClean();
}

}  // namespace
}  // namespace pelio::test
