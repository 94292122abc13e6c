// Cutting Annex B stripes: 3- and 4-byte start codes, zeros before a start
// code, and a stream that does not begin with a start code.

#include "peers/sender/annex_b.h"

#include <gtest/gtest.h>

namespace pelio::peers {
namespace {

// Traces the cut: the first unit ends before the zeros in front of 0x68, the second before the
// 3-byte code, and the two zeros at the very end don't belong to the third unit either.
TEST(AnnexB, CutsUnitsAndDropsZerosBeforeStartCodes) {
  plat::Bytes s = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5, 0, 0};
  auto units = splitAnnexB(s);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 3u);
  EXPECT_EQ(plat::Bytes((*units)[0].begin(), (*units)[0].end()), (plat::Bytes{0x67, 1, 2}));
  EXPECT_EQ(plat::Bytes((*units)[1].begin(), (*units)[1].end()), (plat::Bytes{0x68, 3}));
  EXPECT_EQ(plat::Bytes((*units)[2].begin(), (*units)[2].end()), (plat::Bytes{0x65, 4, 5}));
  // In H.264 the type is the low five bits of the first byte: 0x67 gives 7, 0x68 gives 8, and 0x65
  // gives 5, a slice.
  EXPECT_TRUE(isParameterSet((*units)[0], false));
  EXPECT_TRUE(isParameterSet((*units)[1], false));
  EXPECT_FALSE(isParameterSet((*units)[2], false));
  // The start code gives way to a big-endian 4-byte length, here 2.
  EXPECT_EQ(lengthPrefixed({(*units)[1]}), (plat::Bytes{0, 0, 0, 2, 0x68, 3}));
}

TEST(AnnexB, HEVCParameterSetsByTheirSixBitType) {
  // HEVC keeps the type in bits 1 to 6 of the first byte: 0x40 >> 1 is 32, then 33 and 34, while
  // 0x26 >> 1 is 19.
  plat::Bytes vps = {0x40, 1}, sps = {0x42, 1}, pps = {0x44, 1}, idr = {0x26, 1};
  EXPECT_TRUE(isParameterSet(vps, true));
  EXPECT_TRUE(isParameterSet(sps, true));
  EXPECT_TRUE(isParameterSet(pps, true));
  EXPECT_FALSE(isParameterSet(idr, true));
  EXPECT_EQ(nalType(idr, true), 19);
}

TEST(AnnexB, RefusesAStreamWithoutLeadingStartCode) {
  // The second stream does begin with a start code, but a 3-byte one: that form is accepted
  // between units, not at the front.
  for (plat::Bytes s : {plat::Bytes{}, plat::Bytes{0, 0, 1, 0x65}, plat::Bytes{0x65, 0, 0, 0, 1, 0x65}}) {
    EXPECT_FALSE(splitAnnexB(s));
  }
}

}  // namespace
}  // namespace pelio::peers
