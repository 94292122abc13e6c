// The stream command's arguments: defaults, wrong kinds taking them, the
// helper's command line, the run description, the guard's period, and
// every number refused before anything is made.

#include "diagnostics/stream_arguments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "agent/json_output.h"

namespace pelio {
namespace {

// Unwraps a parse that has to succeed. A refusal is recorded as a non-fatal failure and default
// arguments come back instead, so std::get never meets the wrong alternative and the caller's
// remaining checks still run.
StreamArgs parsed(const plat::Dict& d) {
  auto r = parseStreamArgs(d);
  EXPECT_TRUE(std::holds_alternative<StreamArgs>(r));
  return std::holds_alternative<StreamArgs>(r) ? std::get<StreamArgs>(r) : StreamArgs{};
}

TEST(StreamArguments, EmptyArgumentsGiveTheDefaults) {
  StreamArgs a = parsed({});
  EXPECT_EQ(a.codec, "h264");
  // Warm-up 3, motion 60, settle 2 and idle 60 seconds add up to 125.
  EXPECT_EQ(a.totalSeconds(), 125);
  // The capacity grows by 250 entries a second on top of a fixed 4000, so 125 s gives 35,250.
  EXPECT_EQ(a.frameLogCapacity(), 125 * 250 + 4000);
  EXPECT_EQ(a.queueDepth, 3);
  EXPECT_DOUBLE_EQ(a.minFrameInterval, 1.0 / 240);
  EXPECT_FALSE(a.noLink);
  EXPECT_FALSE(a.sock);
  EXPECT_EQ(a.linkTimeout, 20);
  EXPECT_EQ(a.bitrateMbps, 30);
  EXPECT_EQ(a.maxKeyInterval, 100000);
  EXPECT_TRUE(a.encode);
  EXPECT_TRUE(a.halfRateGuard);
  EXPECT_FALSE(a.monitor);
  EXPECT_FALSE(a.cvLink);
  EXPECT_TRUE(a.fullFrameLog);  // 125 s is at most 400 s
  // Covering the menu bar is on by default, so its flag appears without being asked for.
  EXPECT_EQ(helperArguments(a), (std::vector<std::string>{"--content", "stream", "--cover-menu-bar"}));
  // Queue depth and frame interval come from the arguments, while the size is whatever the caller
  // passes in.
  CaptureOptions opts = parsed({{"queueDepth", 5}, {"minFrameInterval", 0.01}}).captureOptions(1600, 1000);
  EXPECT_EQ(opts.width, 1600);
  EXPECT_EQ(opts.height, 1000);
  EXPECT_EQ(opts.queueDepth, 5);
  EXPECT_EQ(opts.minFrameInterval, 0.01);
  EXPECT_EQ(opts.pixelFormat, "420v");
  EXPECT_FALSE(opts.showsCursor);
}

TEST(StreamArguments, WrongKindsTakeTheirDefaults) {
  // A wrong kind is not an error: each key falls back on its own and the parse still succeeds,
  // whereas a number out of range refuses the whole set.
  StreamArgs a = parsed({{"codec", 7},
                         {"warmupSeconds", "10"},
                         {"queueDepth", 2.5},
                         {"noLink", 1},
                         {"sock", plat::Array{}},
                         {"encode", "no"},
                         {"monitor", 1},
                         {"vd", "big"},
                         {"recover", plat::Array{"restart", 3}},
                         {"restartMode", 2},
                         {"fullFrameLog", 0}});
  EXPECT_EQ(a.codec, "h264");
  EXPECT_EQ(a.warmupSeconds, 3);
  // 2.5 is neither rounded nor cut to 2; only a double with an integral value counts as an
  // integer.
  EXPECT_EQ(a.queueDepth, 3);
  // The number 1 does not stand for true, here or for "monitor" below.
  EXPECT_FALSE(a.noLink);
  EXPECT_FALSE(a.sock);
  EXPECT_TRUE(a.encode);
  EXPECT_FALSE(a.monitor);
  EXPECT_TRUE(a.vd.empty());
  EXPECT_TRUE(a.recover.empty());  // not a list of texts
  // The list containing a 3 was dropped whole, its valid "restart" included, so no recovery action
  // is left to switch the guard off.
  EXPECT_TRUE(a.halfRateGuard);
  EXPECT_FALSE(a.restartMode);
  // A 0 is not false either. The fallback is worked out from the run's length, and 125 s keeps the
  // whole log.
  EXPECT_TRUE(a.fullFrameLog);
  // An integral double is an integer.
  EXPECT_EQ(parsed({{"queueDepth", 5.0}}).queueDepth, 5);
}

TEST(StreamArguments, TheGuardFollowsRecoverUnlessToldOtherwise) {
  // Naming a recovery action turns the guard's default off, but an explicit "halfRateGuard" wins
  // in both directions.
  EXPECT_FALSE(parsed({{"recover", plat::Array{"restart"}}}).halfRateGuard);
  EXPECT_TRUE(parsed({{"recover", plat::Array{"restart"}}, {"halfRateGuard", true}}).halfRateGuard);
  // An empty list names no action, so it leaves the guard on just as an absent key does.
  EXPECT_TRUE(parsed({{"recover", plat::Array{}}}).halfRateGuard);
  EXPECT_FALSE(parsed({{"halfRateGuard", false}}).halfRateGuard);
  // Names are not checked while parsing: "bogus" is kept in its place, and it is the run that
  // later reports it as an unknown action.
  EXPECT_EQ(parsed({{"recover", plat::Array{"update", "bogus"}}}).recover,
            (std::vector<std::string>{"update", "bogus"}));
  EXPECT_EQ(parsed({{"guardRestart", "restart-bbm"}}).guardRestart, "restart-bbm");
}

TEST(StreamArguments, OnlyARunningMonitorRecordsTheDisplayLink) {
  // Both keys are needed; "cvLink" without the monitor is accepted but records nothing.
  EXPECT_FALSE(parsed({}).recordsDisplayLink());
  EXPECT_FALSE(parsed({{"cvLink", true}}).recordsDisplayLink());
  EXPECT_FALSE(parsed({{"monitor", true}}).recordsDisplayLink());
  EXPECT_TRUE(parsed({{"monitor", true}, {"cvLink", true}}).recordsDisplayLink());
}

TEST(StreamArguments, TheFrameLogIsWholeUpTo400Seconds) {
  // The limit is inclusive and applies to all four phases: 3 + 335 + 2 + 60 is exactly 400, and
  // half a second more tips the default to false.
  EXPECT_TRUE(parsed({{"motionSeconds", 335}}).fullFrameLog);  // 400 in all
  EXPECT_FALSE(parsed({{"motionSeconds", 335.5}}).fullFrameLog);
  EXPECT_FALSE(parsed({{"fullFrameLog", false}}).fullFrameLog);
  // An explicit value beats the length rule: this run lasts 665 s and still keeps its whole log.
  EXPECT_TRUE(parsed({{"motionSeconds", 600}, {"fullFrameLog", true}}).fullFrameLog);
}

TEST(StreamArguments, TheHelpersCommandLine) {
  struct Case {
    plat::Dict args;
    std::vector<std::string> want;
  };
  // Most rows switch "coverMenuBar" off so that only the flag under test follows the fixed
  // "--content stream". Numbers are written as doubles, 25 becoming "25.0". "windowLevel" takes a
  // number or a text, and a boolean adds no flag. In the last row the text "25" is no number, so
  // the inset is left out.
  const std::vector<Case> cases = {
      {{{"coverMenuBar", false}, {"opaque", false}}, {"--content", "stream", "--not-opaque"}},
      {{{"coverMenuBar", false}, {"insetTop", 25}}, {"--content", "stream", "--inset-top", "25.0"}},
      {{{"coverMenuBar", false}, {"windowAlpha", 0.5}, {"commitDelayMs", 3}},
       {"--content", "stream", "--alpha", "0.5", "--commit-delay-ms", "3.0"}},
      {{{"coverMenuBar", false}, {"windowLevel", 1000}}, {"--content", "stream", "--level", "1000.0"}},
      {{{"coverMenuBar", false}, {"windowLevel", "floating"}}, {"--content", "stream", "--level", "floating"}},
      {{{"coverMenuBar", false}, {"windowLevel", true}}, {"--content", "stream"}},
      {{{"insetTop", "25"}}, {"--content", "stream", "--cover-menu-bar"}},
  };
  // Whole vectors are compared, so a flag too many or in another order fails as well.
  for (const Case& c : cases) EXPECT_EQ(helperArguments(parsed(c.args)), c.want);
}

TEST(StreamArguments, TheRunDescription) {
  StreamArgs a = parsed({});
  // The default split of 1000 rows is a stripe of 512 and then the remaining 488, which starts at
  // y 512.
  plat::Dict d = runDescription(a, "st1", 1600, 1000, a.stripes(1000), "b/7");
  EXPECT_EQ(jsonString(plat::Value(d)),
            R"({"bitrateMbps":30,"build":"b\/7","codec":"h264","height":1000,"phasesSeconds":[3,60,2,60],)"
            R"("run":"st1","stripes":[{"h":512,"y":0},{"h":488,"y":512}],"width":1600})");
  // Given heights replace the default split, and each y is the sum of the heights before it: 0,
  // then 400. The fractional bitrate has to survive unrounded.
  StreamArgs b = parsed({{"codec", "hevc"}, {"bitrateMbps", 12.5}, {"stripeHeights", plat::Array{400, 600}}});
  plat::Dict e = runDescription(b, "x", 1600, 1000, b.stripes(1000), "?");
  EXPECT_EQ(e["codec"], plat::Value("hevc"));
  EXPECT_EQ(e["bitrateMbps"], plat::Value(12.5));
  EXPECT_EQ(jsonString(e["stripes"]), R"([{"h":400,"y":0},{"h":600,"y":400}])");
}

TEST(StreamArguments, TheGuardPeriodComesFromTheRefreshRate) {
  // A rate that is zero, negative or not a number falls back to 120 Hz, and 1e9 / 120 is
  // 8,333,333.33 ns.
  EXPECT_NEAR(guardPeriodNs(0), 8'333'333.33, 0.01);
  EXPECT_NEAR(guardPeriodNs(-1), 8'333'333.33, 0.01);
  EXPECT_NEAR(guardPeriodNs(std::nan("")), 8'333'333.33, 0.01);
  EXPECT_DOUBLE_EQ(guardPeriodNs(60), 1e9 / 60);
}

TEST(StreamArguments, NumbersOutOfRangeAreRefusedByKey) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    plat::Dict args;
    std::string key;
  };
  // Phases are added in running order and the refusal names the one that takes the sum past 7200
  // s. In the first long row 3000 + 3000 + 1000 is 7000 and idle's 300 makes 7300; in the second,
  // motion already reaches 7200.5, before settle and idle count.
  const std::vector<Case> cases = {
      {{{"warmupSeconds", -1}}, "warmupSeconds"},
      {{{"motionSeconds", inf}}, "motionSeconds"},
      {{{"settleSeconds", std::nan("")}}, "settleSeconds"},
      {{{"idleSeconds", 1e300}}, "idleSeconds"},
      // The four phases at most two hours together: the key that passes it.
      {{{"warmupSeconds", 3000}, {"motionSeconds", 3000}, {"settleSeconds", 1000}, {"idleSeconds", 300}},
       "idleSeconds"},
      {{{"warmupSeconds", 7000}, {"motionSeconds", 200.5}, {"idleSeconds", 0}}, "motionSeconds"},
      {{{"linkTimeout", -0.5}}, "linkTimeout"},
      {{{"linkTimeout", 1e12}}, "linkTimeout"},
      {{{"minFrameInterval", inf}}, "minFrameInterval"},
      {{{"bitrateMbps", -inf}}, "bitrateMbps"},
      {{{"commitDelayMs", -1}}, "commitDelayMs"},
      {{{"windowPoll", 1e9}}, "windowPoll"},
      {{{"probeEvery", -1e9}}, "probeEvery"},
      {{{"actionTimeout", -1}}, "actionTimeout"},
      {{{"retryAfter", 1e7}}, "retryAfter"},
      {{{"restartEvery", inf}}, "restartEvery"},
      {{{"guardLateMs", std::nan("")}}, "guardLateMs"},
  };
  for (const Case& c : cases) {
    auto r = parseStreamArgs(c.args);
    // Fatal, because the std::get below would throw on a parse that was accepted.
    ASSERT_TRUE(std::holds_alternative<InvalidArgument>(r)) << c.key;
    // Equality of the whole dictionary also shows that the refusal carries no key besides "error".
    EXPECT_EQ(std::get<InvalidArgument>(r).result(), (plat::Dict{{"error", "invalid argument " + c.key}}));
  }
  // The edges themselves are fine.
  EXPECT_EQ(parsed({{"warmupSeconds", 0}, {"motionSeconds", 7200}, {"settleSeconds", 0}, {"idleSeconds", 0}})
                .totalSeconds(),
            7200);
  // Zero is a valid timeout; only values below it are refused.
  EXPECT_EQ(parsed({{"linkTimeout", 0}}).linkTimeout, 0);
  // Unlike the timeouts, a negative restart period is accepted and kept as given.
  EXPECT_EQ(parsed({{"restartEvery", -5}}).restartEvery, -5);
  // The longest run allowed bounds the log's capacity at 1,804,000 entries.
  EXPECT_EQ(parsed({{"motionSeconds", 7200}, {"warmupSeconds", 0}, {"settleSeconds", 0}, {"idleSeconds", 0}})
                .frameLogCapacity(),
            7200 * 250 + 4000);
}

}  // namespace
}  // namespace pelio
