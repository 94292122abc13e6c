// The "cursor" command end to end: the real agent, driven through command
// files on the case's own desktop, with the motion helper stand-in from its
// bundle on an 800 × 500 pt HiDPI 120 Hz virtual display: both passes, the
// shape phase, "seconds" 0, a cursor without image, a failed pass, the
// failures before the passes, bad input; the pointer back home, and no
// display or helper left, on every way out.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/json_output.h"
#include "diagnostics/cursor_command.h"
#include "display/virtual_display.h"
#include "peers/motion/motion_helper.h"
#include "platform/core/knob.h"
#include "platform/core/value.h"
#include "platform/desktop/cursor.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/window.h"
#include "platform/json/json_parser.h"
#include "tests/agent/agent_process.h"
#include "tests/support/files.h"
#include "tests/support/test_time.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

// Under TSan the agent runs several times slower.
#ifdef PELIO_CURSOR_E2E_TSAN
constexpr double kSlow = 3;
#else
constexpr double kSlow = 1;
#endif

// Where the pointer is before each command, away from the test display.
const plat::Point kHome{123, 77};

plat::Value parse(const std::string& text) {
  auto parsed = plat::json::parse(text);
  return parsed ? *parsed.value : plat::Value();
}

const plat::Value& at(const plat::Value& v, std::string_view key) {
  static const plat::Value kNull;
  const plat::Value* found = v.find(key);
  return found ? *found : kNull;
}

int64_t intAt(const plat::Value& v, std::string_view key) { return at(v, key).asInt().value_or(-1); }

// The keys of an object, sorted.
std::vector<std::string> keysOf(const plat::Value& v) {
  std::vector<std::string> keys;
  if (const plat::Dict* d = v.asDict())
    for (const auto& [k, value] : *d) keys.push_back(k);
  return keys;
}

plat::Dict hiDPIDisplay() {
  auto pair = [](int64_t a, int64_t b) { return plat::Value(plat::Array{plat::Value(a), plat::Value(b)}); };
  return {{"hiDPI", int64_t{1}},
          {"modes", plat::Array{plat::Array{800.0, 500.0, 120.0}}},
          {"maxPixels", pair(1600, 1000)},
          {"wantPixels", pair(1600, 1000)},
          {"wantPoints", pair(800, 500)},
          {"wantHz", 120.0}};
}

class CursorE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened first, so the knobs set here reach the agent and its helper.
    ASSERT_FALSE(plat::desk::openDesktop());
    ASSERT_TRUE(agent_.start());
    ASSERT_TRUE(agent_.waitForLog("agent start build=", 10 * kSlow)) << agent_.stdErr();
  }
  void TearDown() override {
    plat::knob::clearAll();
    if (HasFailure()) std::cerr << "---- agent log ----\n" << agent_.agentLog() << "---- stderr ----\n" << agent_.stdErr();
  }

  // Runs one "cursor" command with these arguments (the test display's
  // settings added unless "vd" is given) and gives its result.
  plat::Value runCursor(plat::Dict args, const std::string& id = "c1") {
    if (!args.contains("vd")) args["vd"] = hiDPIDisplay();
    EXPECT_EQ(plat::desk::warpPointer(kHome), plat::kStatusOK);
    const plat::Dict command{{"cmd", "cursor"}, {"id", id}, {"args", args}};
    agent_.command(id + ".cmd.json", jsonString(plat::Value(command)));
    const fs::path file = agent_.ctl() / (id + ".result.json");
    if (!agent_.waitForFile(file, 90 * kSlow)) return plat::Value();
    return parse(readFile(file));
  }

  fs::path resultsDir(const std::string& id = "c1") const { return agent_.tmp() / "results" / id; }

  // What every way out leaves: the pointer home, no virtual display of
  // this system, no helper window, and an agent that still answers.
  void expectLeftClean() {
    EXPECT_EQ(plat::desk::pointerLocation(), kHome);
    // A destroyed display goes off line a moment after its release.
    EXPECT_TRUE(eventually(
        [] {
          for (uint32_t id : plat::desk::onlineDisplays(32).ids)
            if (plat::desk::vendorNumber(id) == kPelioVendor && plat::desk::modelNumber(id) == kPelioProduct)
              return false;
          return true;
        },
        5 * kSlow))
        << "a virtual display was left on line";
    for (const auto& w : plat::desk::windows(false)) EXPECT_NE(w.ownerName, peers::kMotionOwnerName);
    // Ids are never reused: a claimed file of the same name stays in place.
    const std::string id = "after" + std::to_string(++checks_);
    agent_.command(id + ".cmd.json", R"({"cmd":"status","id":")" + id + R"("})");
    ASSERT_TRUE(agent_.waitForFile(agent_.ctl() / (id + ".result.json"), 10 * kSlow)) << "the agent stopped answering";
    EXPECT_EQ(agent_.waitExit(0), std::nullopt);
  }

  AgentProcess agent_;
  int checks_ = 0;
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
  const plat::Value summary = parse(readFile(resultsDir() / "summary.json"));
  plat::Dict expected = *r.asDict();
  for (const char* key : {"cmd", "elapsedS", "id"}) expected.erase(key);
  EXPECT_EQ(summary, plat::Value(expected));
  EXPECT_NE(readFile(resultsDir() / "motion.log").find(peers::kQuitByControl), std::string::npos);
  expectLeftClean();
}

TEST_F(CursorE2ETest, ZeroSecondsMovesNothingAndPollsNothing) {
  const plat::Value r = runCursor({{"seconds", int64_t{0}}});
  ASSERT_TRUE(r.isDict()) << "no result";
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
  expectLeftClean();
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
  expectLeftClean();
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
  EXPECT_TRUE(fs::exists(resultsDir() / "summary.json"));
  expectLeftClean();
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
    expectLeftClean();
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
  expectLeftClean();
}

}  // namespace
}  // namespace pelio::test
