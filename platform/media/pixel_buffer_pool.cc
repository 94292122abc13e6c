/*
 * Keeps finished pixel buffers on a free list and lends them out through shared pointers whose
 * deleter brings them back. The pool owns the shared state, while each deleter holds only a weak
 * reference, so outstanding buffers never keep that state alive. Creation validates its arguments
 * and fills the list; later requests take from the list first and allocate only when it is empty.
 */
#include "platform/media/pixel_buffer_pool.h"

#include <mutex>
#include <vector>

#include "platform/media/knob_status.h"

namespace plat::media {

// Shared by the pool and by the deleters of the buffers it handed out, so a
// buffer released after the pool is gone still finds somewhere to go.
struct PixelBufferPool::State {
  FourCC format = 0;
  size_t width = 0, height = 0, minimumCount = 0;
  std::mutex mutex;  // guards everything below
  bool open = true;
  std::vector<std::unique_ptr<PixelBuffer>> free;
  size_t inUse = 0;
  // Never decreases. With a minimum of 2 and three buffers out, free is empty and inUse and
  // allocated are both 3.
  size_t allocated = 0;
};

std::unique_ptr<PixelBuffer> PixelBufferPool::makeBuffer(const State& s, Status& status) {
  std::unique_ptr<PixelBuffer> pb(new PixelBuffer());
  status = PixelBuffer::allocate(s.format, s.width, s.height, *pb);
  if (status != kStatusOK) pb.reset();
  return pb;
}

// Returns a released buffer to its pool, or frees it when the pool is gone.
void PixelBufferPool::ReturnToPool::operator()(PixelBuffer* raw) const {
  // Declared before the lock, so a buffer that is not kept is destroyed after the mutex is
  // released.
  std::unique_ptr<PixelBuffer> pb(raw);
  auto s = state.lock();
  if (!s) return;
  pb->recycle();
  std::lock_guard lock(s->mutex);
  --s->inUse;
  if (s->open) s->free.push_back(std::move(pb));
}

PixelBufferPool::PixelBufferPool(std::shared_ptr<State> state) : state_(std::move(state)) {}

PixelBufferPool::~PixelBufferPool() {
  std::lock_guard lock(state_->mutex);
  // A deleter that locked the state just before the pool died sees this flag and frees its buffer.
  state_->open = false;
  state_->free.clear();
}

PixelBufferPoolResult PixelBufferPool::create(FourCC format, size_t width, size_t height, size_t minimumCount,
                                              const Dict&) {
  if (auto st = knobFailure("media.pool.create", kErrPoolAllocationFailed)) return {*st, nullptr};
  if (!formatLayout(format)) return {kErrInvalidPixelFormat, nullptr};
  if (width == 0 || height == 0) return {kErrInvalidSize, nullptr};
  auto state = std::make_shared<State>();
  state->format = format;
  state->width = width;
  state->height = height;
  state->minimumCount = minimumCount;
  for (size_t i = 0; i < minimumCount; ++i) {
    Status st = kStatusOK;
    auto pb = makeBuffer(*state, st);
    // Returning here drops the state, which frees the buffers already made.
    if (!pb) return {st, nullptr};
    state->free.push_back(std::move(pb));
    ++state->allocated;
  }
  return {kStatusOK, PixelBufferPoolRef(new PixelBufferPool(std::move(state)))};
}

PixelBufferResult PixelBufferPool::createBuffer(std::optional<size_t> allocationThreshold) {
  if (auto st = knobFailure("media.pool.create", kErrPoolAllocationFailed)) return {*st, nullptr};
  std::unique_ptr<PixelBuffer> pb;
  {
    std::lock_guard lock(state_->mutex);
    // Tested before the free list, so a waiting buffer does not help, and a threshold of 0 refuses
    // every request.
    if (allocationThreshold && state_->inUse >= *allocationThreshold)
      return {kErrWouldExceedAllocationThreshold, nullptr};
    if (!state_->free.empty()) {
      pb = std::move(state_->free.back());
      state_->free.pop_back();
    }
    // Counted under the same lock as the test: with threshold 2 and one in use, only one of two
    // racing callers gets through.
    ++state_->inUse;
  }
  if (!pb) {
    Status st = kStatusOK;
    // Runs unlocked so other threads need not wait for an allocation; it reads only fields fixed
    // at creation.
    pb = makeBuffer(*state_, st);
    std::lock_guard lock(state_->mutex);
    if (!pb) {
      // Gives back the place reserved above.
      --state_->inUse;
      return {st, nullptr};
    }
    ++state_->allocated;
  }
  return {kStatusOK, PixelBufferRef(pb.release(), ReturnToPool{state_})};
}

FourCC PixelBufferPool::pixelFormat() const { return state_->format; }
size_t PixelBufferPool::width() const { return state_->width; }
size_t PixelBufferPool::height() const { return state_->height; }
size_t PixelBufferPool::inUse() const {
  std::lock_guard lock(state_->mutex);
  return state_->inUse;
}
size_t PixelBufferPool::freeCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->free.size();
}
size_t PixelBufferPool::allocatedCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->allocated;
}

}  // namespace plat::media
