/*
 * Pins down the text helpers the self-tests share: strict number parsing, splitting into lines or
 * pieces, list notation and fixed decimals. The pure functions run through tables of input and
 * wanted result, where nullopt stands for a refused text. textLines reads from disk, so its tests
 * use a fixture that writes each case to a new file in a temporary folder. A file it cannot read
 * as UTF-8 text must come back as the single line "pelio", neither an error nor an empty list.
 */
#include "selftest/self_test_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Stricter than strtod, which skips leading spaces and takes hex, "nan" and "inf". One sign is
// allowed and must be followed by a number. A result beyond the double range, such as 1e400, is
// refused and not turned into infinity.
TEST(SelfTestText, ParseNumberTakesWholeFiniteDecimalsOnly) {
  const struct {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"8", 8},          {"+8", 8},           {"-2.5", -2.5},          {"1e3", 1000},
      {"20.0", 20},      {"-0", 0},           {"nan", std::nullopt},   {"inf", std::nullopt},
      {"-inf", std::nullopt},  {"+nan", std::nullopt},  {"1e400", std::nullopt},  {"", std::nullopt},
      {"8x", std::nullopt},    {" 8", std::nullopt},    {"8 ", std::nullopt},     {"+", std::nullopt},
      {"+-8", std::nullopt},   {"++8", std::nullopt},   {"-", std::nullopt},      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNumber(c.text), c.want) << '"' << c.text << '"';
}

// Both limits are tried from each side: 9223372036854775807 parses and one more is refused,
// neither wrapped nor clamped. "12.0" is refused although its value is whole, because only the
// spelling counts.
TEST(SelfTestText, ParseWholeTakesSignedDigitsInTheSixtyFourBitRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"12", 12},
      {"+12", 12},
      {"-3", -3},
      {"0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"12.7", std::nullopt},
      {"12.0", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-3", std::nullopt},
      {" 12", std::nullopt},
      {"12x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWhole(c.text), c.want) << '"' << c.text << '"';
}

class TextLinesTest : public testing::Test {
 protected:
  // The counter gives each call its own path, beginning with text1.txt. Binary mode keeps the
  // bytes as given, and the temporary stream closes at the end of its statement, so the file is
  // complete before the path is returned.
  fs::path write(const std::string& bytes) {
    fs::path p = dir_ / ("text" + std::to_string(++files_) + ".txt");
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // GoogleTest builds a new fixture object for each test, so the folder is requested anew and the
  // count restarts at 0.
  const fs::path dir_ = test::makeTempDir("text-lines");
  int files_ = 0;
};

// The list is one longer than the number of line feeds: no bytes still give one empty line, and
// "one\ntwo\n" gives a third, empty one.
TEST_F(TextLinesTest, SplitsUTF8TextAtEveryLineFeed) {
  const struct {
    const char* bytes;
    Lines want;
  } cases[] = {
      {"", {""}},
      {"one", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"one\ntwo\n", {"one", "two", ""}},
      {"\n", {"", ""}},
      {"a\n\nb", {"a", "", "b"}},
      // Only line feeds split; tabs and returns stay for the caller.
      {"a\r\nb\tc", {"a\r", "b\tc"}},
      {"Grüße, 世界 🎉\n# comment", {"Grüße, 世界 🎉", "# comment"}},
  };
  for (const auto& c : cases) EXPECT_EQ(textLines(write(c.bytes)), c.want) << '"' << c.bytes << '"';
}

// A single bad sequence discards the whole text: "valid line" before the stray byte is not kept.
TEST_F(TextLinesTest, TextThatIsNotUTF8GivesTheFallbackLine) {
  const char* cases[] = {
      "\xff\xfe",                // not UTF-8 at all
      "valid line\nbad \x80\n",  // a stray continuation byte on a later line
      "\xc0\xaf",                // an overlong form
      "cut \xe2\x82",            // a sequence cut short at the end
      "\xed\xa0\x80",            // a surrogate
  };
  for (const char* bytes : cases) EXPECT_EQ(textLines(write(bytes)), Lines{"pelio"}) << '"' << bytes << '"';
}

TEST_F(TextLinesTest, WhatIsNoReadableFileGivesTheFallbackLine) {
  fs::path fifo = dir_ / "fifo";
  // Asserted, because without the FIFO its path would just be another missing file and the case
  // would pass without testing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path dangling = dir_ / "dangling";
  fs::create_symlink(dir_ / "nowhere", dangling);
  // A FIFO would block the reader until some writer came: it is no file.
  for (const fs::path& p : {dir_ / "missing.txt", dir_, fifo, dangling})
    EXPECT_EQ(textLines(p), Lines{"pelio"}) << p;
}

TEST(SelfTestText, SplitDroppingEmptyKeepsOnlyNonEmptyPieces) {
  const struct {
    const char* text;
    Lines want;
  } cases[] = {
      {"8,x,,20,", {"8", "x", "20"}},
      {"", {}},
      {",,,", {}},
      {"20", {"20"}},
      {",p6x8", {"p6x8"}},
      {"limits,foo", {"limits", "foo"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitDroppingEmpty(c.text, ','), c.want) << '"' << c.text << '"';
}

TEST(SelfTestText, ListNotations) {
  EXPECT_EQ(quotedList({"8.1", "11.9"}), R"(["8.1", "11.9"])");
  EXPECT_EQ(quotedList({"off"}), R"(["off"])");
  EXPECT_EQ(quotedList({}), "[]");
  EXPECT_EQ(plainList({"3", "4"}), "[3, 4]");
  EXPECT_EQ(plainList({"3"}), "[3]");
  EXPECT_EQ(plainList({}), "[]");
}

// With 0 digits the point goes too: 12.7 becomes "13".
TEST(SelfTestText, FixedDecimalsRoundsToTheAskedDigits) {
  const struct {
    double value;
    int digits;
    const char* want;
  } cases[] = {
      {38.2749, 2, "38.27"}, {12.7, 0, "13"}, {-2.5, 1, "-2.5"}, {1.0 / 3, 3, "0.333"}, {0, 2, "0.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixedDecimals(c.value, c.digits), c.want) << c.value << " with " << c.digits;
}

// Wider than any small buffer: nothing may be cut off.
TEST(SelfTestText, FixedDecimalsKeepsEveryDigitOfAWideText) {
  // 1e300 has 301 digits before the point, and ".00" adds 3. Reading the text back then shows that
  // the digits are right as well as their number.
  std::string huge = fixedDecimals(1e300, 2);
  EXPECT_EQ(huge.size(), 301u + 3u);
  EXPECT_TRUE(huge.ends_with(".00")) << huge;
  EXPECT_EQ(std::stod(huge), 1e300);
  EXPECT_EQ(fixedDecimals(1, 70), "1." + std::string(70, '0'));
}

}  // namespace
}  // namespace pelio
