/*
 * Pins down that a Value keeps its kind, how it prints, and how rectangles intersect and convert
 * to and from a Dict.
 */
#include "platform/core/value.h"

#include <gtest/gtest.h>

#include "platform/core/geometry.h"

namespace plat {
namespace {

TEST(Value, KindsNeverConvert) {
  // All three hold a numeric one, yet they compare unequal; asNumber() is the accessor here that
  // reads an integer as a double.
  Value b(true), i(1), d(1.0);
  EXPECT_FALSE(b.asInt());
  EXPECT_FALSE(i.asBool());
  EXPECT_FALSE(i.asDouble());
  EXPECT_FALSE(d.asInt());
  EXPECT_EQ(i.asNumber(), 1.0);
  EXPECT_NE(b, i);
  EXPECT_NE(i, d);
}

TEST(Value, DescriptionForms) {
  struct Case {
    Value value;
    const char* text;
  } cases[] = {
      {Value(60.0), "60"},          {Value(0.1), "0.1"},       {Value(-2.5), "-2.5"},
      {Value(1e21), "1e+21"},       {Value(int64_t{-7}), "-7"}, {Value(true), "1"},
      {Value(false), "0"},          {Value("a/b"), "a/b"},     {Value(1.0 / 3), "0.3333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.description(), c.text);
}

TEST(Geometry, IntersectionRule) {
  Rect a{{0, 0}, {10, 10}};
  // The overlap runs from (5, 5) to the nearer far corner (10, 10), hence size 5 x 5.
  EXPECT_EQ(intersection(a, Rect{{5, 5}, {10, 10}}), (Rect{{5, 5}, {5, 5}}));
  EXPECT_FALSE(intersection(a, Rect{{10, 0}, {5, 5}}));  // touching edge only
  EXPECT_FALSE(intersection(a, Rect{{2, 2}, {0, 5}}));   // empty
}

TEST(Geometry, RectDictRoundTripAndBadKeys) {
  Rect r{{1, 2}, {3, 4}};
  EXPECT_EQ(rectFromDict(rectToDict(r)), r);
  Value missing = Dict{{"X", 1.0}, {"Y", 2.0}, {"Width", 3.0}};
  EXPECT_FALSE(rectFromDict(missing));
  // Width is the string "3": it is not parsed as a number, and one bad key rejects the whole
  // rectangle.
  Value wrongKind = Dict{{"X", 1.0}, {"Y", 2.0}, {"Width", "3"}, {"Height", 4.0}};
  EXPECT_FALSE(rectFromDict(wrongKind));
}

}  // namespace
}  // namespace plat
