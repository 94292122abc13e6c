#include "stream/stream_frame.h"

#include <utility>

namespace pelio {

StreamFrame::StreamFrame(int64_t row, plat::media::PixelBufferRef pb, int32_t counter, uint64_t tCommit,
                         uint64_t tCapture)
    : row(row), pb(std::move(pb)), counter(counter), tCommit(tCommit), tCapture(tCapture) {}

StreamFrame::~StreamFrame() {
  // Stripes were handed to the encoders and never all came back: the
  // completion that would have unlocked the picture will not run.
  if (remaining > 0 && pb) pb->unlock(plat::media::kLockReadOnly);
}

}  // namespace pelio
