#include "agent/number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelio {
namespace {

TEST(NumberText, ShortestRoundTripWithPointOnWholeValues) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {6, "6.0"},          {2.5, "2.5"},       {38.27, "38.27"},   {20, "20.0"},
      {-3, "-3.0"},        {0, "0.0"},         {0.1, "0.1"},       {1.0 / 3, "0.3333333333333333"},
      {1e20, "1e+20"},     {5e-7, "5e-07"},    {25.0, "25.0"},     {11.9, "11.9"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(numberText(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace pelio
