#pragma once

// Holds a pixel buffer's base-address lock for one scope and undoes it on
// every way out. A lock the buffer refuses is not undone, so the buffer's
// lock count stays balanced either way.
//
//   LockedPixels locked(*buffer, kLockReadOnly);
//   if (!locked) return std::nullopt;
//
// The scope's thread only.

#include "platform/media/pixel_buffer.h"

namespace plat::media {

class LockedPixels {
 public:
  LockedPixels(PixelBuffer& buffer, LockFlags flags)
      : buffer_(buffer), flags_(flags), locked_(buffer.lock(flags) == kStatusOK) {}
  ~LockedPixels() {
    if (locked_) buffer_.unlock(flags_);
  }
  LockedPixels(const LockedPixels&) = delete;
  LockedPixels& operator=(const LockedPixels&) = delete;

  explicit operator bool() const { return locked_; }

 private:
  PixelBuffer& buffer_;
  const LockFlags flags_;
  const bool locked_;
};

}  // namespace plat::media
