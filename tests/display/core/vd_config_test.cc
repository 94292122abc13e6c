/*
 * Checks how a virtual display's configuration is read from a dictionary and written back to one.
 * Most cases are table rows: JSON text is parsed, turned into a VDConfig and compared as a whole
 * with the defaults plus the changes the row names. Dictionaries built in code then add
 * infinities, NaN and oversized numbers. The last test pins the written form and reads it back.
 * Bad input raises no error: it leaves the field at its default and, for most keys, clears
 * `valid`.
 */
#include "display/vd_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "agent/json_output.h"
#include "platform/json/json_parser.h"

namespace pelio {
namespace {

// A mistyped row has to fail by itself: the empty dictionary returned here gives a valid default
// configuration, which could otherwise satisfy a row that expects exactly that.
plat::Dict parse(const std::string& text) {
  auto r = plat::json::parse(text);
  if (!r || !r.value->isDict()) {
    ADD_FAILURE() << "bad test JSON " << text << ": " << r.error;
    return {};
  }
  return *r.value->asDict();
}

// A JSON array of `n` copies of one mode entry.
std::string modesOf(size_t n, const std::string& entry) {
  std::string s = "[";
  // The comma goes before each entry but the first, so n = 2 gives [e,e] and n = 0 gives [].
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + entry;
  return s + "]";
}

// Every row compares the whole configuration with the defaults as changed
// by `change`: a rejected key must leave its fields exactly at their
// defaults, and an accepted one must change nothing else.
struct Case {
  // `change` does nothing unless given, so a row without one says that the result equals the
  // defaults apart from `valid`.
  std::string json;
  bool valid;
  std::function<void(VDConfig&)> change = [](VDConfig&) {};
};

void check(const Case& c, const VDConfig& got) {
  VDConfig want;
  c.change(want);
  // Set after the change, so the row's own flag wins. The flag is also checked separately below,
  // because json() leaves it out and two configurations that differ just there would print alike.
  want.valid = c.valid;
  EXPECT_EQ(got.valid, c.valid);
  EXPECT_EQ(got, want) << "got " << jsonString(got.json()) << "\nwant " << jsonString(want.json());
}

// The rows show two treatments of a wrong type. For "name", "refreshDeadline" and "wantHz" it is
// ignored and the configuration stays valid; for the other keys it makes it invalid. A number out
// of range is always refused. Accepted limits are 1 to 16384 for pixel and point sides, above 0 up
// to 240 for rates, and 1 to 32 entries for "modes". Whole numbers may be written as 1920.0, but
// 1920.5 is refused.
TEST(VDConfig, ReadsEachKeyWholeOrRejectsIt) {
  const Case cases[] = {
      {R"({})", true},
      {R"({"Name": "x", "HIDPI": 7, "other": [1]})", true},  // keys are exact; unknown ones ignored
      {R"({"name": "Desk"})", true, [](VDConfig& c) { c.name = "Desk"; }},
      {R"({"name": 5})", true},
      {R"({"hiDPI": 0})", true, [](VDConfig& c) { c.hiDPI = 0; }},
      {R"({"hiDPI": 0.0})", true, [](VDConfig& c) { c.hiDPI = 0; }},
      {R"({"hiDPI": 1.0})", true},
      {R"({"hiDPI": 2})", false},
      {R"({"hiDPI": -1})", false},
      {R"({"hiDPI": 0.5})", false},
      {R"({"hiDPI": "0"})", false},
      {R"({"hiDPI": true})", false},
      {R"({"hiDPI": null})", false},
      {R"({"modes": [[16384, 16384, 240]]})", true, [](VDConfig& c) { c.modes = {{16384, 16384, 240.0}}; }},
      {R"({"modes": [[1920.0, 1080, 60], [1280, 720, 59.94]]})", true,
       [](VDConfig& c) { c.modes = {{1920, 1080, 60.0}, {1280, 720, 59.94}}; }},
      {R"({"modes": [[1, 1, 0.001]]})", true, [](VDConfig& c) { c.modes = {{1, 1, 0.001}}; }},
      {R"({"modes": [[16385, 1080, 60]]})", false},
      {R"({"modes": [[1920, 0, 60]]})", false},
      {R"({"modes": [[-1920, 1080, 60]]})", false},
      {R"({"modes": [[1920, 1080, 0]]})", false},
      {R"({"modes": [[1920, 1080, -60]]})", false},
      {R"({"modes": [[1920, 1080, 240.5]]})", false},
      {R"({"modes": [[1920.5, 1080, 60]]})", false},
      {R"({"modes": [[1920, 1080]]})", false},
      {R"({"modes": [[1920, 1080, 60, 1]]})", false},
      {R"({"modes": [[1920, "1080", 60]]})", false},
      {R"({"modes": [[1920, 1080, 60], [1920, 1080]]})", false},  // one bad entry rejects the list
      {R"({"modes": []})", false},
      {R"({"modes": [1920, 1080, 60]})", false},
      {R"({"modes": "1920x1080"})", false},
      {R"({"modes": )" + modesOf(32, "[800, 600, 60]") + "}", true,
       [](VDConfig& c) { c.modes.assign(32, VDMode{800, 600, 60.0}); }},
      {R"({"modes": )" + modesOf(33, "[800, 600, 60]") + "}", false},
      {R"({"maxPixels": [16384, 1]})", true,
       [](VDConfig& c) {
         // A height of 1 passes although the default wanted size is 3024 x 1890: each key is
         // judged by itself, not against the others.
         c.maxPixelsWide = 16384;
         c.maxPixelsHigh = 1;
       }},
      {R"({"maxPixels": [3024]})", false},
      {R"({"maxPixels": [3024, 1890, 1]})", false},
      {R"({"maxPixels": [0, 1890]})", false},
      {R"({"maxPixels": [3024, 16385]})", false},
      {R"({"maxPixels": [3024.5, 1890]})", false},
      {R"({"maxPixels": {"w": 3024, "h": 1890}})", false},
      {R"({"wantPixels": [3840, 2160.0]})", true, [](VDConfig& c) { c.wantPixels = {3840, 2160}; }},
      {R"({"wantPixels": [3840, -2160]})", false},
      {R"({"wantPoints": [1920, 1080]})", true, [](VDConfig& c) { c.wantPoints = {1920, 1080}; }},
      {R"({"wantPoints": null})", false},
      {R"({"refreshDeadline": 0})", true, [](VDConfig& c) { c.refreshDeadline = 0.0; }},
      {R"({"refreshDeadline": 0.5})", true, [](VDConfig& c) { c.refreshDeadline = 0.5; }},
      {R"({"refreshDeadline": "0.5"})", true},
      {R"({"refreshDeadline": [0.5]})", true},
      {R"({"refreshDeadline": -0.5})", false},
      {R"({"wantHz": 60})", true, [](VDConfig& c) { c.wantHz = 60.0; }},
      {R"({"wantHz": 240})", true, [](VDConfig& c) { c.wantHz = 240.0; }},
      {R"({"wantHz": "60"})", true},
      {R"({"wantHz": 0})", false},
      {R"({"wantHz": 241})", false},
      {R"({"wantHz": -60})", false},
      {R"({"sizeMM": [16384, 0.5]})", true,
       [](VDConfig& c) {
         // Unlike pixel counts, millimetres may be fractional, and the limit of 16384 itself is
         // still allowed.
         c.sizeMMWidth = 16384;
         c.sizeMMHeight = 0.5;
       }},
      {R"({"sizeMM": [302]})", false},
      {R"({"sizeMM": [0, 189]})", false},
      {R"({"sizeMM": [302, 16384.5]})", false},
      {R"({"sizeMM": "302x189"})", false},
      // A rejected key stops nothing: the later keys are still taken.
      {R"({"hiDPI": 5, "wantHz": 60})", false, [](VDConfig& c) { c.wantHz = 60.0; }},
      {R"({"modes": [], "maxPixels": [0, 0], "wantPoints": [1920, 1080], "sizeMM": [1, 2]})", false,
       [](VDConfig& c) {
         // "modes" and "maxPixels" are both refused here and keep their defaults, so they are
         // absent from this list of changes.
         c.wantPoints = {1920, 1080};
         c.sizeMMWidth = 1;
         c.sizeMMHeight = 2;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    check(c, VDConfig(parse(c.json)));
  }
}

// Values no JSON text can carry, which a dictionary built in code can.
TEST(VDConfig, NonFiniteNumbersAreRejected) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const char* key : {"refreshDeadline", "wantHz"}) {
    // NaN is the awkward one: it compares false with any limit, so a range check that merely looks
    // for values too small or too large would let it through.
    for (double v : {inf, -inf, nan}) {
      SCOPED_TRACE(std::string(key) + " " + std::to_string(v));
      VDConfig c(plat::Dict{{key, v}});
      EXPECT_FALSE(c.valid);
      // Both fields are checked whichever key was given. An unset deadline is empty rather than
      // zero, since 0 is an accepted value.
      EXPECT_FALSE(c.refreshDeadline);
      EXPECT_EQ(c.wantHz, 120.0);
    }
  }
  plat::Array mode;
  mode.emplace_back(1920);
  mode.emplace_back(1080);
  // The sizes are good and the rate alone is infinite, which must be enough to refuse the whole
  // list and keep the default modes.
  mode.emplace_back(inf);
  plat::Array modes;
  modes.emplace_back(std::move(mode));
  VDConfig c(plat::Dict{{"modes", std::move(modes)}});
  EXPECT_FALSE(c.valid);
  EXPECT_EQ(c.modes, VDConfig().modes);
  // A whole double far past every limit is refused, not wrapped.
  VDConfig big(plat::Dict{{"hiDPI", 4294967297.0}});
  // 4294967297 is 2^32 + 1, so cutting it to 32 bits would give 1, an accepted value. As 1 is also
  // the default, `valid` is what tells a refusal from a wrapped number.
  EXPECT_FALSE(big.valid);
  EXPECT_EQ(big.hiDPI, 1u);
}

TEST(VDConfig, DictionaryForm) {
  VDConfig d;
  plat::Dict defaults = d.json();
  EXPECT_EQ(jsonString(defaults),
            R"({"hiDPI":1,"maxPixels":[3024,1890],"modes":[[1512,945,120]],"name":"Pelio Spike VD",)"
            R"("wantHz":120,"wantPixels":[3024,1890],"wantPoints":[1512,945]})");
  // The deadline has no default, so its key is missing instead of being written as null or 0.
  EXPECT_EQ(defaults.count("refreshDeadline"), 0u);

  // A deadline of 0 is given on purpose: it must be written out, which a test for a nonzero value
  // would miss.
  VDConfig c(parse(R"({"name": "Bench", "hiDPI": 0, "modes": [[1920, 1080, 60], [1280, 720, 59.94]],
                       "maxPixels": [1920, 1080], "wantPixels": [1280, 720], "wantPoints": [1280, 720],
                       "refreshDeadline": 0, "wantHz": 59.94, "sizeMM": [500, 280]})"));
  ASSERT_TRUE(c.valid);
  plat::Dict form = c.json();
  // The kinds matter to the host reading the modes command: sizes as
  // integers, rates and mode entries as floating point.
  EXPECT_TRUE(form.at("hiDPI").isInt());
  EXPECT_TRUE(form.at("wantHz").isDouble());
  EXPECT_TRUE(form.at("refreshDeadline").isDouble());
  // Width and height become floating point inside a mode entry, while the same 1920 in "maxPixels"
  // stays an integer. Reading accepts both, which the round trip below depends on.
  for (const plat::Value& m : *form.at("modes").asArray())
    for (const plat::Value& n : *m.asArray()) EXPECT_TRUE(n.isDouble());
  for (const char* key : {"maxPixels", "wantPixels", "wantPoints"})
    for (const plat::Value& n : *form.at(key).asArray()) EXPECT_TRUE(n.isInt()) << key;
  // Validity is worked out anew at each reading, so it does not travel with the form.
  EXPECT_EQ(form.count("valid"), 0u);
  EXPECT_EQ(form.count("sizeMM"), 0u);

  // Read back, it is the same configuration but for the physical size,
  // which the form leaves out.
  VDConfig back(form);
  VDConfig want = c;
  // `back` never saw a physical size and so has the default one. Resetting just these two fields
  // makes the comparison demand that the rest survived.
  want.sizeMMWidth = VDConfig().sizeMMWidth;
  want.sizeMMHeight = VDConfig().sizeMMHeight;
  EXPECT_EQ(back, want);
  // The plain defaults must survive the round trip too, including a deadline that stays unset.
  EXPECT_EQ(VDConfig(d.json()), d);
}

}  // namespace
}  // namespace pelio
