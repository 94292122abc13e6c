/*
 * Checks how fourCC packs text into 32 bits and how the two flag types keep their state.
 */
#include "agent/four_cc.h"

#include <gtest/gtest.h>

#include "agent/flag.h"

namespace pelio {
namespace {

// In "xBGRA" the fifth byte pushes the x out of the top, which leaves 0x42475241.
TEST(FourCC, FoldsBytesBigEndian) {
  struct Case {
    const char* text;
    uint32_t code;
  } cases[] = {
      {"420v", 0x34323076}, {"BGRA", 0x42475241}, {"xBGRA", 0x42475241}, {"", 0}, {"A", 0x41},
      {"\xff\xff\xff\xff", 0xFFFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(fourCC(c.text), c.code) << c.text;
}

TEST(Flags, SetResetAndValue) {
  Flag f;
  EXPECT_FALSE(f.isSet());
  f.set();
  // Sets are not counted: one reset clears both.
  f.set();
  EXPECT_TRUE(f.isSet());
  f.reset();
  EXPECT_FALSE(f.isSet());
  ManagedFlag m;
  EXPECT_FALSE(m.value());
  m.setValue(true);
  EXPECT_TRUE(m.value());
}

}  // namespace
}  // namespace pelio
