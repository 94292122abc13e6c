#pragma once

// Pixel transfer: converts and scales one picture into another buffer, with
// BT.709 destination colour ('y420' sources are JFIF BT.601, and '420v',
// '420f' and 'I420' sources whose matrix attachment is ITU_R_601_4 are
// BT.601: both are re-matrixed; other YCbCr sources are taken as BT.709).
// Sources 'BGRA', '420v', '420f', 'y420' and 'I420' (read in place, so a
// decoder's own planes need no copy); destinations '420v' and '444v' (video
// range).
//
// Scaling modes: stretch (fill the destination) and letterbox (the whole
// source, aspect kept, centred; the bars are black: Y 16, Cb/Cr 128). For a
// 4:2:0 destination the picture's rectangle is kept on even coordinates so
// its chroma lines up. Same-size BGRA → '420v'/'444v' transfers use the
// converter's exact fixed-point code; scaling uses our own separable
// fixed-point resampler (libswscale's RGB→YUV is not BT.709-exact).
//
// The destination gets the BT.709 attachments (matrix, primaries, transfer
// function), marked to propagate.
//
// Knobs: media.xfer.create=fail, media.xfer.transfer=fail|<status>.
//
// Threads: a transfer object keeps scratch planes and filter tables between
// calls; use one per thread (or serialise its calls). Each object cuts a
// picture into row bands for a few worker threads of its own, made at
// creation and kept until it is destroyed; transfer() returns when every
// band is done.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/geometry.h"
#include "platform/media/codec_status.h"
#include "platform/media/pixel_buffer.h"

namespace plat::media {

// Failures: kErrPixelTransferNotSupported for a format pair we do not
// handle, kErrParameter for sizes that do not fit (codec_status.h).

enum class ScalingMode { stretch, letterbox };

// Where a letterboxed w × h picture lands in a dw × dh destination: origin
// and size in pixels, even when evenAligned.
struct PixelRect {
  size_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};
PixelRect letterboxRect(size_t srcWidth, size_t srcHeight, size_t dstWidth, size_t dstHeight,
                        bool evenAligned);

class PixelTransfer {
 public:
  static std::unique_ptr<PixelTransfer> create();
  ~PixelTransfer();

  void setScalingMode(ScalingMode mode) { mode_ = mode; }
  void setLetterbox() { mode_ = ScalingMode::letterbox; }
  ScalingMode scalingMode() const { return mode_; }

  Status transfer(const PixelBuffer& src, PixelBuffer& dst);

  struct Scratch;  // filter tables and intermediate planes, reused

 private:
  PixelTransfer();
  ScalingMode mode_ = ScalingMode::stretch;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace plat::media
