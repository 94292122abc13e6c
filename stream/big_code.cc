// The visual frame code: 32 cells of one luma row that the motion helper of
// the capture diagnostics draws on the screen, read back from each complete
// frame; and the frame ring of the helper's shared-memory file, which tells
// when the helper committed the frame that shows a code.

#include <cmath>

#include "agent/time_base.h"
#include "stream/stream_pipeline.h"

namespace pelio {

namespace {

// Integer part of a product that names a pixel position; nullopt when it
// is not a finite number in range.
std::optional<int64_t> position(double v) {
  if (!std::isfinite(v) || v < -9.0e18 || v > 9.0e18) return std::nullopt;
  return static_cast<int64_t>(std::trunc(v));
}

// Offsets in the motion helper's shared-memory file: 65,536 records of
// five unsigned 64-bit fields from byte 0x1000.
constexpr size_t kFrameRingOffset = 0x1000;
constexpr size_t kFrameRecordSize = 40;
constexpr size_t kRecordCounter = 0;
constexpr size_t kRecordCommit = 16;

}  // namespace

int32_t StreamPipeline::readBigCode(const plat::media::PixelBuffer& pb) const {
  const uint8_t* luma = pb.baseAddressOfPlane(0);
  if (!luma) return -1;
  const size_t bytesPerRow = pb.bytesPerRowOfPlane(0);
  const auto y = position(scale_ * 52);
  const auto x31 = position(scale_ * 772);
  if (!y || !x31 || *y < 0 || *y >= static_cast<int64_t>(pb.heightOfPlane(0)) || *x31 < 0 ||
      *x31 >= static_cast<int64_t>(pb.width()))
    return -1;
  uint32_t w = 0;
  for (int i = 0; i < 32; ++i) {
    const auto x = position(scale_ * (24.0 * i + 28));
    if (!x || *x < 0 || *x > *x31) return -1;
    if (luma[static_cast<size_t>(*y) * bytesPerRow + static_cast<size_t>(*x)] >= 129) w |= uint32_t{1} << i;
  }
  if (((w ^ (w >> 8) ^ (w >> 16) ^ (w >> 24)) & 0xFF) != 0xA5) return -1;
  return static_cast<int32_t>(w & 0xFFFFFF);
}

uint64_t StreamPipeline::commitFor(int32_t code) const {
  if (!shm_ || code < 0) return 0;
  const auto* record = static_cast<const uint8_t*>(shm_) + kFrameRingOffset +
                       kFrameRecordSize * (static_cast<uint32_t>(code) & 0xFFFFu);
  // Another process writes the ring while we read it.
  const uint64_t counter =
      __atomic_load_n(reinterpret_cast<const uint64_t*>(record + kRecordCounter), __ATOMIC_RELAXED);
  if (counter != static_cast<uint64_t>(static_cast<uint32_t>(code))) return 0;
  const uint64_t commit =
      __atomic_load_n(reinterpret_cast<const uint64_t*>(record + kRecordCommit), __ATOMIC_RELAXED);
  return hostNs(commit);
}

}  // namespace pelio
