#pragma once

// Holds a pixel buffer's base-address lock for one scope and undoes it on
// every way out. A lock the buffer refuses is not undone, so the buffer's
// lock count stays balanced either way.

#include "platform/media/pixel_buffer.h"

namespace pelio::camera {

class LockedPixels {
 public:
  LockedPixels(plat::media::PixelBuffer& buffer, plat::media::LockFlags flags)
      : buffer_(buffer), flags_(flags), locked_(buffer.lock(flags) == plat::kStatusOK) {}
  ~LockedPixels() {
    if (locked_) buffer_.unlock(flags_);
  }
  LockedPixels(const LockedPixels&) = delete;
  LockedPixels& operator=(const LockedPixels&) = delete;

  explicit operator bool() const { return locked_; }

 private:
  plat::media::PixelBuffer& buffer_;
  const plat::media::LockFlags flags_;
  const bool locked_;
};

}  // namespace pelio::camera
