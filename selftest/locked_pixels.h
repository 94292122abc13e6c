#pragma once

// Holds a pixel buffer's base-address lock for one scope and undoes it on
// every way out of a self-test step. A lock the buffer refuses is not
// undone, so the buffer's lock count stays balanced either way.
//
//   LockedPixels locked(*buffer, plat::media::kLockReadOnly);
//   if (!locked) return std::nullopt;
//
// The scope's thread only.

#include "platform/media/pixel_buffer.h"

namespace pelio {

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

}  // namespace pelio
