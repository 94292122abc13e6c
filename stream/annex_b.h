#pragma once

// An encoded sample as an Annex B byte stream, the form the sender takes:
// every unit behind the start code 00 00 00 01, led on key frames by the
// parameter sets of the sample's format description.
//
//   if (auto bytes = annexBData(*sample, enc->hevc(), key)) send(*bytes);
//
// Pure function of an immutable sample; any thread (the encoders' output
// threads call it).

#include <optional>

#include "platform/core/value.h"
#include "platform/media/sample_buffer.h"

namespace pelio {

// With key true, the format description's parameter sets (HEVC or H.264 by
// hevc) by index from 0 until the first that fails or is empty; then each
// unit of the sample's length-prefixed data (4-byte big-endian lengths),
// stopping at a unit that runs past the end. nullopt when the sample has no
// data buffer or its bytes cannot be copied; an empty data buffer gives
// empty bytes (plus the parameter sets when key).
std::optional<plat::Bytes> annexBData(const plat::media::SampleBuffer& sample, bool hevc, bool key);

}  // namespace pelio
