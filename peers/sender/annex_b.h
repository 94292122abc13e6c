#pragma once

// Annex B byte streams as the agent writes stripes: NAL units, each behind
// the start code 00 00 00 01, parameter sets first on key frames. The
// decoder takes length-prefixed units and the parameter sets apart, so the
// stream is cut here.
//
//   auto units = splitAnnexB(payload);        // nullopt: no leading start code
//   for (auto u : *units) if (isParameterSet(u, hevc)) sets.push_back(...);
//
// Threads: pure functions; the spans point into the caller's bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/core/value.h"

namespace pelio::peers {

using NalUnit = std::span<const uint8_t>;

// The units between start codes (00 00 01, with any zeros before it), with
// trailing zero bytes dropped. The stream must begin with 00 00 00 01; an
// empty unit between two start codes is left out.
std::optional<std::vector<NalUnit>> splitAnnexB(std::span<const uint8_t> stream);

// The NAL unit type: 5 bits for H.264, 6 bits after the forbidden bit for HEVC.
int nalType(NalUnit unit, bool hevc);
// SPS and PPS (H.264); VPS, SPS and PPS (HEVC).
bool isParameterSet(NalUnit unit, bool hevc);

// The units behind 4-byte big-endian lengths, as decoders take samples.
plat::Bytes lengthPrefixed(const std::vector<NalUnit>& units);

}  // namespace pelio::peers
