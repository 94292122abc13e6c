#pragma once

// Reading back what the diagnostic encoder wrote: an Annex B elementary
// stream cut into its units and its pictures, and decoded again through
// the platform's libavcodec sessions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "platform/media/pixel_buffer.h"

namespace pelio::test {

// The units between 00 00 00 01 start codes (the encoders write no other
// start code); nullopt when the bytes do not open with one.
std::optional<std::vector<plat::Bytes>> annexBUnits(const std::string& bytes);

// The NAL unit type of an H.264 or HEVC unit.
int nalUnitType(const plat::Bytes& unit, bool hevc);

struct DecodedStream {
  std::vector<int> leadingTypes;  // the unit types before the first picture
  size_t pictures = 0;            // access units found
  std::vector<plat::media::PixelBufferRef> images;  // one per decoded picture
  std::string error;              // why decoding stopped, empty when it did not
};

// Decodes a whole stream: the parameter sets that lead it open the
// decoder; every picture (a slice that starts one, with the slices after
// it) goes in as one length-prefixed sample.
DecodedStream decodeAnnexB(const std::string& bytes, bool hevc);

}  // namespace pelio::test
