#pragma once

#include <cstdint>
#include <string_view>

namespace pelio {

// The text's bytes folded big-endian into 32 bits: "420v" is 0x34323076, a
// longer text keeps its last four bytes, the empty text gives 0.
constexpr uint32_t fourCC(std::string_view text) {
  uint32_t code = 0;
  for (char c : text) code = (code << 8) | static_cast<uint8_t>(c);
  return code;
}

}  // namespace pelio
