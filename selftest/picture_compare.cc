#include "selftest/picture_compare.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "selftest/locked_pixels.h"

namespace pelio {

namespace {

constexpr int64_t kBlock = 64;
constexpr int64_t kBlocksPerRow = kFrameWidth / kBlock;  // 60

uint64_t squaredDifference(const uint8_t* a, const uint8_t* b, int64_t n) {
  uint64_t sum = 0;
  for (int64_t x = 0; x < n; ++x) {
    const int64_t d = int64_t(a[x]) - int64_t(b[x]);
    sum += uint64_t(d * d);
  }
  return sum;
}

bool measurable(const plat::media::PixelBuffer& buffer, int64_t y0, int64_t rows) {
  if (buffer.planeCount() != 2 || buffer.pixelFormat() == plat::media::kPixelFormat444v) return false;
  if (buffer.width() < size_t(kFrameWidth) || rows < 1 || size_t(rows) > buffer.height()) return false;
  if (y0 < 0 || y0 % 2 != 0 || y0 + rows > kFrameHeight) return false;
  return buffer.bytesPerRowOfPlane(0) >= size_t(kFrameWidth) && buffer.bytesPerRowOfPlane(1) >= size_t(kFrameWidth);
}

}  // namespace

double psnr(double mse) { return mse <= 1e-10 ? 99.0 : 10.0 * std::log10(65025.0 / mse); }

std::optional<Comparison> compare(plat::media::PixelBuffer& buffer, const Frame& source, int64_t y0, int64_t rows) {
  if (!measurable(buffer, y0, rows)) return std::nullopt;
  LockedPixels locked(buffer, plat::media::kLockReadOnly);
  const uint8_t* luma = buffer.baseAddressOfPlane(0);
  const uint8_t* chroma = buffer.baseAddressOfPlane(1);
  if (!locked || !luma || !chroma) return std::nullopt;
  const size_t lumaRow = buffer.bytesPerRowOfPlane(0), chromaRow = buffer.bytesPerRowOfPlane(1);

  // Only complete block rows take part in the block values.
  const int64_t blockRows = rows / kBlock;
  std::vector<double> blocks(size_t(blockRows * kBlocksPerRow), 0.0);
  uint64_t lumaSum = 0;
  for (int64_t i = 0; i < rows; ++i) {
    const uint8_t* src = source.lumaRow(y0 + i);
    const uint8_t* got = luma + size_t(i) * lumaRow;
    const bool inBlock = i / kBlock < blockRows;
    for (int64_t bx = 0; bx < kBlocksPerRow; ++bx) {
      const uint64_t part = squaredDifference(src + bx * kBlock, got + bx * kBlock, kBlock);
      lumaSum += part;
      if (inBlock) blocks[size_t((i / kBlock) * kBlocksPerRow + bx)] += double(part);
    }
  }
  uint64_t chromaSum = 0;
  for (int64_t j = 0; j < rows / 2; ++j)
    chromaSum += squaredDifference(source.chromaRow(y0 / 2 + j), chroma + size_t(j) * chromaRow, kFrameWidth);

  const double pixels = double(rows * kFrameWidth);
  const double mseY = double(lumaSum) / pixels;
  Comparison result;
  result[std::string(kMseY)] = mseY;
  result[std::string(kPsnrY)] = psnr(mseY);
  result[std::string(kPsnrUV)] = psnr(double(chromaSum) / double((rows * kFrameWidth) / 2));
  double worst = 99.0, p95 = 99.0;
  if (!blocks.empty()) {
    std::sort(blocks.begin(), blocks.end(), std::greater<>());
    const size_t count = blocks.size();
    worst = psnr(blocks.front() / double(kBlock * kBlock));
    p95 = psnr(blocks[std::min(count / 20, count - 1)] / double(kBlock * kBlock));
  }
  result[std::string(kWorstBlockY)] = worst;
  result[std::string(kP95BlockY)] = p95;
  return result;
}

}  // namespace pelio
