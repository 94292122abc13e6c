/*
 * Checks the order in which a build id is chosen: the compiled stamp, then the bundle's PSBuildID,
 * then "?".
 */
#include "agent/build_id.h"

#include <gtest/gtest.h>

#include <regex>

namespace pelio {
namespace {

TEST(BuildID, StampThenBundleKeyThenQuestionMark) {
  struct Case {
    std::optional<std::string> compiled;
    plat::Value info;
    std::string id;
  } cases[] = {
      {"20260301T091542Z-abcdef1", plat::Dict{{"PSBuildID", "other"}}, "20260301T091542Z-abcdef1"},
      {std::nullopt, plat::Dict{{"PSBuildID", "from-bundle"}}, "from-bundle"},
      {std::nullopt, plat::Dict{{"PSBuildID", 12}}, "?"},
      {std::nullopt, plat::Dict{{"PSBuildID", true}}, "?"},
      {std::nullopt, plat::Dict{}, "?"},
      {std::nullopt, plat::Value(), "?"},
  };
  // A PSBuildID that is not a string, such as 12 or true, counts as absent and is not converted;
  // an info value that is no dictionary gives "?" too.
  for (const auto& c : cases) EXPECT_EQ(buildID(c.compiled, c.info), c.id);
}

TEST(BuildID, ThisBuildCarriesItsStampInItsFixedForm) {
  ASSERT_TRUE(compiledBuildID());
  EXPECT_EQ(buildID(), *compiledBuildID());
  // "YYYYMMDDTHHMMSSZ-xxxxxxx": UTC build time, then 7 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(*compiledBuildID(), std::regex("[0-9]{8}T[0-9]{6}Z-[0-9a-f]{7}")))
      << *compiledBuildID();
}

}  // namespace
}  // namespace pelio
