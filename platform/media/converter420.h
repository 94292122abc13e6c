#pragma once

// The BGRA → YCbCr converter of the capture path: BT.709 matrix, fixed
// point, deterministic (the same bytes on every machine and every run).
//
//   '420v'  luma 16–235, chroma 16–240 (video range), chroma of each 2×2
//           block from the block's average colour
//   '420f'  the same with full range (0–255)
//   '444v'  video range, one chroma pair per pixel (the HEVC 4:4:4 path)
//
// The reference it matches, per pixel with R, G, B in 0–255:
//   Y' = 0.2126 R + 0.7152 G + 0.0722 B
//   Y  = round(Y' × 219/255 + 16)
//   Cb = round(mean over the block of (B − Y')/1.8556 × 224/255 + 128)
//   Cr = round(mean over the block of (R − Y')/1.5748 × 224/255 + 128)
// Full range ('420f') drops the 219/255 and 224/255 factors and luma's 16.
// The fixed point (2^-20) can land one step off where the reference sits a
// few millionths beside a half (under 0.1 % of colours and chroma sums). Code that needs
// the reference's exact rounding computes it in floating point itself.
// Alpha is not read: captured pictures are opaque.
//
// A picture is cut into row bands that the converter's own worker threads
// convert in parallel; the workers and their work descriptions are made once
// at creation, so converting allocates nothing.
//
// Knobs: media.conv.create=fail, media.conv.convert=fail|<status>.
//
// Threads: one convert() at a time per converter (calls are serialised by
// callMutex_); the workers touch only the band they are given.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "platform/media/pixel_buffer.h"

namespace plat::media {

// Raw planes for the low-level entry points.
struct BGRAView {
  const uint8_t* base;
  size_t bytesPerRow;
  size_t width, height;
};
struct BiPlanarView {
  uint8_t* luma;
  size_t lumaBytesPerRow;
  uint8_t* chroma;  // interleaved Cb, Cr
  size_t chromaBytesPerRow;
};

enum class YCbCrRange { video, full };

// Converts rows [rowBegin, rowEnd) of src; rowBegin must be even, rowEnd
// even or the picture's last row. For 4:2:0 chroma row r covers luma rows
// 2r and 2r + 1 (an odd last row and column are paired with themselves).
void convertBGRATo420Rows(const BGRAView& src, const BiPlanarView& dst, YCbCrRange range,
                          size_t rowBegin, size_t rowEnd);
// Converts rows [rowBegin, rowEnd) of src into 4:4:4 (video range).
void convertBGRATo444Rows(const BGRAView& src, const BiPlanarView& dst, size_t rowBegin,
                          size_t rowEnd);

class Converter420 {
 public:
  // threads 0 picks a count from the machine (at most 8 workers).
  static std::unique_ptr<Converter420> create(unsigned threads = 0);
  ~Converter420();
  Converter420(const Converter420&) = delete;
  Converter420& operator=(const Converter420&) = delete;

  // src 'BGRA'; dst '420v', '420f' or '444v' of the same width and height.
  // Neither buffer needs to be locked by the caller for the audit's sake;
  // the system locks them as its own protocol demands. kErrInvalidPixelFormat
  // or kErrInvalidSize for buffers that do not fit.
  Status convert(const PixelBuffer& src, PixelBuffer& dst);

  unsigned threadCount() const { return unsigned(workers_.size()) + 1; }

 private:
  struct Band {
    size_t rowBegin = 0, rowEnd = 0;
  };
  explicit Converter420(unsigned threads);
  void workerLoop(size_t index);
  void runBand(size_t index);

  std::mutex callMutex_;  // one convert() at a time

  std::mutex mutex_;  // guards everything below, with wake_ and done_
  std::condition_variable wake_;
  std::condition_variable done_;
  bool stopping_ = false;
  uint64_t generation_ = 0;
  size_t pending_ = 0;
  BGRAView src_{};
  BiPlanarView dst_{};
  FourCC dstFormat_ = 0;
  std::vector<Band> bands_;

  std::vector<std::thread> workers_;
};

}  // namespace plat::media
