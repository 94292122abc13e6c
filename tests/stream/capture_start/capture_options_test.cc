#include "stream/capture_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "agent/four_cc.h"
#include "stream/capture_start_settings.h"

namespace pelio {
namespace {

TEST(CaptureStartSettingsTest, TimeoutTextBecomesClampedSeconds) {
  struct Case {
    std::optional<std::string_view> text;
    double seconds;
  } cases[] = {
      {std::nullopt, 10}, {"10", 10},  {"2.5", 2.5},   {"0", 0.1},  {"-3", 0.1},  {"45", 30},
      {"30", 30},         {"0.1", 0.1}, {"1e1", 10},   {"inf", 10}, {"-inf", 10}, {"nan", 10},
      {"abc", 10},        {"", 10},     {"2.5s", 10},  {" 2", 10},  {"2 ", 10},   {"1e999", 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CaptureStartSettings::secondsFrom(c.text), c.seconds) << (c.text ? *c.text : "(absent)");
  }
}

TEST(CaptureStartSettingsTest, ReadsTheEnvironmentAtEveryCall) {
  // Each test runs in its own process, and no thread runs yet: setenv is safe.
  ::unsetenv("PELIO_CAPTURE_START_TIMEOUT");
  ::unsetenv("PELIO_TEST_CAPTURE_START");
  EXPECT_EQ(CaptureStartSettings::seconds(), 10);
  EXPECT_EQ(CaptureStartSettings::fault(), std::nullopt);
  ::setenv("PELIO_CAPTURE_START_TIMEOUT", "2.5", 1);
  ::setenv("PELIO_TEST_CAPTURE_START", "never", 1);
  EXPECT_EQ(CaptureStartSettings::seconds(), 2.5);
  EXPECT_EQ(CaptureStartSettings::fault(), "never");
  ::setenv("PELIO_TEST_CAPTURE_START", "", 1);
  EXPECT_EQ(CaptureStartSettings::fault(), "");  // set, if empty
  EXPECT_EQ(CaptureStartSettings::settleSeconds, 5.0);
}

plat::cap::StreamConfiguration expectedDefaults() {
  plat::cap::StreamConfiguration c;
  c.width = 3024;
  c.height = 1890;
  c.minimumFrameInterval = plat::clock::TimeValue::make(8'333'333, 1'000'000'000);
  c.showsCursor = false;
  c.queueDepth = 3;
  c.pixelFormat = fourCC("420v");
  c.scalesToFit = false;
  c.capturesAudio = false;
  c.colorSpaceName = "sRGB";
  c.colorMatrix = std::string(plat::cap::kColorMatrixITU_R_709_2);
  return c;
}

// Every field is compared, since the platform's own defaults differ from
// the options' (cursor shown, depth 8, BGRA, no matrix).
TEST(CaptureOptionsTest, ConfigurationSetsEveryField) {
  struct Case {
    const char* what;
    CaptureOptions options;
    std::optional<int64_t> depth;
    plat::cap::StreamConfiguration expected;
  };
  Case cases[] = {
      {"defaults", CaptureOptions{}, std::nullopt, expectedDefaults()},
      {"depth given", CaptureOptions{}, 1, [] { auto c = expectedDefaults(); c.queueDepth = 1; return c; }()},
      {"no interval", CaptureOptions{.minFrameInterval = 0}, std::nullopt,
       [] { auto c = expectedDefaults(); c.minimumFrameInterval = plat::clock::TimeValue::make(0, 1'000'000'000); return c; }()},
      {"negative interval", CaptureOptions{.minFrameInterval = -1}, std::nullopt,
       [] { auto c = expectedDefaults(); c.minimumFrameInterval = plat::clock::TimeValue::make(0, 1'000'000'000); return c; }()},
      {"BGRA has no matrix", CaptureOptions{.pixelFormat = "BGRA"}, std::nullopt,
       [] { auto c = expectedDefaults(); c.pixelFormat = fourCC("BGRA"); c.colorMatrix.reset(); return c; }()},
      {"420f has the matrix", CaptureOptions{.pixelFormat = "420f"}, std::nullopt,
       [] { auto c = expectedDefaults(); c.pixelFormat = fourCC("420f"); return c; }()},
      {"all given",
       CaptureOptions{"BGRA", 1920, 1080, 60.0, 1.0 / 60, 5, true}, 2,
       [] {
         auto c = expectedDefaults();
         c.width = 1920;
         c.height = 1080;
         c.minimumFrameInterval = plat::clock::TimeValue::make(16'666'667, 1'000'000'000);
         c.showsCursor = true;
         c.queueDepth = 2;
         c.pixelFormat = fourCC("BGRA");
         c.colorMatrix.reset();
         return c;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::cap::StreamConfiguration got = c.options.configuration(c.depth);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
    EXPECT_EQ(got.minimumFrameInterval, c.expected.minimumFrameInterval);
    EXPECT_EQ(got.queueDepth, c.expected.queueDepth);
    EXPECT_EQ(got.pixelFormat, c.expected.pixelFormat);
    EXPECT_EQ(got.colorMatrix, c.expected.colorMatrix);
    EXPECT_TRUE(got == c.expected);  // and every other field
  }
}

}  // namespace
}  // namespace pelio
