#pragma once

// Splitting H.264 access units in Annex B form into NAL units.

#include <span>
#include <vector>

#include "platform/core/value.h"

namespace pelio::camera {

namespace H264 {

constexpr uint8_t kNalSPS = 7;
constexpr uint8_t kNalPPS = 8;
constexpr uint8_t kNalAccessUnitDelimiter = 9;

constexpr uint8_t nalType(uint8_t firstByte) { return firstByte & 0x1F; }

// The NAL units in order, each without its start code (00 00 01, or
// 00 00 00 01) and without trailing zero bytes; empty units are left out,
// bytes before the first start code ignored.
std::vector<std::span<const uint8_t>> nalUnits(std::span<const uint8_t> data);

}  // namespace H264

}  // namespace pelio::camera
