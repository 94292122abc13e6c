#include "camera/h264.h"

#include <gtest/gtest.h>

namespace pelio::camera {
namespace {

using Units = std::vector<plat::Bytes>;

Units split(const plat::Bytes& data) {
  Units out;
  for (auto u : H264::nalUnits(data)) out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(H264, NalUnitsTable) {
  struct Case {
    const char* name;
    plat::Bytes data;
    Units units;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"too short", {0, 1}, {}},
      {"no start code", {1, 2, 3, 4, 5}, {}},
      {"three-byte", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}, {{0x67, 1}, {0x68, 2}}},
      {"four-byte", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}, {{0x67, 1}, {0x68, 2}}},
      {"trailing zeros dropped", {0, 0, 1, 0x65, 9, 0, 0, 0}, {{0x65, 9}}},
      {"bytes before first start ignored", {7, 7, 0, 0, 1, 0x41, 3}, {{0x41, 3}}},
      {"empty unit left out", {0, 0, 1, 0, 0, 1, 0x09, 0xF0}, {{0x09, 0xF0}}},
      {"start code at end", {0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.data), c.units) << c.name;
}

TEST(H264, NalTypeIsLowFiveBits) {
  EXPECT_EQ(H264::nalType(0x67), H264::kNalSPS);
  EXPECT_EQ(H264::nalType(0x68), H264::kNalPPS);
  EXPECT_EQ(H264::nalType(0x09), H264::kNalAccessUnitDelimiter);
  EXPECT_EQ(H264::nalType(0x65), 5);
}

}  // namespace
}  // namespace pelio::camera
