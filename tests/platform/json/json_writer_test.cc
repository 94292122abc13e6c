/*
 * Writes Value trees with write and compares the exact text, in compact and pretty form. Values
 * that JSON cannot carry must come back as an empty optional, and isValid must agree with that.
 * Where a refusal is not expected, value_or supplies a marker that cannot match, so it shows up as
 * an ordinary mismatch.
 */
#include "platform/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace plat::json {
namespace {

struct Case {
  const char* name;
  Value value;
  const char* compact;
};

// Spells out the pair type so a braced list becomes a Dict, and returns a Value so calls can nest
// inside Arrays and each other.
Value dictOf(std::initializer_list<std::pair<const std::string, Value>> items) { return Value(Dict(items)); }

TEST(JsonWriter, CompactFormsTable) {
  // Keys sort by byte value: B is 0x42, a 0x61, b 0x62, and the first byte of the accented key is
  // 0xc3, so it comes last. Integral doubles lose their fraction, so 60.0 is written like the
  // integer 60, while -0.0 keeps its sign.
  const Case cases[] = {
      {"sorted keys", dictOf({{"b", 2}, {"a", "x"}, {"C", true}}), R"({"C":true,"a":"x","b":2})"},
      {"byte order, not locale", dictOf({{"b", 1}, {"B", 1}, {"\xc3\xa9", 1}, {"a", 1}}),
       "{\"B\":1,\"a\":1,\"b\":1,\"\xc3\xa9\":1}"},
      {"slash escaped", Array{"a/b"}, R"(["a\/b"])"},
      {"quote and backslash", Array{"\"\\"}, R"(["\"\\"])"},
      {"named escapes", Array{"\b\f\n\r\t"}, R"(["\b\f\n\r\t"])"},
      {"other controls", Array{std::string("\x01\x1f\0", 3)}, R"(["\u0001\u001f\u0000"])"},
      {"unicode kept as UTF-8", Array{"caf\xc3\xa9 \xf0\x9f\x98\x80"}, "[\"caf\xc3\xa9 \xf0\x9f\x98\x80\"]"},
      {"integral double", Array{60.0}, "[60]"},
      {"negative integral double", Array{-3.0}, "[-3]"},
      {"negative zero", Array{-0.0}, "[-0]"},
      {"shortest decimal", Array{0.1}, "[0.1]"},
      {"sum keeps its digits", Array{0.1 + 0.2}, "[0.30000000000000004]"},
      {"small double", Array{1e-7}, "[1e-07]"},
      {"large double", Array{1e300}, "[1e+300]"},
      {"large ints", Array{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()},
       "[9223372036854775807,-9223372036854775808]"},
      {"int and double and bool stay apart", Array{1, 1.5, true, false, nullptr}, "[1,1.5,true,false,null]"},
      {"empty containers", dictOf({{"a", Array{}}, {"d", Dict{}}}), R"({"a":[],"d":{}})"},
      {"nested", dictOf({{"outer", dictOf({{"list", Array{1, dictOf({{"k", "v"}})}}})}}),
       R"({"outer":{"list":[1,{"k":"v"}]}})"},
  };
  for (const auto& c : cases) {
    auto text = write(c.value);
    // Stops before the dereference below, which is undefined on an empty optional.
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, c.compact) << c.name;
  }
}

TEST(JsonWriter, PrettyFormIndentsTwoSpacesWithSpacedColon) {
  Value v = dictOf({{"name", "a/b"},
                    {"list", Array{1, 2.5, dictOf({{"z", nullptr}, {"y", false}})}},
                    {"empty", Array{}},
                    {"none", Dict{}}});
  // Keys come out sorted, not in the order given above. An empty container still opens and closes
  // on separate lines, with an unindented blank line between.
  const char* expected =
      "{\n"
      "  \"empty\" : [\n"
      "\n"
      "  ],\n"
      "  \"list\" : [\n"
      "    1,\n"
      "    2.5,\n"
      "    {\n"
      "      \"y\" : false,\n"
      "      \"z\" : null\n"
      "    }\n"
      "  ],\n"
      "  \"name\" : \"a\\/b\",\n"
      "  \"none\" : {\n"
      "\n"
      "  }\n"
      "}";
  EXPECT_EQ(write(v, Form::pretty).value_or("<refused>"), expected);
  EXPECT_EQ(write(Value(Array{}), Form::pretty).value_or("<refused>"), "[\n\n]");
}

TEST(JsonWriter, InvalidValuesAreRefusedWhole) {
  // One bad value at any depth refuses the whole tree, even after good entries such as a = 1. The
  // last three are well-formed scalars, refused only because the default accepts just an array or
  // object at the top.
  const std::pair<const char*, Value> cases[] = {
      {"nan", dictOf({{"a", 1}, {"b", std::nan("")}})},
      {"infinity deep inside", Array{Array{dictOf({{"x", std::numeric_limits<double>::infinity()}})}}},
      {"negative infinity", Array{-std::numeric_limits<double>::infinity()}},
      {"bytes", dictOf({{"b", Bytes{1, 2}}})},
      {"string not UTF-8", Array{"\xff"}},
      {"key not UTF-8", dictOf({{"\xc3", 1}})},
      {"top-level string", Value("text")},
      {"top-level number", Value(3)},
      {"top-level null", Value()},
  };
  for (const auto& [name, v] : cases) {
    EXPECT_FALSE(isValid(v)) << name;
    EXPECT_FALSE(write(v).has_value()) << name;
    EXPECT_FALSE(write(v, Form::pretty).has_value()) << name;
  }
}

TEST(JsonWriter, ScalarsAtTopOnlyWhenAsked) {
  EXPECT_EQ(write(Value("a/b"), Form::compact, TopLevel::any).value_or("?"), R"("a\/b")");
  EXPECT_EQ(write(Value(60.0), Form::pretty, TopLevel::any).value_or("?"), "60");
  EXPECT_EQ(write(Value(), Form::compact, TopLevel::any).value_or("?"), "null");
  // TopLevel::any lifts only the top-level rule; NaN has no JSON form and is still refused.
  EXPECT_FALSE(write(Value(std::nan("")), Form::compact, TopLevel::any).has_value());
}

TEST(JsonWriter, TooDeepIsRefused) {
  Value v = Array{};
  // Each pass wraps v in one more array, giving 601 levels around nothing invalid, so depth alone
  // causes the refusal. The right side is complete before v is assigned, so moving from v here is
  // fine.
  for (int i = 0; i < 600; ++i) v = Array{std::move(v)};
  EXPECT_FALSE(isValid(v));
}

TEST(JsonWriter, FormatNumber) {
  EXPECT_EQ(formatNumber(60.0).value_or("?"), "60");
  EXPECT_EQ(formatNumber(0.1).value_or("?"), "0.1");
  EXPECT_FALSE(formatNumber(std::nan("")).has_value());
}

}  // namespace
}  // namespace plat::json
