// The sender's resize request: which bodies decode, the pixels-to-points
// rule, when a request changes nothing, and the display configuration it
// asks for as the virtual display reads it.

#include "session/resize_mode.h"

#include <gtest/gtest.h>

#include <string>

namespace pelio {
namespace {

// Decoding takes raw bytes, so the text is copied byte for byte. A C string passed here ends at
// its first NUL, which none of the bodies below contains.
plat::Bytes bytes(std::string_view s) { return plat::Bytes(s.begin(), s.end()); }

// Arguments go width, height, scale, rate. The tables below rely on that order, and swapping the
// last two would still compile because both are doubles.
ResizeMode mode(int64_t w, int64_t h, double scale, double hz) {
  return ResizeMode{.width = w, .height = h, .scale = scale, .hz = hz};
}

// Member order and unknown members do not matter, but all four members must be present and of the
// right kind. One bad member refuses the whole body, so no half-filled request comes out.
TEST(ResizeModeTest, DecodesTheFourMembersAndDropsEverythingElse) {
  struct Case {
    const char* body;
    std::optional<ResizeMode> expected;
  };
  // After the accepted rows, each refused row breaks one thing: a missing member, text, a flag or
  // null where a number belongs, a fractional width, or a width beyond 64 bits (1e30). The last
  // ones are not an object, are cut short, have text after the object, are empty, or are not valid
  // UTF-8.
  const Case cases[] = {
      {R"({"width": 2560, "height": 1600, "scale": 2, "hz": 60})", mode(2560, 1600, 2, 60)},
      {R"({"width": 1920, "height": 1080, "scale": 1.0, "hz": 59.94})", mode(1920, 1080, 1, 59.94)},
      {R"({"hz": 60, "scale": 2, "height": 1600, "width": 2560, "extra": [1, {"a": null}]})",
       mode(2560, 1600, 2, 60)},
      // The integral rule: a whole double is an integer.
      {R"({"width": 2560.0, "height": 1600, "scale": 2, "hz": 60})", mode(2560, 1600, 2, 60)},
      // Values decode as they are; the display configuration refuses them.
      {R"({"width": 0, "height": -4, "scale": 0, "hz": 0})", mode(0, -4, 0, 0)},
      {R"({"width": 2560, "height": 1600, "scale": 2})", std::nullopt},
      {R"({"width": 2560, "height": 1600, "hz": 60})", std::nullopt},
      {R"({"height": 1600, "scale": 2, "hz": 60})", std::nullopt},
      {R"({"width": 2560, "scale": 2, "hz": 60})", std::nullopt},
      {R"({"width": "2560", "height": 1600, "scale": 2, "hz": 60})", std::nullopt},
      {R"({"width": 2560.5, "height": 1600, "scale": 2, "hz": 60})", std::nullopt},
      {R"({"width": 2560, "height": 1600, "scale": "2", "hz": 60})", std::nullopt},
      {R"({"width": 2560, "height": 1600, "scale": 2, "hz": true})", std::nullopt},
      {R"({"width": 2560, "height": 1600, "scale": 2, "hz": null})", std::nullopt},
      {R"({"width": 1e30, "height": 1600, "scale": 2, "hz": 60})", std::nullopt},
      {R"([2560, 1600, 2, 60])", std::nullopt},
      {R"("2560x1600")", std::nullopt},
      {R"({"width": 2560, "height": 1600, "scale": 2, "hz": 60)", std::nullopt},
      {R"({"width": 2560, "height": 1600, "scale": 2, "hz": 60} x)", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe{}", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ResizeMode> r = ResizeMode::decode(bytes(c.body));
    // Presence is compared first, and a mismatch ends the test. Past this line r and c.expected
    // either both hold a value or both hold none, so the skip below also covers dereferencing
    // c.expected.
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.body;
    if (!r) continue;
    EXPECT_EQ(r->width, c.expected->width) << c.body;
    EXPECT_EQ(r->height, c.expected->height) << c.body;
    EXPECT_EQ(r->scale, c.expected->scale) << c.body;
    EXPECT_EQ(r->hz, c.expected->hz) << c.body;
  }
}

// The divisor is 2 from scale 1.5 upwards and 1 below it, so scale 3 still gives 2 and not 3.
// Points are the pixels divided by that divisor.
TEST(ResizeModeTest, TwoPixelsPerPointFromScaleOneAndAHalf) {
  struct Case {
    ResizeMode request;
    int64_t divisor;
    VDSize points;
  };
  // The odd sizes pin down integer division, which truncates toward zero: 2561 / 2 is 1280, 1 / 2
  // is 0, and -3 / 2 is -1, not -2.
  const Case cases[] = {
      {mode(2560, 1600, 2, 60), 2, {1280, 800}},
      {mode(2560, 1600, 1.5, 60), 2, {1280, 800}},
      {mode(2560, 1600, 1.49, 60), 1, {2560, 1600}},
      {mode(2560, 1600, 1, 60), 1, {2560, 1600}},
      {mode(2560, 1600, 3, 60), 2, {1280, 800}},
      {mode(2561, 1601, 2, 60), 2, {1280, 800}},
      {mode(-3, 1, 2, 60), 2, {-1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.request.divisor(), c.divisor) << c.request.scale;
    EXPECT_EQ(c.request.points(), c.points) << c.request.width << " scale " << c.request.scale;
    // The switch goes out as the integer 1 or 0, not as a flag. It follows the divisor, so it
    // cannot disagree with the points.
    EXPECT_EQ(c.request.configDict().at("hiDPI"), plat::Value(int64_t{c.divisor == 2 ? 1 : 0}));
  }
}

TEST(ResizeModeTest, ConfigurationHasExactlyTheSixKeysOfTheRequest) {
  // Sizes are arrays of two integers, unlike the mode entry below, which holds doubles.
  auto pair = [](int64_t a, int64_t b) {
    plat::Array v;
    v.emplace_back(a);
    v.emplace_back(b);
    return plat::Value(std::move(v));
  };
  // One mode is points wide, points high, rate: 2560 / 2, 1600 / 2 and 60. The list of modes holds
  // just this one entry.
  plat::Array entry;
  entry.emplace_back(1280.0);
  entry.emplace_back(800.0);
  entry.emplace_back(60.0);
  plat::Array modes;
  modes.emplace_back(std::move(entry));
  // Comparing whole dictionaries makes an extra key fail as well as a missing one. maxPixels is
  // 3840 by 2400 here although the request is for 2560 by 1600.
  const plat::Dict expected{
      {"hiDPI", int64_t{1}},         {"modes", std::move(modes)},    {"maxPixels", pair(3840, 2400)},
      {"wantPixels", pair(2560, 1600)}, {"wantPoints", pair(1280, 800)}, {"wantHz", 60.0},
  };
  // Value equality compares kinds too: the mode's numbers must be doubles.
  EXPECT_EQ(mode(2560, 1600, 2, 60).configDict(), expected);
}

TEST(ResizeModeTest, TheVirtualDisplayReadsTheConfigurationAsAsked) {
  const VDConfig c(mode(2560, 1600, 2, 60).configDict());
  // Built from no dictionary at all, this is the baseline for the fields a request must leave
  // alone.
  const VDConfig defaults;
  EXPECT_TRUE(c.valid);
  EXPECT_EQ(c.hiDPI, 1u);
  EXPECT_EQ(c.modes, (std::vector<VDMode>{{1280, 800, 60.0}}));
  EXPECT_EQ(c.maxPixelsWide, 3840u);
  EXPECT_EQ(c.maxPixelsHigh, 2400u);
  EXPECT_EQ(c.wantPixels, (VDSize{2560, 1600}));
  EXPECT_EQ(c.wantPoints, (VDSize{1280, 800}));
  EXPECT_EQ(c.wantHz, 60.0);
  // Nothing else is taken from the request (or from the session's "vd").
  EXPECT_EQ(c.name, defaults.name);
  EXPECT_EQ(c.sizeMMWidth, defaults.sizeMMWidth);
  EXPECT_EQ(c.sizeMMHeight, defaults.sizeMMHeight);
  EXPECT_EQ(c.refreshDeadline, defaults.refreshDeadline);

  // Scale 1.49 falls just short of 1.5, so points equal pixels, the HiDPI switch is 0, and the
  // single mode is the full 2560 by 1600.
  const VDConfig flat(mode(2560, 1600, 1.49, 59.94).configDict());
  EXPECT_TRUE(flat.valid);
  EXPECT_EQ(flat.hiDPI, 0u);
  EXPECT_EQ(flat.wantPoints, (VDSize{2560, 1600}));
  EXPECT_EQ(flat.modes, (std::vector<VDMode>{{2560, 1600, 59.94}}));
}

TEST(ResizeModeTest, OutOfRangeRequestsGiveAConfigurationThatIsNotValid) {
  struct Case {
    const char* name;
    ResizeMode request;
    bool valid;
  };
  // The rate limit includes 240 itself, while 240.5 is refused. The row one pixel wide has a
  // positive pixel size but 1 / 2 gives 0 points, so a check on pixels alone would let it through.
  // The zero and negative sizes use scale 1, where points equal pixels.
  const Case cases[] = {
      {"hz 0", mode(2560, 1600, 2, 0), false},
      {"hz above 240", mode(2560, 1600, 2, 240.5), false},
      {"hz negative", mode(2560, 1600, 2, -60), false},
      {"width 0", mode(0, 1600, 1, 60), false},
      {"height 0", mode(2560, 0, 1, 60), false},
      {"one pixel wide at two per point", mode(1, 1600, 2, 60), false},
      {"negative width", mode(-2560, 1600, 1, 60), false},
      {"hz 240", mode(2560, 1600, 2, 240), true},
      {"hz 59.94", mode(1920, 1080, 1, 59.94), true},
  };
  for (const Case& c : cases) EXPECT_EQ(VDConfig(c.request.configDict()).valid, c.valid) << c.name;
}

// The request is larger than the limit in both directions, so a limit that grew to fit the request
// would show here.
TEST(ResizeModeTest, TheLargestPixelSizeStaysWhateverTheRequestAsks) {
  const VDConfig c(mode(7680, 4320, 2, 60).configDict());
  EXPECT_EQ(c.maxPixelsWide, 3840u);
  EXPECT_EQ(c.maxPixelsHigh, 2400u);
}

TEST(ResizeModeTest, UnchangedComparesPixelsPointsAndTheExactRateOnly) {
  const VDConfig current(mode(2560, 1600, 2, 60).configDict());
  // Only the switch differs from current; pixels, points and rate are copied. The row that uses
  // this copy therefore fails if the switch is ever compared.
  VDConfig flatButSame = current;
  flatButSame.hiDPI = 0;
  struct Case {
    const char* name;
    ResizeMode request;
    // A pointer lets each row choose which of the two configurations above it is held against;
    // both live until the end of the test.
    const VDConfig* current;
    bool unchanged;
  };
  // Scale 1.75 still divides by 2, so the points stay 1280 by 800 and nothing changes. Scale 1
  // keeps the pixels but makes the points 2560 by 1600, which is a change. Width 2561 truncates to
  // the same 1280 points, so only the pixel comparison catches it. The rate has no tolerance: a
  // difference of 0.000000001 counts.
  const Case cases[] = {
      {"the same request again", mode(2560, 1600, 2, 60), &current, true},
      {"another scale with the same points", mode(2560, 1600, 1.75, 60), &current, true},
      {"the HiDPI switch is not compared", mode(2560, 1600, 2, 60), &flatButSame, true},
      {"59.94 Hz against 60", mode(2560, 1600, 2, 59.94), &current, false},
      {"a rate a hair away", mode(2560, 1600, 2, 60.000000001), &current, false},
      {"same pixels, one pixel per point", mode(2560, 1600, 1, 60), &current, false},
      {"one pixel wider, same points", mode(2561, 1600, 2, 60), &current, false},
      {"other pixels", mode(1920, 1200, 2, 60), &current, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.request.unchanged(*c.current), c.unchanged) << c.name;
  // A display at its defaults is a change for anything but its own mode.
  EXPECT_TRUE(mode(3024, 1890, 2, 120).unchanged(VDConfig()));
  // Size and scale match the line above, so the rate alone, 60 against 120, makes this a change.
  EXPECT_FALSE(mode(3024, 1890, 2, 60).unchanged(VDConfig()));
}

}  // namespace
}  // namespace pelio
