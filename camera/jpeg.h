#pragma once

// Marker-level reading of JPEG files, as the host's cameras send them: some
// leave out the Huffman tables (motion-JPEG style), which a decoder needs.

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/core/value.h"

namespace pelio::camera {

namespace JPEG {

// The standard tables of ITU-T T.81 Annex K as one DHT segment (420 bytes:
// FF C4, length 418, DC and AC luminance, DC and AC chrominance).
const plat::Bytes& standardDHT();

// The file with standardDHT() inserted before its first start-of-frame (or
// before the first start of scan when no frame marker precedes it) when no
// Huffman table precedes the first scan; otherwise the file unchanged.
plat::Bytes withHuffmanTables(std::span<const uint8_t> file);

// Subsampling names.
inline constexpr const char* k444 = "4:4:4";
inline constexpr const char* k422 = "4:2:2";
inline constexpr const char* k420 = "4:2:0";
inline constexpr const char* k420Other = "4:2:0 (other form)";
inline constexpr const char* kOther = "other";

// One of the names above, read from the first start-of-frame segment.
std::string subsampling(std::span<const uint8_t> file);

// (width, height) of the first start-of-frame segment.
std::optional<std::pair<int, int>> size(std::span<const uint8_t> file);

// SOF0 to SOF15 except DHT (C4), JPG (C8) and DAC (CC).
constexpr bool isStartOfFrame(uint8_t code) {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

}  // namespace JPEG

}  // namespace pelio::camera
