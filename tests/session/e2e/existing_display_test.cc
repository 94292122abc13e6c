// Sessions that ask for the existing main display ("arrangement":
// "existing"): the main display is streamed as it is, no virtual display is
// made, nothing is made main or restored, and a resize request is dropped.
// When the main display has no current mode, a virtual display is made
// after all and streamed where the system put it, never made main.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/json_output.h"
#include "display/arrangement.h"
#include "platform/core/knob.h"
#include "platform/desktop/cursor.h"
#include "platform/desktop/displays.h"
#include "tests/session/e2e/session_fixture.h"
#include "tests/support/files.h"
#include "tests/support/test_time.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

using ExistingDisplayTest = SessionE2ETest;

// The minute is a backstop: a session that misses its cancel ends by itself with "maxSeconds",
// which then differs from the expected kWithdrawn.
plat::Dict existing() {
  return plat::Dict{{"arrangement", plat::Value("existing")}, {"maxSeconds", plat::Value(60.0)}};
}

TEST_F(ExistingDisplayTest, TheMainDisplayIsStreamedAsItIsAndKept) {
  // The request comes once the session streams; it is dropped, as there is
  // no virtual display to resize.
  startSender({.cues = {cueAt("resize=800,500,1,60", 3)}});
  // The mode and the arrangement are read before the session starts, so the later comparisons are
  // with a desktop the session has not touched yet.
  const auto mode = plat::desk::currentMode(mainBefore_);
  ASSERT_TRUE(mode.has_value());
  const plat::Array arrangementBefore = Arrangement::describe();
  runSession(existing());
  ASSERT_TRUE(waitStreaming()) << agent_.agentLog();
  EXPECT_TRUE(pelioDisplays().empty()) << "a virtual display was made for \"existing\"";
  EXPECT_TRUE(fs::exists(arrangementFile())) << "the arrangement is saved while the session runs";
  // The pointer was put in the middle of the streamed display.
  const plat::Rect b = plat::desk::bounds(mainBefore_);
  // Only the last warp counts. The origin is added because a display need not start at zero: one
  // at (100, 50) of 1440x900 has its middle at (820, 500).
  const auto trail = plat::desk::warpTrail();
  ASSERT_FALSE(trail.empty()) << "the pointer was not moved";
  EXPECT_EQ(trail.back().x, b.origin.x + b.size.width / 2);
  EXPECT_EQ(trail.back().y, b.origin.y + b.size.height / 2);
  // Past the request's cue, still streaming the same display.
  std::this_thread::sleep_for(std::chrono::duration<double>(wait(3.5)));
  EXPECT_TRUE(pelioDisplays().empty());
  EXPECT_EQ(plat::desk::mainDisplay(), mainBefore_);
  cancel();

  const plat::Value r = result();
  expectTornDown(r, kWithdrawn, false);
  // Exactly the keys of this road: no settle report, nothing made main,
  // restored or failed.
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"args", "arrangementAfter", "arrangementBefore", "build",
                                                 "captureRestarts", "cmd", "cursorImagesSent", "displayRestored",
                                                 "elapsedS", "encoders", "end", "id", "mode", "otherWindowsChecked",
                                                 "otherWindowsMoved", "pipeline", "seconds"}))
      << jsonString(r);
  // Pixels and points are checked apart, since a scaled mode has more pixels than points and a
  // mix-up would pass on a display where they are equal.
  EXPECT_EQ(intsAt(r, "mode", "pixels"), (std::vector<int64_t>{mode->pixelWidth, mode->pixelHeight}));
  EXPECT_EQ(intsAt(r, "mode", "points"), (std::vector<int64_t>{mode->pointWidth, mode->pointHeight}));
  EXPECT_TRUE(has(r, "encoders"));
  EXPECT_EQ(intOf(r, "captureRestarts"), 0);
  EXPECT_EQ(intOf(r, "cursorImagesSent"), 1) << "the cursor at start, and no change since";
  const plat::Value* after = r.find("arrangementAfter");
  ASSERT_NE(after, nullptr);
  // Comparing the JSON texts covers all that describe() reports for the displays, including their
  // order.
  EXPECT_EQ(jsonString(*after), jsonString(plat::Value(arrangementBefore))) << "the displays moved";

  const std::string log = agent_.agentLog();
  // The newline is part of the search so that the id must end there: "id=1\n" is not found in a
  // line that ends in "id=12\n".
  EXPECT_NE(log.find(" s: using existing main display id=" + std::to_string(mainBefore_) + "\n"), std::string::npos)
      << log;
  // The two looks at pelioDisplays() see single moments. The log covers the whole run, so a
  // display made and removed between them would show here.
  EXPECT_EQ(countOf(log, " s: vd created id="), 0);
  EXPECT_NE(log.find("session s1: streaming display " + std::to_string(mainBefore_) + " (" +
                     std::to_string(mode->pixelWidth) + "x" + std::to_string(mode->pixelHeight) +
                     ", "),
            std::string::npos)
      << log;
  // True because the streamed display was the main one all along; the key list above has no
  // "makeMain".
  EXPECT_NE(log.find(", main true)"), std::string::npos);
  // The restore step logs its match even though no display was moved, and the result carries
  // "displayRestored" but no "restore".
  EXPECT_NE(log.find(" s: arrangement restored matches=true\n"), std::string::npos);

  const plat::Value summary = senderSummary();
  ASSERT_TRUE(summary.isDict());
  EXPECT_EQ(textOf(summary, "closedBy"), "peer");
  EXPECT_EQ(intOf(summary, "configs"), 1) << "the resize request was not dropped";
  const plat::Value* config = summary.find("lastConfig");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(intOf(*config, "width"), int64_t(mode->pixelWidth));
  EXPECT_EQ(intOf(*config, "height"), int64_t(mode->pixelHeight));
  // The fallback test below expects 240 for the same key, as a virtual display exists there.
  EXPECT_EQ(intOf(*config, "resize_max_hz"), 0) << "no resizes without a virtual display";
  ASSERT_NE(config->find("virtualDisplayIsMain"), nullptr);
  EXPECT_EQ(config->find("virtualDisplayIsMain")->asBool(), true) << jsonString(*config);
  auto resizes = requestsOf(summary, "resize=800,500,1,60");
  // One listed request proves that the cue was really sent. Without this, a single configuration
  // would also be seen if the sender had never asked. The assertion also guards the index on the
  // next line.
  ASSERT_EQ(resizes.size(), 1u) << jsonString(summary);
  EXPECT_EQ(resizes[0].find("configAfterRequest")->asBool(), false);
  EXPECT_GT(intOf(summary, "frames"), 0);
  EXPECT_EQ(intOf(summary, "decodeErrors"), 0);
  // The result counted one image as sent; the sender counts what reached it, so the two together
  // show that none was lost or doubled.
  EXPECT_EQ(intOf(summary, "cursors"), 1);
  EXPECT_EQ(sender_->exitStatus(), 0) << sender_->stdErr();
  expectAgentAnswers();
}

TEST_F(ExistingDisplayTest, AMainDisplayWithoutAModeGetsAVirtualDisplayThatIsNeverMadeMain) {
  startSender();
  // The knob holds the id of the main display and is set before the session starts, because the
  // session chooses between the main display and a virtual one at its start.
  plat::knob::set("desk.mode.none", std::to_string(mainBefore_));
  // The small description matters although "existing" is asked for: the virtual display made
  // instead takes its 640x400 from it. With existing() there would be no such size to wait for.
  plat::Dict args = smallDisplay();
  args["arrangement"] = plat::Value("existing");
  runSession(args);
  ASSERT_TRUE(waitStreaming("640x400")) << agent_.agentLog();
  const auto displays = pelioDisplays();
  ASSERT_EQ(displays.size(), 1u) << "no virtual display in place of the main display";
  EXPECT_NE(plat::desk::mainDisplay(), displays.front()) << "made main although \"existing\" was asked for";
  cancel();

  const plat::Value r = result();
  ASSERT_TRUE(r.isDict()) << agent_.agentLog();
  EXPECT_EQ(textOf(r, "end"), kWithdrawn) << jsonString(r);
  // "display" and "restore" appear only on the road with a virtual display; the first test's exact
  // key list has neither.
  EXPECT_TRUE(has(r, "display")) << "no settle report";
  EXPECT_TRUE(has(r, "restore"));
  EXPECT_FALSE(has(r, "makeMain")) << jsonString(r);
  EXPECT_FALSE(has(r, "error"));
  EXPECT_EQ(intsAt(r, "mode", "pixels"), (std::vector<int64_t>{640, 400}));
  const std::string log = agent_.agentLog();
  EXPECT_EQ(countOf(log, "using existing main display"), 0);
  EXPECT_NE(log.find(" s: vd created id=" + std::to_string(displays.front()) + " "), std::string::npos);
  EXPECT_NE(log.find(", main false)"), std::string::npos) << log;
  // The display may go off line a little after the result is written, so its end is polled for.
  // The main display is compared only after that.
  EXPECT_TRUE(eventually([] { return pelioDisplays().empty(); }, wait(3))) << "a virtual display was left on line";
  EXPECT_EQ(plat::desk::mainDisplay(), mainBefore_);

  const plat::Value summary = senderSummary();
  ASSERT_TRUE(summary.isDict());
  const plat::Value* config = summary.find("lastConfig");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(intOf(*config, "resize_max_hz"), 240);
  // The sender must be told that it is not the main display, in agreement with "main false" in the
  // log.
  EXPECT_EQ(config->find("virtualDisplayIsMain")->asBool(), false);
  EXPECT_EQ(intOf(summary, "decodeErrors"), 0);
  plat::knob::clear("desk.mode.none");
  expectAgentAnswers();
}

}  // namespace
}  // namespace pelio::test
