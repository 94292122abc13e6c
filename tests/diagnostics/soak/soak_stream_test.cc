// The soak stream in process: its start on the main display, its size, the
// ways its start fails, a stop during the start, a late start completion,
// a stop by the system and the restart by the next minute report.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "diagnostics/soak.h"
#include "platform/capture/capture_error.h"
#include "platform/capture/recorder.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"
#include "stream/capture_start_attempt.h"
#include "tests/diagnostics/soak/soak_fixture.h"
#include "tests/support/test_time.h"

namespace pelio::test {
namespace {

namespace admin = plat::desk::admin;
using SoakStream = SoakFixture;

// The soak stream is the only capture stream of the process.
std::optional<plat::cap::RecordedStream> lastStream() {
  auto streams = plat::cap::recorder().streams();
  if (streams.empty()) return std::nullopt;
  return streams.back();
}

// The stream's start completion came, with success or an error.
bool startAnswered() {
  auto s = lastStream();
  if (!s) return false;
  for (const auto& call : s->calls)
    if (call.text == "start completed" || call.text.rfind("start failed", 0) == 0) return true;
  return false;
}

TEST_F(SoakStream, StartsOneSmallStreamOfTheMainDisplayAndStopsIt) {
  Soak soak;
  ASSERT_TRUE(startStreaming(soak)) << testing::PrintToString(kinds());
  auto stream = lastStream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(plat::cap::recorder().streams().size(), 1u);
  EXPECT_EQ(stream->displayID, plat::desk::mainDisplay());
  ASSERT_FALSE(stream->configurations.empty());
  const plat::cap::StreamConfiguration& c = stream->configurations.front().config;
  // The default main display is 1512 × 982 points.
  EXPECT_EQ(c.width, 378);
  EXPECT_EQ(c.height, 245);
  EXPECT_EQ(c.minimumFrameInterval.value, 1);
  EXPECT_EQ(c.minimumFrameInterval.timescale, 1);
  EXPECT_FALSE(c.showsCursor);
  EXPECT_EQ(c.queueDepth, 3);
  EXPECT_EQ(c.pixelFormat, plat::cap::kFormatBGRA);
  EXPECT_EQ(liveStreams(), 1u);

  // A second start neither writes "soak-start" again nor starts a stream.
  soak.start();
  soak.stop("command");
  EXPECT_TRUE(waitNoLiveStream());
  drain(soak);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"soak-start", "stream-started", "soak-stop"}));
  EXPECT_EQ(plat::cap::recorder().streams().size(), 1u);
}

struct SizeCase {
  int64_t width, height;
  int64_t streamWidth, streamHeight;
};

std::string sizeName(const testing::TestParamInfo<SizeCase>& info) {
  return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
}

// A desktop whose one display has the case's size.
class SoakStreamSize : public SoakFixture, public testing::WithParamInterface<SizeCase> {
 protected:
  void SetUp() override {
    const std::string w = std::to_string(GetParam().width), h = std::to_string(GetParam().height);
    // Before the desktop is made, which reads it; no thread of the test runs yet.
    ::setenv("PLAT_DESKTOP_CONFIG",
             (R"({"displays":[{"name":"Test","origin":[0,0],"modes":[{"points":[)" + w + "," + h +
              R"(],"pixels":[)" + w + "," + h + R"(],"hz":60}],"current":0}],"permission":true})")
                 .c_str(),
             1);
    SoakFixture::SetUp();
  }
};

// A quarter of each side, 64 below 260.
TEST_P(SoakStreamSize, IsAQuarterOfTheMainDisplay) {
  const SizeCase c = GetParam();
  ASSERT_EQ(plat::desk::pixelsWide(plat::desk::mainDisplay()), c.width);
  Soak soak;
  ASSERT_TRUE(startStreaming(soak)) << testing::PrintToString(kinds());
  auto stream = lastStream();
  ASSERT_TRUE(stream && !stream->configurations.empty());
  EXPECT_EQ(stream->displayID, plat::desk::mainDisplay());
  EXPECT_EQ(stream->configurations.front().config.width, c.streamWidth);
  EXPECT_EQ(stream->configurations.front().config.height, c.streamHeight);
  soak.stop("command");
}

INSTANTIATE_TEST_SUITE_P(Sides, SoakStreamSize,
                         testing::Values(SizeCase{2560, 1600, 640, 400}, SizeCase{259, 300, 64, 75},
                                         SizeCase{260, 259, 65, 64}, SizeCase{261, 1, 65, 64}),
                         sizeName);

TEST_F(SoakStream, WithoutTheMainDisplayInTheListTheFirstListedIsTaken) {
  const plat::desk::DisplayId builtin = plat::desk::mainDisplay();
  admin::DisplaySpec spec;
  spec.modes = {plat::desk::Mode{.pointWidth = 800, .pointHeight = 600, .pixelWidth = 800, .pixelHeight = 600,
                                 .refreshHz = 60}};
  const plat::desk::DisplayId other = admin::addDisplay(spec);
  ASSERT_NE(other, 0u);
  plat::knob::set("cap.content.noMain", "1");
  Soak soak;
  ASSERT_TRUE(startStreaming(soak)) << testing::PrintToString(kinds());
  auto stream = lastStream();
  ASSERT_TRUE(stream);
  EXPECT_NE(stream->displayID, builtin);
  EXPECT_EQ(stream->displayID, other);
  soak.stop("command");
}

struct FailureCase {
  const char* what;
  std::vector<std::pair<const char*, const char*>> knobs;
  // The start's time limit (PELIO_CAPTURE_START_TIMEOUT), when it matters.
  const char* timeout;
  std::string error;
};

class SoakStreamFailure : public SoakFixture, public testing::WithParamInterface<FailureCase> {};

// Each failure is one "stream-start-failed" line with its text; the test
// stays active with no stream, and nothing is left capturing.
TEST_P(SoakStreamFailure, IsReportedWithItsText) {
  const FailureCase& c = GetParam();
  // Before any thread of the test reads the environment.
  if (c.timeout) ::setenv("PELIO_CAPTURE_START_TIMEOUT", c.timeout, 1);
  for (const auto& [name, value] : c.knobs) plat::knob::set(name, value);
  Soak soak;
  soak.start();
  ASSERT_TRUE(waitForEvents("stream-start-failed", 1)) << testing::PrintToString(kinds());
  EXPECT_EQ(textAt(lastEvent("stream-start-failed"), "error"), c.error) << c.what;
  EXPECT_TRUE(soak.active());
  EXPECT_TRUE(waitNoLiveStream()) << c.what;
  EXPECT_TRUE(eventsOf("stream-started").empty());
  soak.stop("command");
}

const plat::Error kStartError = plat::cap::makeError(plat::cap::kErrFailedToStart, "boom");

INSTANTIATE_TEST_SUITE_P(
    Ways, SoakStreamFailure,
    testing::Values(
        FailureCase{"content error", {{"cap.content", "error:-3805:no listing"}}, nullptr,
                    plat::cap::makeError(-3805, "no listing").description()},
        FailureCase{"no displays", {{"cap.content.empty", "1"}}, nullptr, "no displays"},
        FailureCase{"output refused", {{"cap.addOutput", "fail"}}, nullptr,
                    plat::cap::makeError(plat::cap::kErrAddOutput, plat::cap::kTextAddOutputFailed).description()},
        FailureCase{"start error", {{"cap.start", "error:boom"}}, nullptr, kStartError.description()},
        FailureCase{"no completion", {{"cap.start", "never"}}, "0.3", std::string(kAttemptNoStart)},
        FailureCase{"content never answers", {{"cap.content", "hang"}}, "0.3", std::string(kAttemptNoStart)}),
    [](const testing::TestParamInfo<FailureCase>& info) { return caseName(info.param.what); });

TEST_F(SoakStream, AStopDuringThePendingStartCancelsIt) {
  plat::knob::set("cap.start", "never");
  Soak soak;
  soak.start();
  // The stream is made and asked to start before the stop comes.
  ASSERT_TRUE(eventually([] { auto s = lastStream(); return s && s->called("startCapture"); }, 5));
  soak.stop("test r1");
  ASSERT_TRUE(waitForEvents("stream-start-failed", 1)) << testing::PrintToString(kinds());
  EXPECT_EQ(textAt(lastEvent("stream-start-failed"), "error"), kAttemptCancelled);
  EXPECT_EQ(textAt(lastEvent("soak-stop"), "reason"), "test r1");
  EXPECT_TRUE(waitNoLiveStream());
  EXPECT_FALSE(soak.active());
}

// A completion after the time limit stops the stream it started.
TEST_F(SoakStream, ALateStartCompletionStopsItsStream) {
  ::setenv("PELIO_CAPTURE_START_TIMEOUT", "0.3", 1);
  plat::knob::set("cap.start", "late:900");
  Soak soak;
  soak.start();
  ASSERT_TRUE(waitForEvents("stream-start-failed", 1)) << testing::PrintToString(kinds());
  EXPECT_EQ(textAt(lastEvent("stream-start-failed"), "error"), kAttemptNoStart);
  // Once the start has an outcome, nothing is left capturing.
  ASSERT_TRUE(eventually([] { return startAnswered(); }, 5));
  EXPECT_TRUE(waitNoLiveStream());
  EXPECT_TRUE(soak.active());
  soak.stop("command");
}

TEST_F(SoakStream, AStopByTheSystemIsReportedAndTheNextMinuteReportRestarts) {
  Soak soak;
  ASSERT_TRUE(startStreaming(soak)) << testing::PrintToString(kinds());
  plat::knob::set("cap.stopWithError", "now");
  ASSERT_TRUE(waitForEvents("stream-stopped", 1)) << testing::PrintToString(kinds());
  plat::knob::clear("cap.stopWithError");
  const plat::Value stopped = lastEvent("stream-stopped");
  const plat::Error expected = plat::cap::makeError(plat::cap::kErrSystemStoppedStream, plat::cap::kTextStoppedBySystem);
  EXPECT_EQ(textAt(stopped, "error"), expected.description());
  EXPECT_EQ(*stopped.find("code"), plat::Value(expected.code));
  EXPECT_EQ(textAt(stopped, "domain"), expected.domain);
  EXPECT_EQ(keysOf(stopped), (std::vector<std::string>{"code", "domain", "error", "kind", "pid", "ts"}));
  EXPECT_TRUE(waitNoLiveStream());

  // The report shows the stopped stream and the restarts before its own,
  // then starts the stream again and waits for it.
  tick(soak);
  const plat::Value first = lastEvent("minute");
  EXPECT_EQ(textAt(first, "stream"), "stopped");
  EXPECT_EQ(*first.find("restarts"), plat::Value(0));
  EXPECT_EQ(eventsOf("stream-started").size(), 2u);
  EXPECT_EQ(liveStreams(), 1u);

  tick(soak);
  const plat::Value second = lastEvent("minute");
  EXPECT_EQ(textAt(second, "stream"), "running");
  EXPECT_EQ(*second.find("restarts"), plat::Value(1));
  EXPECT_EQ(eventsOf("stream-started").size(), 2u);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"soak-start", "stream-started", "stream-stopped", "minute",
                                               "stream-started", "minute"}));
  soak.stop("command");
  EXPECT_TRUE(waitNoLiveStream());
}

// A report that finds the start still waiting counts a restart; the
// start it begins returns at once, as one is already under way.
TEST_F(SoakStream, AReportDuringAPendingStartCountsARestartAndStartsNoSecondStream) {
  plat::knob::set("cap.start", "never");
  Soak soak;
  soak.start();
  ASSERT_TRUE(eventually([] { auto s = lastStream(); return s && s->called("startCapture"); }, 5));
  tick(soak);
  tick(soak);
  auto minutes = eventsOf("minute");
  ASSERT_EQ(minutes.size(), 2u);
  EXPECT_EQ(textAt(minutes[0], "stream"), "stopped");
  EXPECT_EQ(*minutes[0].find("restarts"), plat::Value(0));
  EXPECT_EQ(*minutes[1].find("restarts"), plat::Value(1));
  EXPECT_EQ(plat::cap::recorder().streams().size(), 1u);
  soak.stop("command");
  EXPECT_TRUE(waitForEvents("stream-start-failed", 1));
  EXPECT_TRUE(waitNoLiveStream());
}

// The object may go with its start still pending: nothing it started is
// left capturing and no late callback touches it.
TEST_F(SoakStream, DestroyingItDuringAStartLeavesNothingRunning) {
  plat::knob::set("cap.start", "late:300");
  {
    Soak soak;
    soak.start();
    ASSERT_TRUE(eventually([] { auto s = lastStream(); return s && s->called("startCapture"); }, 5));
  }
  EXPECT_TRUE(waitNoLiveStream());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(liveStreams(), 0u);
  EXPECT_TRUE(eventsOf("stream-started").empty());
}

}  // namespace
}  // namespace pelio::test
