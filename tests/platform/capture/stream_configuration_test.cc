/*
 * Covers the settings object that a stream is started with. It checks that a copy equals its
 * source, that validate() returns an error for settings outside the accepted range and nothing for
 * good ones, and how the minimum frame interval turns into clock ticks.
 */
#include "platform/capture/stream_configuration.h"

#include <gtest/gtest.h>

#include "platform/capture/capture_error.h"
#include "platform/clock/clock.h"

namespace plat::cap {
namespace {

TEST(StreamConfiguration, CopiesReadBackUnchanged) {
  StreamConfiguration c;
  c.width = 3024;
  c.height = 1890;
  c.minimumFrameInterval = clock::TimeValue::make(8333333, clock::kNanosecondTimescale);
  c.showsCursor = false;
  c.queueDepth = 3;
  c.pixelFormat = kFormat420v;
  c.scalesToFit = false;
  c.capturesAudio = false;
  c.colorSpaceName = std::string(kColorSpaceSRGB);
  c.colorMatrix = std::string(kColorMatrixITU_R_709_2);
  StreamConfiguration copy = c;
  EXPECT_EQ(copy, c);
  EXPECT_EQ(copy.minimumFrameInterval.value, 8333333);
  EXPECT_EQ(copy.minimumFrameInterval.timescale, clock::kNanosecondTimescale);
  EXPECT_EQ(*copy.colorMatrix, "ITU_R_709_2");
}

TEST(StreamConfiguration, ValidateRefusesWhatAStreamCannotRun) {
  // A case changes one setting of a default configuration, so a refusal can be traced to that
  // setting. The lambdas capture nothing, which lets them convert to plain function pointers.
  struct Case {
    const char* name;
    void (*change)(StreamConfiguration&);
    bool ok;
  };
  const Case cases[] = {
      {"defaults", [](StreamConfiguration&) {}, true},
      {"420v", [](StreamConfiguration& c) { c.pixelFormat = kFormat420v; }, true},
      {"420f", [](StreamConfiguration& c) { c.pixelFormat = kFormat420f; }, true},
      {"y420", [](StreamConfiguration& c) { c.pixelFormat = media::kPixelFormatY420; }, false},
      {"zero format", [](StreamConfiguration& c) { c.pixelFormat = 0; }, false},
      {"zero width", [](StreamConfiguration& c) { c.width = 0; }, false},
      {"huge height", [](StreamConfiguration& c) { c.height = kMaxOutputSide + 1; }, false},
      {"depth 0", [](StreamConfiguration& c) { c.queueDepth = 0; }, false},
      {"depth 1", [](StreamConfiguration& c) { c.queueDepth = 1; }, true},
      {"depth 9", [](StreamConfiguration& c) { c.queueDepth = 9; }, false},
      {"negative interval",
       [](StreamConfiguration& c) { c.minimumFrameInterval = clock::TimeValue::make(-1, 60); }, false},
      {"invalid interval", [](StreamConfiguration& c) { c.minimumFrameInterval = clock::kInvalidTime; }, true},
  };
  for (const auto& tc : cases) {
    StreamConfiguration c;
    tc.change(c);
    auto error = validate(c);
    // validate() returns an optional error, so an empty result means the configuration is
    // accepted.
    EXPECT_EQ(!error.has_value(), tc.ok) << tc.name;
    if (error) {
      EXPECT_EQ(error->domain, kErrorDomain) << tc.name;
      EXPECT_EQ(error->code, kErrInvalidParameter) << tc.name;
    }
  }
}

TEST(StreamConfiguration, MinimumIntervalInTicks) {
  StreamConfiguration c;
  EXPECT_EQ(minimumIntervalTicks(c), 0u);
  c.minimumFrameInterval = clock::TimeValue::make(1, 60);
  // 1/60 s is 16,666,666.67 ns, which is expected to be rounded up to 16,666,667 before the
  // conversion to ticks.
  EXPECT_EQ(minimumIntervalTicks(c), clock::nsToTicks(16666667));
  c.minimumFrameInterval = clock::kInvalidTime;
  // An invalid time passes validate() and counts as no minimum at all, the same as the default.
  EXPECT_EQ(minimumIntervalTicks(c), 0u);
}

}  // namespace
}  // namespace plat::cap
