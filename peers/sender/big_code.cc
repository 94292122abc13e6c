/*
 * Samples 32 luma points on one row, packs them into a word and gives back its low 24 bits only if
 * the check byte agrees.
 */
#include "peers/sender/big_code.h"

#include <cmath>

namespace pelio::peers {

int64_t bigCodeRow(double scale) { return static_cast<int64_t>(std::floor(scale * 52)); }

std::optional<uint32_t> readBigCode(const plat::media::PixelBuffer& picture, double scale, int64_t top) {
  if (!picture.isPlanar() || !std::isfinite(scale) || scale <= 0) return std::nullopt;
  const uint8_t* luma = picture.baseAddressOfPlane(0);
  if (!luma) return std::nullopt;
  // At scale 2 the code row is 104, so a stripe starting at 96 holds it as its row 8.
  int64_t row = bigCodeRow(scale) - top;
  auto width = static_cast<int64_t>(picture.widthOfPlane(0));
  auto height = static_cast<int64_t>(picture.heightOfPlane(0));
  if (row < 0 || row >= height) return std::nullopt;
  const uint8_t* line = luma + size_t(row) * picture.bytesPerRowOfPlane(0);
  uint32_t word = 0;
  for (int i = 0; i < 32; ++i) {
    auto x = static_cast<int64_t>(std::floor(scale * (28 + 24 * i)));
    if (x >= width) return std::nullopt;
    if (line[x] >= 129) word |= uint32_t{1} << i;
  }
  // The word 0xA4000001 gives 0x01 ^ 0xA4 = 0xA5 and passes; an all-black row gives 0 and is
  // refused.
  uint8_t check = uint8_t(word) ^ uint8_t(word >> 8) ^ uint8_t(word >> 16) ^ uint8_t(word >> 24);
  if (check != 0xA5) return std::nullopt;
  return word & 0xFFFFFF;
}

}  // namespace pelio::peers
