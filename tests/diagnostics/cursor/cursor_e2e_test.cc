// The "cursor" command end to end: the real agent, driven through command
// files on the case's own desktop, with the motion helper stand-in from its
// bundle on an 800 × 500 pt HiDPI 120 Hz virtual display: both passes, the
// shape phase, "seconds" 0, a cursor without image, a failed pass, the
// failures before the passes, bad input; the pointer back home, and no
// display or helper left, on every way out.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/json_output.h"
#include "peers/motion/motion_helper.h"
#include "platform/core/knob.h"
#include "platform/core/value.h"
#include "platform/desktop/cursor.h"
#include "platform/json/json_parser.h"
#include "tests/diagnostics/support/diagnostic_e2e.h"
#include "tests/support/files.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

// Where the pointer is before each command, away from the test display.
const plat::Point kHome{123, 77};

int64_t intAt(const plat::Value& v, std::string_view key) { return at(v, key).asInt().value_or(-1); }

class CursorE2ETest : public DiagnosticE2ETest {
 protected:
  // Runs one "cursor" command with these arguments (the test display's
  // settings added unless "vd" is given), the pointer at home first, and
  // gives its result.
  plat::Value runCursor(plat::Dict args, const std::string& id = "c1") {
    if (!args.contains("vd")) args["vd"] = hiDPIDisplay();
    EXPECT_EQ(plat::desk::warpPointer(kHome), plat::kStatusOK);
    return runCommandFile("cursor", args, id, 90);
  }

  // The pointer back home, and what every diagnostic command leaves.
  void expectHomeAndClean() {
    EXPECT_EQ(plat::desk::pointerLocation(), kHome);
    DiagnosticE2ETest::expectLeftClean();
  }
};

const std::vector<std::string> kPassKeys{"framesDuringMovement", "moveSeconds", "showsCursor"};
const std::vector<std::string> kCostKeys{"CGSCurrentCursorSeed", "NSCursor.currentSystem", "fingerprint"};

// The pointer alone moves: the pass that leaves the cursor out sees no new
// content, the one that shows it gets complete frames.
TEST_F(CursorE2ETest, BothPassesAndTheShapePhase) {
  const plat::Value r = runCursor({{"seconds", 0.5}});
  ASSERT_TRUE(r.isDict()) << "no result";
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"args", "build", "cmd", "display", "elapsedS", "exclusion", "id",
                                                 "motionReady", "shape"}));
  EXPECT_EQ(at(r, "motionReady").asBool(), true);
  EXPECT_EQ(at(at(r, "display"), "modeApplied").asBool(), true);
  const plat::Array* passes = at(r, "exclusion").asArray();
  ASSERT_TRUE(passes && passes->size() == 2);
  for (size_t i = 0; i < 2; ++i) {
    const plat::Value& pass = (*passes)[i];
    EXPECT_EQ(keysOf(pass), kPassKeys);
    EXPECT_EQ(at(pass, "showsCursor").asBool(), i == 1);
    EXPECT_EQ(at(pass, "moveSeconds").asNumber(), 0.5);
  }
  EXPECT_LE(intAt(at((*passes)[0], "framesDuringMovement"), "complete"), 0);  // absent or none
  EXPECT_GT(intAt(at((*passes)[0], "framesDuringMovement"), "idle"), 0);
  EXPECT_GT(intAt(at((*passes)[1], "framesDuringMovement"), "complete"), 10);

  const plat::Value& shape = at(r, "shape");
  EXPECT_EQ(intAt(shape, "polls"), 60);
  EXPECT_GT(intAt(shape, "motionAppCursorSets"), 5);
  EXPECT_GT(intAt(shape, "seedChanges"), 5);
  EXPECT_GT(intAt(shape, "imageFingerprintChanges"), 5);
  EXPECT_EQ(at(shape, "activatedMotionApp").asBool(), false);
  // The helper's two shapes at 2 px/pt (the system arrow may come first).
  const plat::Value& shapes = at(shape, "distinctShapesSeen");
  EXPECT_GT(intAt(shapes, "32x32 pt 16x16 hot 0,0"), 0) << jsonString(shapes);
  EXPECT_GT(intAt(shapes, "48x48 pt 24x24 hot 0,0"), 0) << jsonString(shapes);
  const plat::Value& costs = at(shape, "costUs");
  EXPECT_EQ(keysOf(costs), kCostKeys);
  for (const auto& key : kCostKeys) {
    EXPECT_EQ(at(at(costs, key), "n").asNumber(), 60.0) << key;
    EXPECT_GE(at(at(costs, key), "max").asNumber().value_or(-1), at(at(costs, key), "p50").asNumber().value_or(0));
  }

  // The summary is the result, without the dispatcher's keys.
  auto summary = plat::json::parse(readFile(resultsDir("c1") / "summary.json"));
  ASSERT_TRUE(summary);
  plat::Dict expected = *r.asDict();
  for (const char* key : {"cmd", "elapsedS", "id"}) expected.erase(key);
  EXPECT_EQ(*summary.value, plat::Value(expected));
  EXPECT_NE(readFile(resultsDir("c1") / "motion.log").find(peers::kQuitByControl), std::string::npos);
  expectHomeAndClean();
}

TEST_F(CursorE2ETest, ZeroSecondsMovesNothingAndPollsNothing) {
  const plat::Value r = runCursor({{"seconds", int64_t{0}}, {"activate", true}});
  ASSERT_TRUE(r.isDict()) << "no result";
  EXPECT_EQ(at(at(r, "shape"), "activatedMotionApp").asBool(), true);
  for (const plat::Value& pass : *at(r, "exclusion").asArray()) {
    EXPECT_EQ(keysOf(pass), kPassKeys);
    EXPECT_EQ(at(pass, "moveSeconds").asNumber(), 0.0);
  }
  const plat::Value& shape = at(r, "shape");
  EXPECT_EQ(intAt(shape, "polls"), 0);
  EXPECT_EQ(intAt(shape, "motionAppCursorSets"), 0);
  EXPECT_EQ(intAt(shape, "seedChanges"), 0);
  EXPECT_TRUE(keysOf(at(shape, "distinctShapesSeen")).empty());
  for (const auto& key : kCostKeys) EXPECT_TRUE(keysOf(at(at(shape, "costUs"), key)).empty()) << key;
  // Nothing but the moves to the centre (each pass, the shape phase) and back home.
  const auto trail = plat::desk::warpTrail();
  ASSERT_GE(trail.size(), 4u);
  const size_t n = trail.size();
  EXPECT_EQ(trail[n - 1], kHome);
  EXPECT_NE(trail[n - 2], kHome);
  EXPECT_EQ(trail[n - 3], trail[n - 2]);
  EXPECT_EQ(trail[n - 4], trail[n - 2]);
  expectHomeAndClean();
}

TEST_F(CursorE2ETest, ACursorWithoutImageIsOneShape) {
  plat::knob::set("desk.cursor.image", "none");
  const plat::Value r = runCursor({{"seconds", 0.25}});
  ASSERT_TRUE(r.isDict()) << "no result";
  const plat::Value& shape = at(r, "shape");
  EXPECT_EQ(keysOf(at(shape, "distinctShapesSeen")), (std::vector<std::string>{"no image"}));
  EXPECT_EQ(intAt(at(shape, "distinctShapesSeen"), "no image"), 1);
  EXPECT_EQ(intAt(shape, "imageFingerprintChanges"), 0);
  EXPECT_GT(intAt(shape, "seedChanges"), 0);
  expectHomeAndClean();
}

// The first pass's capture cannot add its output; the second pass and the
// shape phase run.
TEST_F(CursorE2ETest, AFailedPassHoldsItsErrorAndTheRunGoesOn) {
  plat::knob::set("cap.addOutput", "fail", 1);
  const plat::Value r = runCursor({{"seconds", 0.25}});
  ASSERT_TRUE(r.isDict()) << "no result";
  const plat::Array* passes = at(r, "exclusion").asArray();
  ASSERT_TRUE(passes && passes->size() == 2);
  EXPECT_EQ(keysOf((*passes)[0]), (std::vector<std::string>{"error", "showsCursor"}));
  EXPECT_EQ(at((*passes)[0], "showsCursor").asBool(), false);
  EXPECT_FALSE(at((*passes)[0], "error").asString()->empty());
  EXPECT_EQ(keysOf((*passes)[1]), kPassKeys);
  EXPECT_EQ(intAt(at(r, "shape"), "polls"), 30);
  EXPECT_TRUE(fs::exists(resultsDir("c1") / "summary.json"));
  expectHomeAndClean();
}

// The failures before the passes, each by its knob.
TEST_F(CursorE2ETest, FailuresBeforeThePasses) {
  struct Case {
    const char* knob;
    const char* value;
    std::string error;  // its beginning
  };
  int run = 0;
  for (const Case& c : std::vector<Case>{{"desk.vd.create", "nil", "virtual display init failed"},
                                         {"desk.mode.none", "all", "no mode"},
                                         {"rt.spawn.fail", "13", "motion app: Error Domain=posix Code=13"}}) {
    SCOPED_TRACE(c.knob);
    plat::knob::set(c.knob, c.value);
    const std::string id = "f" + std::to_string(++run);
    const plat::Value r = runCursor({{"seconds", 0.25}}, id);
    plat::knob::clear(c.knob);
    ASSERT_TRUE(r.isDict()) << "no result";
    EXPECT_EQ(keysOf(r), (std::vector<std::string>{"cmd", "elapsedS", "error", "id"}));
    EXPECT_EQ(at(r, "error").asString()->rfind(c.error, 0), 0u) << *at(r, "error").asString();
    EXPECT_FALSE(fs::exists(resultsDir(id) / "summary.json"));
    expectHomeAndClean();
  }
}

TEST_F(CursorE2ETest, BadInputIsRefusedBeforeAnythingIsMade) {
  int run = 0;
  for (const plat::Value& seconds : {plat::Value(-1.0), plat::Value(600.5), plat::Value(1e300)}) {
    const std::string id = "b" + std::to_string(++run);
    const plat::Value r = runCursor({{"seconds", seconds}}, id);
    ASSERT_TRUE(r.isDict()) << "no result";
    EXPECT_EQ(keysOf(r), (std::vector<std::string>{"cmd", "elapsedS", "error", "id"}));
    EXPECT_EQ(*at(r, "error").asString(), "invalid argument seconds");
    EXPECT_FALSE(fs::exists(resultsDir(id)));
  }
  // A display the settings refuse is one that cannot be made.
  const plat::Value r = runCursor({{"seconds", 0.25}, {"vd", plat::Dict{{"hiDPI", int64_t{7}}}}}, "b-vd");
  ASSERT_TRUE(r.isDict()) << "no result";
  EXPECT_EQ(*at(r, "error").asString(), "virtual display init failed");
  expectHomeAndClean();
}

}  // namespace
}  // namespace pelio::test
