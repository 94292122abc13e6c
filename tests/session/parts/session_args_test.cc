// The session's typed argument lookups over dictionaries parsed from command
// text, as the host writes them: each kind takes its own values and gives the
// default, silently, for a missing key, a null and every other kind.

#include "session/session_args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/json/json_parser.h"

namespace pelio {
namespace {

// The arguments as the agent gets them from a command file.
SessionArgs argsOf(const std::string& json) {
  plat::json::ParseResult parsed = plat::json::parse(json);
  // An EXPECT is used because the ASSERT macros return without a value and cannot stand in a
  // function that returns one. A text that fails to parse marks the test as failed and then goes
  // on with empty arguments.
  EXPECT_TRUE(parsed) << json << ": " << parsed.error;
  if (!parsed || !parsed.value->isDict()) return SessionArgs(plat::Dict{});
  return SessionArgs(*parsed.value->asDict());
}

// Integers are widened to double, and zero and negative numbers pass through, so limiting the
// range is left to the caller. The row with the lower-case key shows that key matching is
// case-sensitive.
TEST(SessionArgsTest, FloatingTakesAnyNumberAndOtherwiseTheDefault) {
  struct Case {
    const char* json;
    double expected;
  };
  // Text that looks like a number is not converted, and true does not count as 1 here, though
  // boolean() does accept 1 for true.
  const Case cases[] = {
      {R"({"maxSeconds": 60})", 60.0},
      {R"({"maxSeconds": 12.5})", 12.5},
      {R"({"maxSeconds": -3})", -3.0},
      {R"({"maxSeconds": 0})", 0.0},
      {R"({"maxSeconds": "60"})", SessionDefaults::maxSeconds},
      {R"({"maxSeconds": null})", SessionDefaults::maxSeconds},
      {R"({"maxSeconds": true})", SessionDefaults::maxSeconds},
      {R"({"maxSeconds": [60]})", SessionDefaults::maxSeconds},
      {R"({"maxSeconds": {"s": 60}})", SessionDefaults::maxSeconds},
      {R"({"maxseconds": 60})", SessionDefaults::maxSeconds},
      {R"({})", SessionDefaults::maxSeconds},
  };
  for (const Case& c : cases)
    EXPECT_EQ(argsOf(c.json).floating("maxSeconds", SessionDefaults::maxSeconds), c.expected) << c.json;
}

// A number with a fraction gives the default instead of being rounded: 2.5 becomes neither 2 nor
// 3, and -0.5 does not become 0. A negative integer such as -1 is returned as it is.
TEST(SessionArgsTest, IntegerTakesIntegralNumbersThatFitAndOtherwiseTheDefault) {
  struct Case {
    const char* json;
    int64_t expected;
  };
  // The two ends of the range differ. -9.223372036854775808e18 is exactly the smallest int64 and
  // converts, while 9223372036854775808 is one past the largest and falls back.
  const Case cases[] = {
      {R"({"queueDepth": 5})", 5},
      {R"({"queueDepth": 2.0})", 2},
      {R"({"queueDepth": -1})", -1},
      {R"({"queueDepth": 2.5})", SessionDefaults::queueDepth},
      {R"({"queueDepth": -0.5})", SessionDefaults::queueDepth},
      {R"({"queueDepth": "4"})", SessionDefaults::queueDepth},
      {R"({"queueDepth": true})", SessionDefaults::queueDepth},
      {R"({"queueDepth": null})", SessionDefaults::queueDepth},
      {R"({"queueDepth": [4]})", SessionDefaults::queueDepth},
      // Beyond int64: read as doubles by the parser, and not convertible.
      {R"({"queueDepth": 1e19})", SessionDefaults::queueDepth},
      {R"({"queueDepth": 9223372036854775808})", SessionDefaults::queueDepth},
      {R"({"queueDepth": -9.223372036854775808e18})", std::numeric_limits<int64_t>::min()},
      {R"({"queueDepth": 9223372036854775807})", std::numeric_limits<int64_t>::max()},
      {R"({})", SessionDefaults::queueDepth},
  };
  for (const Case& c : cases)
    EXPECT_EQ(argsOf(c.json).integer("queueDepth", SessionDefaults::queueDepth), c.expected) << c.json;
}

TEST(SessionArgsTest, BooleanTakesTrueFalseOneAndZero) {
  struct Case {
    const char* json;
    // In the accepted rows the fallback is the opposite of the expected value, so a lookup that
    // just returned its default would fail them.
    bool fallback;
    bool expected;
  };
  // Numbers are not read by C++ truthiness: 2, -1 and 0.5 are all nonzero, yet none of them means
  // true. The text "false" does not mean false either, and gives the fallback true.
  const Case cases[] = {
      {R"({"flag": true})", false, true},
      {R"({"flag": false})", true, false},
      {R"({"flag": 1})", false, true},
      {R"({"flag": 0})", true, false},
      {R"({"flag": 1.0})", false, true},
      {R"({"flag": 0.0})", true, false},
      // Neither flag nor 1/0: the default, whichever it is.
      {R"({"flag": 2})", false, false},
      {R"({"flag": 2})", true, true},
      {R"({"flag": -1})", false, false},
      {R"({"flag": 0.5})", true, true},
      {R"({"flag": "true"})", false, false},
      {R"({"flag": "false"})", true, true},
      {R"({"flag": null})", true, true},
      {R"({"flag": [true]})", false, false},
      {R"({})", true, true},
      {R"({})", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(argsOf(c.json).boolean("flag", c.fallback), c.expected)
        << c.json << " with default " << c.fallback;
  // The session's own key and default.
  EXPECT_FALSE(argsOf(R"({"showsCursor": "yes"})").boolean("showsCursor", SessionDefaults::showsCursor));
}

TEST(SessionArgsTest, TextTakesOnlyText) {
  struct Case {
    const char* json;
    // No value here means the lookup without a default finds nothing; the lookup with a default
    // must then return that default.
    std::optional<std::string> expected;
  };
  // Empty text is still text: it comes back as "" and does not trigger the default, unlike a null
  // or a missing key.
  const Case cases[] = {
      {R"({"codec": "hevc"})", "hevc"},
      {R"({"codec": ""})", ""},
      {R"({"codec": 265})", std::nullopt},
      {R"({"codec": null})", std::nullopt},
      {R"({"codec": ["hevc"]})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    SessionArgs a = argsOf(c.json);
    EXPECT_EQ(a.text("codec"), c.expected) << c.json;
    // Both forms are derived from the same expected value, so they cannot drift apart on what
    // counts as text.
    EXPECT_EQ(a.text("codec", SessionDefaults::codec), c.expected.value_or(std::string(SessionDefaults::codec)))
        << c.json;
  }
}

TEST(SessionArgsTest, ObjectTakesOnlyAnObject) {
  // Nested values keep their kinds: 60 inside the object is an integer, and the expected value is
  // spelled int64_t to match.
  EXPECT_EQ(argsOf(R"({"vd": {"name": "x", "wantHz": 60}})").object("vd"),
            (plat::Dict{{"name", "x"}, {"wantHz", int64_t{60}}}));
  // A missing key and a value of the wrong kind both give an empty dictionary, so a caller cannot
  // tell them from an object that is really empty.
  for (const char* json : {R"({"vd": []})", R"({"vd": "x"})", R"({"vd": null})", R"({"vd": 1})", R"({})"})
    EXPECT_TRUE(argsOf(json).object("vd").empty()) << json;
}

// One unsuitable element rejects the whole list; it is not skipped, since that would shift the
// later heights to other positions.
TEST(SessionArgsTest, IntegersTakeAnArrayOnlyWhenEveryElementIsIntegral) {
  using List = std::vector<int64_t>;
  struct Case {
    const char* json;
    std::optional<List> expected;
  };
  // An empty array yields an empty list, which is distinct from no value. A whole double such as
  // 544.0 is accepted as 544, while a lone 544 is not treated as a list of one.
  const Case cases[] = {
      {R"({"stripeHeights": [544, 536]})", List{544, 536}},
      {R"({"stripeHeights": [7]})", List{7}},
      {R"({"stripeHeights": [544.0, -2]})", List{544, -2}},
      {R"({"stripeHeights": []})", List{}},
      {R"({"stripeHeights": [544, 536.5]})", std::nullopt},
      {R"({"stripeHeights": [544, "536"]})", std::nullopt},
      {R"({"stripeHeights": [true, 536]})", std::nullopt},
      {R"({"stripeHeights": [544, null]})", std::nullopt},
      {R"({"stripeHeights": [[544]]})", std::nullopt},
      {R"({"stripeHeights": 544})", std::nullopt},
      {R"({"stripeHeights": "544,536"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(argsOf(c.json).integers("stripeHeights"), c.expected) << c.json;
}

TEST(SessionArgsTest, KeepsTheDictionaryExactlyAsGiven) {
  // The first two values are of kinds the lookups below refuse, text for a number and a fraction
  // for an integer, so both take the fallback path. The null entry must survive as a key that is
  // present.
  const plat::Dict given{{"maxSeconds", "60"}, {"queueDepth", 2.5}, {"vd", plat::Dict{}}, {"x", nullptr}};
  SessionArgs a(given);
  EXPECT_EQ(a.dict(), given);
  // Lookups never change it, even when they fall back.
  (void)a.floating("maxSeconds", 1);
  (void)a.integer("queueDepth", 1);
  // Writing a fallback back into the dictionary would turn "60" or 2.5 into 1 and fail here.
  EXPECT_EQ(a.dict(), given);
}

// Checks the conversion on values built directly, which reaches infinities and NaN, numbers that
// JSON text cannot spell.
TEST(IntegralNumberTest, IntegersAndWholeDoublesWithinSixtyFourBits) {
  struct Case {
    plat::Value value;
    std::optional<int64_t> expected;
  };
  // The range must be checked before any cast, because converting an out-of-range double or a NaN
  // to int64_t is undefined in C++. The upper bound is exclusive: 9.223372036854775808e18 is 2 to
  // the 63rd, one more than int64 holds, while its negative fits exactly. Negative zero comes out
  // as plain 0.
  const Case cases[] = {
      {int64_t{42}, 42},
      {42.0, 42},
      {-0.0, 0},
      {-7.0, -7},
      {0.1, std::nullopt},
      {-2.5, std::nullopt},
      {9.223372036854775808e18, std::nullopt},
      {-9.223372036854775808e18, std::numeric_limits<int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {true, std::nullopt},
      {"42", std::nullopt},
      {nullptr, std::nullopt},
  };
  // The description names the failing value, as these rows carry no label of their own.
  for (const Case& c : cases) EXPECT_EQ(integralNumber(c.value), c.expected) << c.value.description();
}

}  // namespace
}  // namespace pelio
