#include "camera/h264.h"

#include <gtest/gtest.h>

#include "camera/frame_decoder.h"
#include "camera/wire.h"
#include "peers/host/pictures.h"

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

// The type is the low five bits of a unit's first byte: the decoder finds
// its parameter sets whatever importance bits (nal_ref_idc) the encoder set,
// and refuses a stream without them whatever bits stand above the type.
TEST(H264, ParameterSetsAreFoundByTypeWhateverTheirImportanceBits) {
  peers::H264Encoder encoder(320, 180, 30, 30);
  plat::Bytes key = encoder.encode(peers::movingPicture(320, 180, 0), true)->annexB;
  FrameHeader header{Wire::codecH264, true, 320, 180, 0};
  auto withImportance = [&](uint8_t bits) {
    plat::Bytes out = key;
    for (auto unit : H264::nalUnits(key)) {
      size_t at = static_cast<size_t>(unit.data() - key.data());
      uint8_t type = unit[0] & 0x1F;
      if (type == H264::kNalSPS || type == H264::kNalPPS) out[at] = static_cast<uint8_t>(bits | type);
    }
    return out;
  };
  for (uint8_t bits : {uint8_t{0x60}, uint8_t{0x20}, uint8_t{0x40}}) {
    FrameDecoder decoder;
    EXPECT_TRUE(decoder.decode(header, withImportance(bits))) << int(bits);
  }
  // The same importance bits over another type (filler data) are no
  // parameter sets: the decoder still waits for them.
  FrameDecoder decoder;
  plat::Bytes noSets = key;
  for (auto unit : H264::nalUnits(key)) {
    size_t at = static_cast<size_t>(unit.data() - key.data());
    uint8_t type = unit[0] & 0x1F;
    if (type == H264::kNalSPS || type == H264::kNalPPS) noSets[at] = static_cast<uint8_t>((unit[0] & 0xE0) | 12);
  }
  Decoded refused = decoder.decode(header, noSets);
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace pelio::camera
