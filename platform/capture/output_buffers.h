#pragma once

// The stream's output pixel buffers: a pool of queueDepth buffers of the
// output format and size, and for each buffer the rectangles it lacks. The
// pool hands the same buffers out again, so a buffer is brought up to date
// by redoing only what changed since it was last written (its own stale
// rectangles), never the whole picture.
//
// Used by one compose thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/capture/region.h"
#include "platform/media/converter420.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/pixel_buffer_pool.h"

namespace plat::cap {

class OutputBuffers {
 public:
  OutputBuffers(media::FourCC format, int32_t width, int32_t height, size_t depth);

  // False when the pool could not be made (the stream then stops with an error).
  bool valid() const { return pool_ != nullptr; }
  bool matches(media::FourCC format, int32_t width, int32_t height, size_t depth) const;

  // Output rectangles whose content changed in the source picture.
  void damage(std::span<const RectPx> rects);

  // A buffer brought up to date from src ('BGRA' of the output size), or
  // null when every buffer is held (by the client or by samples in flight).
  media::PixelBufferRef acquire(const media::PixelBuffer& src);

  size_t inUse() const { return pool_ ? pool_->inUse() : 0; }

 private:
  void write(const media::PixelBuffer& src, media::PixelBuffer& dst, const Region& region);

  media::FourCC format_;
  int32_t width_, height_;
  size_t depth_;
  media::PixelBufferPoolRef pool_;
  // What each buffer lacks, by identity; a buffer not listed lacks everything.
  std::map<const media::PixelBuffer*, Region> stale_;
  // Made on first need: whole-picture conversions run on its workers.
  std::unique_ptr<media::Converter420> converter_;
};

}  // namespace plat::cap
