/*
 * Checks how annexBData() turns a sample's length-prefixed units into a byte stream with a
 * four-byte start code before each unit. The tests wrap hand-made bytes and a format description
 * in a sample buffer, convert it and compare the whole output. The two flags after the sample
 * select HEVC and mark a key frame, which asks for parameter sets. Missing parameter sets cost
 * only the sets, while a missing data buffer or a failed copy gives no result at all.
 */
#include "stream/annex_b.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/knob.h"
#include "platform/media/block_buffer.h"
#include "platform/media/format_description.h"

namespace pelio {
namespace {

namespace media = plat::media;
using plat::Bytes;

const Bytes kStart = {0, 0, 0, 1};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Four bytes of big-endian length, then the unit: kUnitA, three bytes long, becomes 00 00 00 03 65
// 88 84.
Bytes lengthPrefixed(const Bytes& unit) {
  auto n = static_cast<uint32_t>(unit.size());
  return cat({{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, unit});
}

media::FormatDescriptionRef format(media::FourCC codec, std::vector<Bytes> sets) {
  return media::FormatDescription::withParameterSets(codec, {64, 64}, std::move(sets)).format;
}

media::SampleBufferRef sample(Bytes data, media::FormatDescriptionRef fmt) {
  return media::SampleBuffer::createReadyWithDataBuffer(media::BlockBuffer::fromBytes(std::move(data)).buffer,
                                                        std::move(fmt), {})
      .sample;
}

const Bytes kSps = {0x67, 0x42, 0x00, 0x1f};
const Bytes kPps = {0x68, 0xce, 0x3c, 0x80};
const Bytes kUnitA = {0x65, 0x88, 0x84};
const Bytes kUnitB = {0x41, 0x9a};

class AnnexB : public ::testing::Test {
 protected:
  // Some tests set knobs that make library calls fail; left on, they would reach into the tests
  // that run later in this process.
  void TearDown() override { plat::knob::clearAll(); }
  media::FormatDescriptionRef h264_ = format(media::kCodecH264, {kSps, kPps});
  Bytes twoUnits_ = cat({lengthPrefixed(kUnitA), lengthPrefixed(kUnitB)});
};

TEST_F(AnnexB, KeyFrameLeadsWithTheParameterSets) {
  auto bytes = annexBData(*sample(twoUnits_, h264_), false, true);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, cat({kStart, kSps, kStart, kPps, kStart, kUnitA, kStart, kUnitB}));
}

TEST_F(AnnexB, OtherFramesCarryOnlyTheirUnits) {
  auto bytes = annexBData(*sample(twoUnits_, h264_), false, false);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, cat({kStart, kUnitA, kStart, kUnitB}));
}

TEST_F(AnnexB, HevcKeyFrameTakesAllThreeSets) {
  const Bytes vps = {0x40, 0x01}, sps = {0x42, 0x01}, pps = {0x44, 0x01};
  auto bytes = annexBData(*sample(lengthPrefixed(kUnitA), format(media::kCodecHEVC, {vps, sps, pps})), true, true);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, cat({kStart, vps, kStart, sps, kStart, pps, kStart, kUnitA}));
}

// The per-codec accessors refuse a description of the other codec.
TEST_F(AnnexB, CodecMismatchGivesNoParameterSets) {
  auto bytes = annexBData(*sample(lengthPrefixed(kUnitA), h264_), true, true);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, cat({kStart, kUnitA}));
}

TEST_F(AnnexB, ParameterSetsStopAtTheFirstFailure) {
  // The knob fails the set at index 1: kSps at index 0 is already out and stays, kPps is missing,
  // and the unit still follows.
  plat::knob::set("media.fd.psetFailAt", "1");
  auto bytes = annexBData(*sample(lengthPrefixed(kUnitA), h264_), false, true);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, cat({kStart, kSps, kStart, kUnitA}));

  // With an empty set at index 0 no set is written at all, so kPps does not appear either.
  auto emptyFirst = format(media::kCodecH264, {Bytes{}, kPps});
  auto none = annexBData(*sample(lengthPrefixed(kUnitA), emptyFirst), false, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, cat({kStart, kUnitA}));
}

TEST_F(AnnexB, DataEndingInsideAUnitGivesTheUnitsBeforeIt) {
  struct Case {
    std::string name;
    Bytes data;
    Bytes expected;
  };
  // The prefix still says 2 but only one byte follows: 00 00 00 02 41.
  Bytes cut = lengthPrefixed(kUnitB);
  cut.pop_back();
  // A unit that runs past the end is dropped whole, and the result is present even when nothing is
  // left, as in the fourth case. The length 2^32 - 1 would wrap to 3 if 4 were added to it in 32
  // bits, and would then seem to fit. An empty unit does not end the data: it gives a bare start
  // code and the next unit follows.
  const std::vector<Case> cases = {
      {"second unit cut short", cat({lengthPrefixed(kUnitA), cut}), cat({kStart, kUnitA})},
      {"three stray bytes after a unit", cat({lengthPrefixed(kUnitA), {0, 0, 0}}), cat({kStart, kUnitA})},
      {"length of 2^32 - 1", cat({lengthPrefixed(kUnitA), {0xff, 0xff, 0xff, 0xff, 1, 2}}),
       cat({kStart, kUnitA})},
      {"first unit cut short", cut, {}},
      {"an empty unit", cat({{0, 0, 0, 0}, lengthPrefixed(kUnitA)}), cat({kStart, kStart, kUnitA})},
  };
  for (const auto& c : cases) {
    auto bytes = annexBData(*sample(c.data, h264_), false, false);
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(*bytes, c.expected) << c.name;
  }
}

TEST_F(AnnexB, EmptyDataIsEmptyNotAbsent) {
  auto plain = annexBData(*sample({}, h264_), false, false);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
  // The sets come from the format description, not from the data, so a key frame without units
  // still carries them.
  auto key = annexBData(*sample({}, h264_), false, true);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, cat({kStart, kSps, kStart, kPps}));
}

TEST_F(AnnexB, NoDataBufferOrAFailedCopyGivesNothing) {
  // This sample has no data buffer at all, unlike the empty one in the test above, so the result
  // is absent rather than empty.
  media::SampleBuffer noData;
  EXPECT_FALSE(annexBData(noData, false, true));
  plat::knob::set("media.block.copy", "fail");
  EXPECT_FALSE(annexBData(*sample(twoUnits_, h264_), false, true));
}

TEST_F(AnnexB, KeyWithoutFormatDescriptionGivesTheUnits) {
  // With no description there is nowhere to take sets from, so a key frame comes out like any
  // other.
  auto bytes = annexBData(*sample(twoUnits_, nullptr), false, true);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, cat({kStart, kUnitA, kStart, kUnitB}));
}

}  // namespace
}  // namespace pelio
