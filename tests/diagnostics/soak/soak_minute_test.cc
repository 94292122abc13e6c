// The minute report in process: its fields, the frame counts by status, the
// permission-prompt windows, the login session, the bounded content
// request, one report at a time, and the timer on a short interval.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "diagnostics/soak.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/permission.h"
#include "platform/runtime/main_loop.h"
#include "tests/diagnostics/soak/soak_fixture.h"
#include "tests/support/test_time.h"

namespace pelio::test {
namespace {

namespace admin = plat::desk::admin;
using SoakMinute = SoakFixture;

// The twelve fields of the report plus "kind", "pid" and "ts". The names must stay sorted, because
// keysOf returns them in key order and the lists are compared whole.
const std::vector<std::string> kMinuteKeys = {
    "frames",      "kind",    "lastFrameAgeS",    "mainDisplayAsleep", "newPromptWindows", "onConsole",
    "pid",         "preflight", "promptWindows",  "restarts",          "screenLocked",     "shareableContent",
    "stream",      "ts",      "uptimeS"};

// Returns a copy because callers pass the temporary that lastEvent gives them; a reference into it
// would dangle. A report without "frames" looks the same as one that counted nothing.
plat::Dict framesOf(const plat::Value& minute) {
  const plat::Value* f = minute.find("frames");
  return f && f->asDict() ? *f->asDict() : plat::Dict();
}

// Only the owner and the layer vary, as these two make up a report's entry, such as
// "Finder|layer0". The returned number is what the per-window knobs are named by.
plat::desk::WindowNumber addOwnedWindow(std::string_view owner, int32_t layer) {
  return admin::addWindow(4242, owner, plat::desk::mainDisplay(), plat::Rect{{100, 100}, {200, 100}}, layer, 1.0,
                          true, 0xFF808080);
}

// Covers both inactive states: the first tick comes before any start, the second after a stop. The
// start and stop write lines of their own, so only the "minute" lines are checked.
TEST_F(SoakMinute, InactiveItWritesNothing) {
  Soak soak;
  tick(soak);
  soak.start();
  soak.stop("command");
  tick(soak);
  drain(soak);
  EXPECT_TRUE(eventsOf("minute").empty()) << testing::PrintToString(kinds());
}

TEST_F(SoakMinute, TheReportOfARunningStreamHasItsTwelveFields) {
  Soak soak;
  ASSERT_TRUE(startStreaming(soak));
  // At most a frame a second: a second and a half brings samples.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  tick(soak);
  const plat::Value m = lastEvent("minute");
  // This also proves that the two prompt lists are present, which the emptiness checks below
  // cannot tell from missing keys.
  EXPECT_EQ(keysOf(m), kMinuteKeys);
  EXPECT_EQ(*m.find("preflight"), plat::Value(true));
  EXPECT_EQ(textAt(m, "stream"), "running");
  EXPECT_EQ(*m.find("restarts"), plat::Value(0));
  EXPECT_EQ(textAt(m, "shareableContent"), "ok");
  EXPECT_EQ(*m.find("mainDisplayAsleep"), plat::Value(false));
  EXPECT_EQ(*m.find("screenLocked"), plat::Value(false));
  EXPECT_EQ(*m.find("onConsole"), plat::Value(true));
  EXPECT_TRUE(textsAt(m, "promptWindows").empty());
  EXPECT_TRUE(textsAt(m, "newPromptWindows").empty());
  ASSERT_TRUE(m.find("uptimeS")->isInt());
  // The stream was already running before the sleep of 1.5 s, so the uptime in whole seconds is at
  // least 1.
  EXPECT_GE(*m.find("uptimeS")->asInt(), 1);
  // The age is null until a first frame has come, so its kind is asserted before the value is
  // dereferenced.
  ASSERT_TRUE(m.find("lastFrameAgeS")->isInt()) << m.description();
  EXPECT_GE(*m.find("lastFrameAgeS")->asInt(), 0);
  EXPECT_LE(*m.find("lastFrameAgeS")->asInt(), 5);
  const plat::Dict frames = framesOf(m);
  ASSERT_FALSE(frames.empty()) << m.description();
  // Without a script the stream delivers only these two statuses. A status that had no samples is
  // expected to be left out, not listed with 0.
  for (const auto& [name, n] : frames) {
    EXPECT_TRUE(name == "complete" || name == "idle") << name;
    EXPECT_GE(n.asInt().value_or(0), 1) << name;
  }
  EXPECT_GE(frames.count("complete"), 1u);
  soak.stop("command");
}

// Counts are taken by the report: samples before it are not counted again.
TEST_F(SoakMinute, EachReportCountsOnlyTheSamplesSinceThePreviousOne) {
  Soak soak;
  ASSERT_TRUE(startStreaming(soak));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  soak.stop("test r1");
  // Stopped, the stream delivers nothing more; the next run reports what
  // the last one left.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The second run's start never completes, so it adds no frames of its own. Whatever the first
  // tick reports was counted in the first run, and since that tick takes the counts, the second
  // tick must find none.
  plat::knob::set("cap.start", "never");
  soak.start();
  tick(soak);
  const plat::Dict carried = framesOf(lastEvent("minute"));
  EXPECT_FALSE(carried.empty());
  EXPECT_GE(carried.count("complete"), 1u);
  tick(soak);
  EXPECT_TRUE(framesOf(lastEvent("minute")).empty());
  soak.stop("command");
}

// Every frame status has its name; samples without one, or with one of the
// wrong kind, count as -1; samples of other outputs do not count.
TEST_F(SoakMinute, FramesAreCountedUnderTheirStatusNames) {
  // Knob values in the shared desktop are short: the script is a file.
  const auto script = logs_.parent_path() / "script.json";
  // Statuses 0 to 5 give the six plain names, 7 has no name and shows as "status7", and the
  // samples without a usable status fall under "status-1". The last sample would show up as
  // "status12" if the audio output were counted.
  std::ofstream(script) << R"({"loop":true,"samples":[{"status":0},{"status":1},{"status":2},{"status":3},)"
                           R"({"status":4},{"status":5},{"status":7},{"status":-1},{"status":null},{"status":"x"},)"
                           R"({"status":1.0},{"attachments":"absent"},{"attachments":"empty"},)"
                           R"({"attachments":"notDict"},{"status":12,"output":"audio"}]})";
  plat::knob::set("cap.script", "@" + script.string());
  Soak soak;
  ASSERT_TRUE(startStreaming(soak));
  // The script loops, so the counts depend on timing and only the names are compared exactly. The
  // wait has to cover at least the first eight samples, which between them bring all eight names.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  tick(soak);
  std::vector<std::string> names;
  for (const auto& [name, n] : framesOf(lastEvent("minute"))) {
    names.push_back(name);
    EXPECT_GE(n.asInt().value_or(0), 1) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"blank", "complete", "idle", "started", "status-1", "status7",
                                             "stopped", "suspended"}));
  soak.stop("command");
}

// Permission is taken away before the start, so the first attempt fails by itself. The first tick
// reports that state and then retries, which makes the second failure line; the second tick shows
// that retry as one restart.
TEST_F(SoakMinute, WithoutPermissionItAlertsAndKeepsRetrying) {
  plat::desk::setCapturePermitted(false);
  Soak soak;
  soak.start();
  ASSERT_TRUE(waitForEvents("stream-start-failed", 1));
  tick(soak);
  const plat::Value m = lastEvent("minute");
  std::vector<std::string> keys = kMinuteKeys;
  // "alert" sorts before "frames", so putting it in front keeps the list in key order.
  keys.insert(keys.begin(), "alert");
  EXPECT_EQ(keysOf(m), keys);
  EXPECT_EQ(textAt(m, "alert"), "preflight false");
  EXPECT_EQ(*m.find("preflight"), plat::Value(false));
  EXPECT_EQ(textAt(m, "shareableContent"),
            "error PlatScreenCaptureErrorDomain -3801: screen capture not permitted");
  EXPECT_EQ(textAt(m, "stream"), "stopped");
  EXPECT_TRUE(m.find("lastFrameAgeS")->isNull());
  EXPECT_EQ(*lastEvent("soak-start").find("preflight"), plat::Value(false));
  // The report's own retry failed again.
  EXPECT_EQ(eventsOf("stream-start-failed").size(), 2u);
  tick(soak);
  EXPECT_EQ(*lastEvent("minute").find("restarts"), plat::Value(1));
  soak.stop("command");
}

TEST_F(SoakMinute, AContentErrorShowsOnlyInItsField) {
  Soak soak;
  ASSERT_TRUE(startStreaming(soak));
  // Set only once the stream runs, because the start needs the listing too. The report's own
  // request then fails alone, and a running stream needs no restart: still one "stream-started"
  // line and one live stream.
  plat::knob::set("cap.content", "error:-3805:listing failed");
  tick(soak);
  const plat::Value m = lastEvent("minute");
  EXPECT_EQ(textAt(m, "shareableContent"), "error PlatScreenCaptureErrorDomain -3805: listing failed");
  EXPECT_EQ(textAt(m, "stream"), "running");
  EXPECT_EQ(eventsOf("stream-started").size(), 1u);
  EXPECT_EQ(liveStreams(), 1u);
  soak.stop("command");
}

// The listing is waited for at most the start's time limit.
TEST_F(SoakMinute, AListingThatNeverAnswersIsATimeout) {
  ::setenv("PELIO_CAPTURE_START_TIMEOUT", "0.5", 1);
  // Made after the variable is set, so that the limit of 0.5 s applies to it. The bound of 5 s
  // below leaves room for a loaded machine and still catches a report that waits without a limit.
  Soak soak;
  ASSERT_TRUE(startStreaming(soak));
  plat::knob::set("cap.content", "hang");
  auto began = SteadyClock::now();
  tick(soak);
  EXPECT_LT(secondsSince(began), 5.0);
  EXPECT_EQ(textAt(lastEvent("minute"), "shareableContent"), "error timeout");
  // Clearing the knob releases the thread that still hangs in the listing.
  plat::knob::clear("cap.content");
  soak.stop("command");
}

// A firing while a report runs is skipped.
TEST_F(SoakMinute, OneReportAtATime) {
  Soak soak;
  ASSERT_TRUE(startStreaming(soak));
  // The delay keeps one report inside its listing for 800 ms, and the other tick comes about 200
  // ms after the thread is made, so the two overlap. Whichever gets in first, the other must write
  // nothing.
  plat::knob::set("cap.content", "delay:800");
  std::thread other([&soak] { tick(soak); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  tick(soak);
  // The count is right only after the join, since the thread's tick also waits for its line to
  // reach the file.
  other.join();
  EXPECT_EQ(eventsOf("minute").size(), 1u);
  plat::knob::clear("cap.content");
  // One more report after the overlap shows that the skip lasts only as long as the running
  // report.
  tick(soak);
  EXPECT_EQ(eventsOf("minute").size(), 2u);
  soak.stop("command");
}

TEST_F(SoakMinute, PromptWindowsAreListedAndNewOnesOnceEach) {
  addOwnedWindow("UserNotificationCenter", 0);
  addOwnedWindow("universalaccessauthwarn", 3);  // any case
  addOwnedWindow("My TCC Helper", 8);            // anywhere in the name
  addOwnedWindow("Finder", 0);
  Soak soak;
  ASSERT_TRUE(startStreaming(soak));
  // In byte order, capitals come before small letters, so "universalaccessauthwarn" is last.
  // "Finder" is no prompt owner and is missing.
  const std::vector<std::string> listed = {"My TCC Helper|layer8", "UserNotificationCenter|layer0",
                                           "universalaccessauthwarn|layer3"};
  tick(soak);
  EXPECT_EQ(textsAt(lastEvent("minute"), "promptWindows"), listed);
  EXPECT_EQ(textsAt(lastEvent("minute"), "newPromptWindows"), listed);
  tick(soak);
  EXPECT_EQ(textsAt(lastEvent("minute"), "promptWindows"), listed);
  EXPECT_TRUE(textsAt(lastEvent("minute"), "newPromptWindows").empty());
  addOwnedWindow("SecurityAgent", 1000);
  addOwnedWindow("UserNotificationCenter", 0);  // the same entry again
  tick(soak);
  // Three earlier entries and "SecurityAgent" make 4. The second "UserNotificationCenter" window
  // has the same owner and layer, so it adds neither an entry nor a new one.
  EXPECT_EQ(textsAt(lastEvent("minute"), "promptWindows").size(), 4u);
  EXPECT_EQ(textsAt(lastEvent("minute"), "newPromptWindows"), (std::vector<std::string>{"SecurityAgent|layer1000"}));
  soak.stop("command");
}

// Entries the window server lists oddly are read as far as they go.
TEST_F(SoakMinute, OddWindowEntriesAreNeverFatal) {
  // Each window would be listed if its entry were whole. A missing layer or one of the wrong kind
  // reads as 0, which cannot be mistaken for the real 5 and 2; without a readable owner, or
  // without a dictionary, the window is left out.
  const auto noLayer = addOwnedWindow("replayd", 5);
  const auto wrongOwner = addOwnedWindow("TCC", 2);
  const auto notDict = addOwnedWindow("tccd", 2);
  const auto wrongLayer = addOwnedWindow("Privacy", 2);
  plat::knob::set("desk.window." + std::to_string(noLayer) + ".omit", "kCGWindowLayer");
  plat::knob::set("desk.window." + std::to_string(wrongOwner) + ".wrongKind", "kCGWindowOwnerName");
  plat::knob::set("desk.window." + std::to_string(notDict) + ".notDict", "1");
  plat::knob::set("desk.window." + std::to_string(wrongLayer) + ".wrongKind", "kCGWindowLayer");
  EXPECT_EQ(Soak::promptWindows(), (std::set<std::string>{"Privacy|layer0", "replayd|layer0"}));
  // Here the whole list is unusable, not one entry, and the result is an empty set.
  plat::knob::set("desk.windows", "null");
  EXPECT_TRUE(Soak::promptWindows().empty());
  plat::knob::set("desk.windows", "notArray");
  EXPECT_TRUE(Soak::promptWindows().empty());
}

// The first two booleans are the state given to the desktop; the last two are what the report must
// say, which differs when a knob spoils the session's dictionary.
struct SessionCase {
  const char* what;
  std::vector<std::pair<const char*, const char*>> knobs;
  bool locked, onConsole;
  bool screenLocked, onConsoleField;
};

class SoakMinuteSession : public SoakFixture, public testing::WithParamInterface<SessionCase> {};

// Each key is a boolean or false.
TEST_P(SoakMinuteSession, LockAndConsoleComeFromTheLoginSession) {
  const SessionCase& c = GetParam();
  admin::setSession(c.locked, c.onConsole);
  for (const auto& [name, value] : c.knobs) plat::knob::set(name, value);
  Soak soak;
  // The start is not waited for: the two fields come from the login session and not from the
  // stream.
  soak.start();
  tick(soak);
  const plat::Value m = lastEvent("minute");
  EXPECT_EQ(*m.find("screenLocked"), plat::Value(c.screenLocked)) << c.what;
  EXPECT_EQ(*m.find("onConsole"), plat::Value(c.onConsoleField)) << c.what;
  soak.stop("command");
}

// The three spoiled cases set both states to true, so a false in the report can only come from the
// knob. With one key of the wrong kind, the other must still read true, which shows that the keys
// are read separately.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SoakMinuteSession,
    testing::Values(SessionCase{"locked, away", {}, true, false, true, false},
                    SessionCase{"plain", {}, false, true, false, true},
                    SessionCase{"no dictionary", {{"desk.session", "nil"}}, true, true, false, false},
                    SessionCase{"lock of the wrong kind",
                                {{"desk.session.wrongKind", "CGSSessionScreenIsLocked"}}, true, true, false, true},
                    SessionCase{"console of the wrong kind",
                                {{"desk.session.wrongKind", "kCGSSessionOnConsoleKey"}}, true, true, true, false}),
    [](const testing::TestParamInfo<SessionCase>& info) { return caseName(info.param.what); });

TEST_F(SoakMinute, AnAsleepMainDisplayIsReported) {
  ASSERT_TRUE(admin::setAsleep(plat::desk::mainDisplay(), true));
  Soak soak;
  soak.start();
  tick(soak);
  EXPECT_EQ(*lastEvent("minute").find("mainDisplayAsleep"), plat::Value(true));
  soak.stop("command");
}

// The timer on a short interval: reports while active, none after the stop.
TEST_F(SoakMinute, TheTimerRunsTheReportEveryInterval) {
  Soak soak(0.3);
  soak.start();
  // Two reports are needed, as one would not show that the timer repeats. Waiting here runs the
  // main loop instead of sleeping.
  ASSERT_TRUE(plat::rt::MainLoop::runUntil([&] { return eventsOf("minute").size() >= 2; }, 10.0))
      << testing::PrintToString(kinds());
  soak.stop("command");
  const size_t reports = eventsOf("minute").size();
  // A report already under way may still write its line.
  plat::rt::MainLoop::runFor(1.0);
  EXPECT_LE(eventsOf("minute").size(), reports + 1);
  const size_t settled = eventsOf("minute").size();
  // Another second spans about three intervals of 0.3 s, so a timer that survived the stop would
  // add lines here.
  plat::rt::MainLoop::runFor(1.0);
  EXPECT_EQ(eventsOf("minute").size(), settled);
}

}  // namespace
}  // namespace pelio::test
