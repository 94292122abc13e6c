// Runs of the stream command that reach their end: one the sender's stream
// checks pass, with every key and file of the run; without a link; with a
// sender that closes mid-run; with a helper that never reports ready.

#include <gtest/gtest.h>

#include <sstream>

#include "agent/json_output.h"
#include "platform/core/knob.h"
#include "platform/json/json_parser.h"
#include "tests/diagnostics/stream/stream_fixture.h"
#include "tests/support/files.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kResultKeys = {
    "args", "build", "cmd", "dir", "display", "elapsedS", "encoders", "halfRateGuardEvents", "hostClock", "id",
    "mainDisplayBounds", "monitorEvents", "motionReady", "otherWindowsChecked", "otherWindowsMovedDuringRun",
    "phaseStartNs", "pipeline", "streamConfig", "testWindows", "testWindowsOnlyOnVirtualDisplay",
    "virtualDisplayBounds"};

// The CSV's rows as cells, header first.
std::vector<std::vector<std::string>> csv(const fs::path& file) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(readFile(file));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    rows.push_back(std::move(cells));
  }
  return rows;
}

size_t column(const std::vector<std::string>& header, const std::string& name) {
  for (size_t i = 0; i < header.size(); ++i)
    if (header[i] == name) return i;
  ADD_FAILURE() << "no column " << name;
  return 0;
}

class StreamRun : public StreamE2ETest {};

TEST_F(StreamRun, ARunTheSendersChecksPassWithEveryKeyAndFile) {
  startSender({"--expect", "stream", "--run", "st1"});
  plat::Dict args = shortRun();
  args["monitor"] = true;
  runStream(args);
  const plat::Value r = result();
  ASSERT_TRUE(r.isDict()) << "no result file";
  ASSERT_EQ(r.find("error"), nullptr) << jsonString(r);
  EXPECT_EQ(keysOf(r), kResultKeys) << jsonString(r);
  EXPECT_EQ(r.find("motionReady")->asBool(), true);
  EXPECT_EQ(r.find("testWindowsOnlyOnVirtualDisplay")->asBool(), true) << jsonString(r);
  EXPECT_FALSE(arrayAt(r, "testWindows").empty());
  EXPECT_EQ(textAt(r, "hostClock").rfind("mach_absolute_time ns (", 0), 0u);
  EXPECT_EQ(textAt(r, "dir"), runDir().string());
  EXPECT_EQ(arrayAt(r, "encoders").size(), 2u);  // 1000 rows: two stripes
  const plat::Value* starts = r.find("phaseStartNs");
  ASSERT_NE(starts, nullptr);
  EXPECT_EQ(keysOf(*starts), (std::vector<std::string>{"end", "idle", "motion", "settle", "warmup"}));
  EXPECT_LT(intAt(*starts, "warmup"), intAt(*starts, "motion"));
  EXPECT_LT(intAt(*starts, "settle"), intAt(*starts, "idle"));
  EXPECT_LT(intAt(*starts, "idle"), intAt(*starts, "end"));
  EXPECT_EQ(intAt(*r.find("streamConfig"), "width"), 1600);

  // The thread checker slows encoding to a few frames a second.
  const int64_t enough = slow() > 1 ? 5 : 100;
  const plat::Value s = senderSummary();
  EXPECT_EQ(sender_->exitStatus(), 0) << jsonString(s);
  EXPECT_TRUE(arrayAt(s, "violations").empty()) << jsonString(s);
  EXPECT_EQ(intAt(s, "decodeErrors"), 0);
  EXPECT_GT(intAt(s, "frames"), enough);
  EXPECT_EQ(s.find("eof")->asBool(), true);
  EXPECT_EQ(textAt(*s.find("runDescription"), "run"), "st1");
  EXPECT_EQ(intAt(*s.find("runDescription"), "height"), 1000);

  // The files; summary.json is the result without the loop's keys.
  for (const char* f : {"motion.log", "monitor.jsonl", "motion.csv", "vsync.csv", "stream-frames.csv",
                        "dirty-after-motion.csv", "summary.json"})
    EXPECT_TRUE(fs::exists(runDir() / f)) << f;
  auto summary = plat::json::parse(readFile(runDir() / "summary.json"));
  ASSERT_TRUE(summary);
  plat::Dict withoutLoop = *r.asDict();
  for (const char* k : {"id", "cmd", "elapsedS"}) withoutLoop.erase(k);
  EXPECT_EQ(jsonString(*summary.value), jsonString(plat::Value(withoutLoop)));
  EXPECT_FALSE(jsonLines(runDir() / "monitor.jsonl").empty());
  EXPECT_EQ(readFile(runDir() / "dirty-after-motion.csv").rfind("row,dirty_px\n", 0), 0u);

  // The whole frame log: big codes read and the helper's commit times found.
  auto rows = csv(runDir() / "stream-frames.csv");
  ASSERT_GT(int64_t(rows.size()), enough);
  size_t counter = column(rows[0], "counter"), commit = column(rows[0], "commit_ns");
  int coded = 0, committed = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    coded += std::stoll(rows[i][counter]) > 0;
    committed += std::stoll(rows[i][commit]) > 0;
  }
  EXPECT_GT(coded, enough / 2);
  EXPECT_GT(committed, enough / 2);
  EXPECT_EQ(r.find("frameLogRows"), nullptr);
  expectNothingLeft();
}

// Without a link every phase still runs and every file is written; a
// helper that never reports ready does not stop the run; a short run told
// to cut its log keeps only the first 10 s after row 0, which is all of it.
TEST_F(StreamRun, WithoutALinkAndWithoutAReadyHelperTheRunGoesOn) {
  plat::knob::set("motion.ready", "2");
  plat::Dict args = shortRun();
  args["noLink"] = true;
  args["fullFrameLog"] = false;
  runStream(args);
  const plat::Value r = result();
  ASSERT_TRUE(r.isDict()) << "no result file";
  ASSERT_EQ(r.find("error"), nullptr) << jsonString(r);
  EXPECT_EQ(r.find("motionReady")->asBool(), false);
  EXPECT_TRUE(eventKinds(r).empty()) << "the monitor did not run";
  EXPECT_EQ(readFile(runDir() / "monitor.jsonl"), "") << "made, but written only when the monitor runs";
  auto rows = csv(runDir() / "stream-frames.csv");
  ASSERT_GT(int64_t(rows.size()), slow() > 1 ? 5 : 100);
  const plat::Array& ranges = arrayAt(r, "frameLogRows");
  ASSERT_EQ(ranges.size(), 1u) << jsonString(r);
  EXPECT_EQ(jsonString(ranges[0]), "[0," + std::to_string(rows.size() - 1) + "]");
  EXPECT_GT(intAt(*r.find("pipeline"), "sentAUs"), 0) << jsonString(*r.find("pipeline"));
  for (const char* f : {"motion.csv", "vsync.csv", "dirty-after-motion.csv", "summary.json"})
    EXPECT_TRUE(fs::exists(runDir() / f)) << f;
  expectNothingLeft();
}

// A sender that goes away mid-run loses the rest of the stream; the run
// still ends with its result and files.
TEST_F(StreamRun, ASenderClosingMidRunLeavesTheRunWhole) {
  startSender({}, {"close@1.5"});
  runStream(shortRun());
  const plat::Value r = result();
  ASSERT_TRUE(r.isDict()) << "no result file";
  ASSERT_EQ(r.find("error"), nullptr) << jsonString(r);
  const plat::Value s = senderSummary();
  EXPECT_EQ(textAt(s, "closedBy"), "close");
  EXPECT_GT(intAt(s, "frames"), 0);
  EXPECT_TRUE(fs::exists(runDir() / "summary.json"));
  expectNothingLeft();
}

}  // namespace
}  // namespace pelio::test
