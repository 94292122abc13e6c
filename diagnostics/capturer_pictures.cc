// What the measurement capture reads from a picture: the small frame code
// the motion helper draws, and the grey-scale PGM dump.

#include <cmath>
#include <string>

#include "agent/file_io.h"
#include "diagnostics/capturer.h"

namespace pelio {

namespace {

using plat::media::kLockReadOnly;

// The picture's locked memory for reading: plane 0 of a planar picture
// (the luma of "420v" and "420f"), else the one plane of 32-bit pixels,
// whose green byte stands for the brightness.
class ReadLock {
 public:
  explicit ReadLock(plat::media::PixelBuffer& pb) : pb_(pb), locked_(pb.lock(kLockReadOnly) == plat::kStatusOK) {}
  ~ReadLock() {
    if (locked_) pb_.unlock(kLockReadOnly);
  }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

  const uint8_t* base() const { return locked_ ? (pb_.isPlanar() ? pb_.baseAddressOfPlane(0) : pb_.baseAddress()) : nullptr; }
  size_t bytesPerRow() const { return pb_.isPlanar() ? pb_.bytesPerRowOfPlane(0) : pb_.bytesPerRow(); }
  // Offset of pixel x's brightness byte within a row.
  size_t column(size_t x) const { return pb_.isPlanar() ? x : 4 * x + 1; }

 private:
  plat::media::PixelBuffer& pb_;
  const bool locked_;
};

constexpr int kCodeCells = 32;
constexpr double kCodeRowPt = 24;
constexpr double kCodeFirstColumnPt = 24;
constexpr double kCodeCellPt = 16;
constexpr uint8_t kBrightCell = 129;
constexpr uint32_t kCodeCheck = 0xA5;

}  // namespace

int64_t Capturer::readCounter(plat::media::PixelBuffer& picture, double scale) {
  if (!std::isfinite(scale) || scale <= 0) return -1;
  const double row = std::trunc(kCodeRowPt * scale);
  const double lastColumn = std::trunc(scale * (kCodeFirstColumnPt + kCodeCellPt * (kCodeCells - 1)));
  // Compared as doubles first: a huge scale must not reach an integer
  // conversion it would overflow.
  if (row >= static_cast<double>(picture.height()) || lastColumn >= static_cast<double>(picture.width())) return -1;
  ReadLock memory(picture);
  const uint8_t* base = memory.base();
  if (!base) return -1;
  const size_t y = static_cast<size_t>(row);
  uint32_t v = 0;
  for (int bit = 0; bit < kCodeCells; ++bit) {
    const auto x = static_cast<size_t>(std::trunc(scale * (kCodeFirstColumnPt + kCodeCellPt * bit)));
    if (base[y * memory.bytesPerRow() + memory.column(x)] >= kBrightCell) v |= uint32_t{1} << bit;
  }
  if (((v ^ (v >> 8) ^ (v >> 16) ^ (v >> 24)) & 0xFF) != kCodeCheck) return -1;
  return static_cast<int64_t>(v & 0xFFFFFF);
}

void Capturer::dumpPGM(plat::media::PixelBuffer& picture, const std::filesystem::path& path) {
  ReadLock memory(picture);
  const uint8_t* base = memory.base();
  if (!base) return;
  const size_t w = picture.width();
  const size_t h = picture.height();
  std::string bytes = "P5 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
  const size_t header = bytes.size();
  bytes.resize(header + w * h);
  char* out = bytes.data() + header;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* row = base + y * memory.bytesPerRow();
    for (size_t x = 0; x < w; ++x) *out++ = static_cast<char>(row[memory.column(x)]);
  }
  writeFileReplacing(path, bytes);
}

}  // namespace pelio
