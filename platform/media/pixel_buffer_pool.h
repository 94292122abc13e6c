#pragma once

// A pool of pixel buffers of one format and size. A buffer handed out goes
// back to the pool when its last shared_ptr is released, and the pool hands
// that very object out again (attachments and locks cleared), so the system
// can rely on buffer identity and on steady-state allocation-free operation.
//
// Knob: media.pool.create=fail|<status> (both the pool and its buffers).
//
// Threads: any thread may create buffers and release them; the free list and
// the in-use count are guarded by the pool's internal mutex. Buffers may
// outlive the pool; they are then freed instead of returned.

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/media/pixel_buffer.h"

namespace plat::media {

class PixelBufferPool;
using PixelBufferPoolRef = std::shared_ptr<PixelBufferPool>;

struct PixelBufferPoolResult {
  Status status = kStatusOK;
  PixelBufferPoolRef pool;
  explicit operator bool() const { return status == kStatusOK && pool != nullptr; }
};

class PixelBufferPool {
 public:
  // minimumCount buffers are made up front; every buffer that comes back is
  // kept for reuse while the pool lives. An unsupported format fails
  // with kErrInvalidPixelFormat, a zero size with kErrInvalidSize.
  static PixelBufferPoolResult create(FourCC format, size_t width, size_t height,
                                      size_t minimumCount = 0, const Dict& bufferAttributes = {});

  // A buffer from the pool (a free one when there is one, else a new one).
  // With a threshold, fails with kErrWouldExceedAllocationThreshold when that
  // many buffers of this pool are in use already.
  PixelBufferResult createBuffer(std::optional<size_t> allocationThreshold = std::nullopt);

  FourCC pixelFormat() const;
  size_t width() const;
  size_t height() const;
  // Buffers handed out and not yet returned.
  size_t inUse() const;
  // Buffers waiting in the free list.
  size_t freeCount() const;
  // Buffers ever allocated by this pool (reuse keeps it flat).
  size_t allocatedCount() const;

  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

 // Shared with the deleters of handed-out buffers; defined in the .cc.
  struct State;

 private:
  struct ReturnToPool {
    std::weak_ptr<State> state;
    void operator()(PixelBuffer* pb) const;
  };
  static std::unique_ptr<PixelBuffer> makeBuffer(const State& s, Status& status);
  explicit PixelBufferPool(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace plat::media
