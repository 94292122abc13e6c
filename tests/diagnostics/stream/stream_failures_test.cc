// Each way out of the stream command's set-up, forced by a knob, an
// argument or a file in the way: its error text, "partial" exactly where
// the run had begun, and nothing left behind (display, helper, capture).
// Arguments out of range are refused before anything is made, and bad
// command files never end the agent.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "agent/json_output.h"
#include "platform/core/knob.h"
#include "tests/diagnostics/stream/stream_fixture.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

struct FailureRow {
  const char* name;
  std::function<void(const fs::path& tmp, plat::Dict& args)> arrange;
  std::string error;  // the whole text, or its start when prefix
  bool prefix;
  bool partial;
};

void PrintTo(const FailureRow& c, std::ostream* os) { *os << c.name; }

class StreamFailure : public StreamE2ETest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(StreamFailure, ReportsItsTextAndLeavesNothing) {
  const FailureRow& c = GetParam();
  plat::Dict args = shortRun();
  args["noLink"] = true;
  c.arrange(agent_.tmp(), args);
  runStream(args);
  const plat::Value r = result();
  ASSERT_TRUE(r.isDict()) << "no result file";
  const std::string error = textAt(r, "error");
  if (c.prefix)
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << jsonString(r);
  else
    EXPECT_EQ(error, c.error) << jsonString(r);
  const plat::Value* partial = r.find("partial");
  EXPECT_EQ(partial != nullptr, c.partial) << jsonString(r);
  if (partial) {
    for (const char* key : {"args", "build", "dir", "hostClock", "mainDisplayBounds", "display"})
      EXPECT_NE(partial->find(key), nullptr) << key;
  }
  EXPECT_FALSE(fs::exists(runDir() / "summary.json"));
  expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StreamFailure,
    ::testing::Values(
        FailureRow{"NoVirtualDisplay", [](auto&, auto&) { plat::knob::set("desk.vd.create", "nil"); },
                   "virtual display init failed", false, false},
        FailureRow{"NoDisplayMode", [](auto&, auto&) { plat::knob::set("desk.mode.none", "all"); },
                   "no display mode", false, false},
        FailureRow{"NoListener",
                   [](const fs::path& tmp, plat::Dict& args) {
                     args.erase("noLink");
                     args["sock"] = (tmp / "nobody.sock").string();
                     args["linkTimeout"] = 0.5;
                   },
                   "pelio-send not reachable on its Unix socket", false, true},
        // A directory in the shared file's place cannot be replaced.
        FailureRow{"HelperCannotStart",
                   [](const fs::path& tmp, plat::Dict&) {
                     fs::create_directories(tmp / "motion.shm" / "in-the-way");
                   },
                   "motion app: ", true, false},
        FailureRow{"EncodersRefuseTheBitrate", [](auto&, plat::Dict& args) { args["bitrateMbps"] = 0.5; },
                   "encoder sessions", false, true},
        FailureRow{"CaptureDoesNotStart", [](auto&, auto&) { plat::knob::set("cap.start", "error:no screen"); },
                   "capture start: ", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamE2ETest, ArgumentsOutOfRangeAreRefusedBeforeAnythingIsMade) {
  // Raw command files, as a host writes them (a number too large for a
  // double makes the file unreadable, so every number here is finite).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"motionSeconds":-1})", "motionSeconds"},
      {R"({"idleSeconds":1e300})", "idleSeconds"},
      {R"({"warmupSeconds":3600,"motionSeconds":3600,"settleSeconds":1})", "settleSeconds"},
      {R"({"linkTimeout":-2})", "linkTimeout"},
      {R"({"restartEvery":1e12})", "restartEvery"},
  };
  int n = 0;
  for (const auto& [args, key] : cases) {
    const std::string id = "bad" + std::to_string(n++);
    agent_.command(id + ".cmd.json", R"({"cmd":"stream","id":")" + id + R"(","args":)" + args + "}");
    const plat::Value r = result(id, 15);
    ASSERT_TRUE(r.isDict()) << args;
    EXPECT_EQ(textAt(r, "error"), "invalid argument " + key) << jsonString(r);
    EXPECT_EQ(r.find("partial"), nullptr);
    EXPECT_FALSE(fs::exists(runDir(id))) << "the results folder was made for " << args;
  }
  expectNothingLeft();
}

TEST_F(StreamE2ETest, ArgumentsOfTheWrongKindTakeTheirDefaults) {
  plat::Dict args = shortRun();
  args["noLink"] = true;
  for (const char* key : {"codec", "stripeHeights", "recover", "restartMode", "guardRestart"}) args[key] = 5;
  for (const char* key : {"queueDepth", "bitrateMbps", "monitor", "fullFrameLog", "encode", "linkTimeout"})
    args[key] = "x";
  args["windowLevel"] = plat::Array{1};
  runStream(args);
  const plat::Value r = result();
  ASSERT_TRUE(r.isDict()) << "no result file";
  ASSERT_EQ(r.find("error"), nullptr) << jsonString(r);
  EXPECT_EQ(intAt(*r.find("streamConfig"), "queueDepth"), 3) << jsonString(*r.find("streamConfig"));
  EXPECT_EQ(arrayAt(r, "encoders").size(), 2u);
  EXPECT_TRUE(arrayAt(r, "monitorEvents").empty());
  EXPECT_TRUE(guardEnabled(r)) << "\"recover\" that is not a list leaves the guard on";
  EXPECT_EQ(r.find("frameLogRows"), nullptr);
  EXPECT_GT(intAt(*r.find("pipeline"), "sentAUs"), 0);
  expectNothingLeft();
}

}  // namespace
}  // namespace pelio::test
