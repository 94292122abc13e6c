/*
 * Lays out, allocates or wraps the memory of a picture and counts who has claimed it. A format
 * code goes through formatLayout and planeShapes to give the planes; owned buffers put them all in
 * one aligned block, while wrapped ones point at the caller's memory. Locking and unlocking update
 * the buffer's own counts and the process-wide audit, but never make a thread wait for the pixels.
 * Attachments sit apart from this, under a mutex of their own. Knobs read at run time can force
 * failures, wider rows or null base addresses.
 */
#include "platform/media/pixel_buffer.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/knob.h"
#include "platform/media/knob_status.h"

namespace plat::media {

namespace {

constexpr size_t kRowAlign = 64;

struct AuditCounters {
  std::atomic<int64_t> outstanding{0};
  std::atomic<int64_t> underflows{0};
  std::atomic<int64_t> mismatches{0};
  std::atomic<int64_t> failures{0};
  std::atomic<int64_t> locks{0};
};

// Process-wide, never destroyed: buffers are unlocked from any thread up to exit.
AuditCounters& audit() {
  static auto* counters = new AuditCounters();
  return *counters;
}

// Rounds n up to a multiple of a, which must not be 0: roundUp(400, 64) is 463 / 64 * 64 = 448.
size_t roundUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

size_t extraRowPad() {
  auto pad = knob::peek("media.pb.extraRowPad");
  if (!pad) return 0;
  char* end = nullptr;
  long n = std::strtol(pad->c_str(), &end, 10);
  // Text after the number, a value below 1 or one above 4096 all mean no padding.
  return (end && *end == '\0' && n > 0 && n <= 4096) ? size_t(n) : 0;
}

// "fail" refuses every lock; "fail:N" refuses the N-th lock counted from the
// first lock that saw this knob text.
bool lockRefused() {
  auto value = knob::peek("media.pb.lock");
  if (!value) return false;
  if (*value == "fail") return true;
  if (value->rfind("fail:", 0) != 0) return false;
  // The count is shared by all buffers and threads, so the mutex keeps the comparison, the reset
  // and the increment together.
  static std::mutex mutex;
  static std::string* seen = new std::string();
  static long count = 0;
  std::lock_guard lock(mutex);
  if (*seen != *value) {
    *seen = *value;
    count = 0;
  }
  long nth = std::strtol(value->c_str() + 5, nullptr, 10);
  // Only the N-th lock is refused: "fail:3" lets two through, refuses the third and lets later
  // ones pass. Text that is not a number parses as 0, which the count never equals.
  return ++count == nth;
}

bool nullBase() {
  auto value = knob::peek("media.pb.nullBase");
  return value && *value != "0";
}

// Bytes per pixel of each plane and its subsampling.
struct PlaneShape {
  // An interleaved CbCr pair counts as one sample of 2 bytes.
  size_t bytesPerSample;
  size_t xShift;  // chroma width = ceil(width / 2^xShift)
  size_t yShift;
};

// The number of entries must agree with formatLayout's planeCount, except that BGRA and RGBA have
// one entry here and a planeCount of 0. Both switches need a case for a new format.
std::vector<PlaneShape> planeShapes(FourCC format) {
  switch (format) {
    case kPixelFormatBGRA:
    case kPixelFormatRGBA:
      return {{4, 0, 0}};
    case kPixelFormat420v:
    case kPixelFormat420f:
      return {{1, 0, 0}, {2, 1, 1}};
    case kPixelFormat444v:
      return {{1, 0, 0}, {2, 0, 0}};
    case kPixelFormatY420:
    case kPixelFormatI420:
      return {{1, 0, 0}, {1, 1, 1}, {1, 1, 1}};
    default:
      return {};
  }
}

// Rounds up so that an odd edge keeps its chroma: 5 with shift 1 gives 6 >> 1 = 3. Shift 0 leaves
// n as it is.
size_t shifted(size_t n, size_t shift) { return (n + (size_t{1} << shift) - 1) >> shift; }

}  // namespace

std::string fourCharText(FourCC code) {
  std::string s(4, '?');
  for (int i = 0; i < 4; ++i) {
    char c = char((code >> (24 - 8 * i)) & 0xFF);
    if (c >= 0x20 && c < 0x7F) s[i] = c;
  }
  return s;
}

std::optional<FormatLayout> formatLayout(FourCC format) {
  switch (format) {
    case kPixelFormatBGRA:
    case kPixelFormatRGBA:
      return FormatLayout{0, true};
    case kPixelFormat420v:
    case kPixelFormat444v:
      return FormatLayout{2, false};
    case kPixelFormat420f:
      return FormatLayout{2, true};
    case kPixelFormatY420:
      return FormatLayout{3, true};
    case kPixelFormatI420:
      return FormatLayout{3, false};
    default:
      return std::nullopt;
  }
}

// Each counter is loaded separately, so a snapshot taken while other threads lock and unlock may
// mix moments.
LockAudit lockAudit() {
  auto& a = audit();
  return LockAudit{a.outstanding.load(std::memory_order_relaxed), a.underflows.load(std::memory_order_relaxed),
                   a.mismatches.load(std::memory_order_relaxed), a.failures.load(std::memory_order_relaxed),
                   a.locks.load(std::memory_order_relaxed)};
}

// Call this with no locks held: undoing an older lock afterwards takes outstanding to -1.
void resetLockAudit() {
  auto& a = audit();
  a.outstanding = 0;
  a.underflows = 0;
  a.mismatches = 0;
  a.failures = 0;
  a.locks = 0;
}

void PixelBuffer::AlignedFree::operator()(uint8_t* p) const { std::free(p); }

// Works in two passes: plane offsets are summed first, then turned into pointers once the block
// exists. If the block cannot be had, pb.planes_ still holds bare offsets, so the caller must
// discard pb.
Status PixelBuffer::allocate(FourCC format, size_t width, size_t height, PixelBuffer& pb) {
  auto layout = formatLayout(format);
  if (!layout) return kErrInvalidPixelFormat;
  if (width == 0 || height == 0 || width > 65536 || height > 65536) return kErrInvalidSize;
  const size_t pad = extraRowPad();
  size_t total = 0;
  pb.planes_.clear();
  for (const auto& shape : planeShapes(format)) {
    Plane p;
    p.width = shifted(width, shape.xShift);
    p.height = shifted(height, shape.yShift);
    // The pad goes on after rounding, so with the knob set a row need not be a multiple of 64
    // bytes.
    p.bytesPerRow = roundUp(p.width * shape.bytesPerSample, kRowAlign) + pad;
    // Each plane starts on a 64-byte boundary even when padded rows end off one. A 5×3 'y420'
    // picture without padding puts Y at 0 (3 rows of 64), Cb at 192 and Cr at 320 (2 rows each),
    // 448 bytes in all.
    total = roundUp(total, kRowAlign);
    p.base = reinterpret_cast<uint8_t*>(total);  // an offset until the block exists
    total += p.height * p.bytesPerRow;
    pb.planes_.push_back(p);
  }
  // The size is rounded up because aligned_alloc wants a multiple of the alignment.
  void* block = std::aligned_alloc(kRowAlign, roundUp(total, kRowAlign));
  if (!block) return kErrAllocationFailed;
  std::memset(block, 0, total);
  // From here the buffer owns the block; a non-null storage_ is also what makes isWrapped() false.
  pb.storage_.reset(static_cast<uint8_t*>(block));
  pb.storageSize_ = total;
  for (auto& p : pb.planes_) p.base = pb.storage_.get() + reinterpret_cast<size_t>(p.base);
  pb.format_ = format;
  pb.width_ = width;
  pb.height_ = height;
  // BGRA and RGBA keep their single entry in planes_ but are not planar, so planeCount() reports 0
  // for them.
  pb.planar_ = layout->planeCount > 0;
  return kStatusOK;
}

PixelBufferResult PixelBuffer::create(FourCC format, size_t width, size_t height, const Dict&) {
  if (auto st = knobFailure("media.pb.create", kErrAllocationFailed)) return {*st, nullptr};
  PixelBufferRef pb(new PixelBuffer());
  Status st = allocate(format, width, height, *pb);
  if (st != kStatusOK) return {st, nullptr};
  return {kStatusOK, std::move(pb)};
}

PixelBufferResult PixelBuffer::createWithPlanarBytes(FourCC format, size_t width, size_t height,
                                                     const std::vector<PlaneSpec>& planes) {
  if (auto st = knobFailure("media.pb.wrap", kErrInvalidArgument)) return {*st, nullptr};
  auto layout = formatLayout(format);
  if (!layout) return {kErrInvalidPixelFormat, nullptr};
  if (width == 0 || height == 0) return {kErrInvalidSize, nullptr};
  const auto shapes = planeShapes(format);
  // Compared with the shapes, not layout->planeCount, which is 0 for BGRA and RGBA although they
  // need one plane.
  if (planes.size() != shapes.size()) return {kErrInvalidArgument, nullptr};
  PixelBufferRef pb(new PixelBuffer());
  for (size_t i = 0; i < planes.size(); ++i) {
    const auto& spec = planes[i];
    // A row must hold all its samples: a CbCr plane 3 pairs wide needs at least 6 bytes per row.
    if (!spec.base || spec.width == 0 || spec.height == 0 ||
        spec.bytesPerRow < spec.width * shapes[i].bytesPerSample)
      return {kErrInvalidArgument, nullptr};
    // storage_ stays null, so destroying the buffer leaves the caller's memory alone.
    pb->planes_.push_back(Plane{static_cast<uint8_t*>(spec.base), spec.width, spec.height, spec.bytesPerRow});
  }
  pb->format_ = format;
  pb->width_ = width;
  pb->height_ = height;
  pb->planar_ = layout->planeCount > 0;
  return {kStatusOK, std::move(pb)};
}

PixelBufferResult PixelBuffer::createWithBytes(FourCC format, size_t width, size_t height, void* base,
                                               size_t bytesPerRow) {
  auto layout = formatLayout(format);
  // An unknown format passes this test and is refused by createWithPlanarBytes.
  if (layout && layout->planeCount != 0) return {kErrInvalidPixelFormat, nullptr};
  return createWithPlanarBytes(format, width, height, {PlaneSpec{base, width, height, bytesPerRow}});
}

PixelBuffer::~PixelBuffer() {
  // A buffer released while locked leaves its locks outstanding in the audit
  // on purpose: that is exactly the leak tests look for.
}

// The per-plane getters check against planeCount(), so for BGRA and RGBA they give 0 or null even
// for plane 0; use baseAddress() and bytesPerRow() there.
size_t PixelBuffer::widthOfPlane(size_t i) const { return i < planeCount() ? planes_[i].width : 0; }
size_t PixelBuffer::heightOfPlane(size_t i) const { return i < planeCount() ? planes_[i].height : 0; }
size_t PixelBuffer::bytesPerRowOfPlane(size_t i) const { return i < planeCount() ? planes_[i].bytesPerRow : 0; }
uint8_t* PixelBuffer::baseAddressOfPlane(size_t i) const {
  if (i >= planeCount() || nullBase()) return nullptr;
  return planes_[i].base;
}
uint8_t* PixelBuffer::baseAddress() const {
  if (planes_.empty() || nullBase()) return nullptr;
  return planes_[0].base;
}
size_t PixelBuffer::bytesPerRow() const { return planes_.empty() ? 0 : planes_[0].bytesPerRow; }
size_t PixelBuffer::dataSize() const {
  size_t n = 0;
  // Gaps between aligned planes are not counted, so this can be less than storageSize_.
  for (const auto& p : planes_) n += p.height * p.bytesPerRow;
  return n;
}

Status PixelBuffer::lock(LockFlags flags) {
  auto& a = audit();
  // A refused lock touches only the failure count, so it must not be followed by an unlock.
  if (lockRefused()) {
    a.failures.fetch_add(1, std::memory_order_relaxed);
    return kErrPixelBufferGeneric;
  }
  (flags & kLockReadOnly ? readLocks_ : writeLocks_).fetch_add(1, std::memory_order_relaxed);
  a.outstanding.fetch_add(1, std::memory_order_relaxed);
  a.locks.fetch_add(1, std::memory_order_relaxed);
  return kStatusOK;
}

Status PixelBuffer::unlock(LockFlags flags) {
  auto& a = audit();
  // Takes one from n only while it is above 0. A failed exchange reloads v and tries again, so
  // racing unlocks cannot push the count negative. On success v still holds the old value, which
  // makes the result true.
  auto takeOne = [](std::atomic<int64_t>& n) {
    int64_t v = n.load(std::memory_order_relaxed);
    while (v > 0 && !n.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
    }
    return v > 0;
  };
  auto& same = flags & kLockReadOnly ? readLocks_ : writeLocks_;
  auto& other = flags & kLockReadOnly ? writeLocks_ : readLocks_;
  // Tries the matching count first, then the other. After lock(kLockReadOnly),
  // unlock(kLockReadWrite) finds no write lock, takes the read lock, adds one mismatch and still
  // returns kStatusOK.
  if (!takeOne(same)) {
    if (!takeOne(other)) {
      a.underflows.fetch_add(1, std::memory_order_relaxed);
      return kErrInvalidArgument;
    }
    a.mismatches.fetch_add(1, std::memory_order_relaxed);
  }
  a.outstanding.fetch_sub(1, std::memory_order_relaxed);
  return kStatusOK;
}

int64_t PixelBuffer::lockCount() const {
  return readLocks_.load(std::memory_order_relaxed) + writeLocks_.load(std::memory_order_relaxed);
}

void PixelBuffer::setAttachment(std::string_view key, Value value, AttachmentMode mode) {
  std::lock_guard lock(attachMutex_);
  attachments_[std::string(key)] = Attached{std::move(value), mode};
}

std::optional<Value> PixelBuffer::attachment(std::string_view key, AttachmentMode* mode) const {
  std::lock_guard lock(attachMutex_);
  // The map's std::less<> allows a lookup by string_view without building a string.
  auto it = attachments_.find(key);
  if (it == attachments_.end()) return std::nullopt;
  // When the key is absent, the caller's mode is left unchanged.
  if (mode) *mode = it->second.mode;
  return it->second.value;
}

void PixelBuffer::removeAttachment(std::string_view key) {
  std::lock_guard lock(attachMutex_);
  auto it = attachments_.find(key);
  if (it != attachments_.end()) attachments_.erase(it);
}

void PixelBuffer::removeAllAttachments() {
  std::lock_guard lock(attachMutex_);
  attachments_.clear();
}

Dict PixelBuffer::attachments(AttachmentMode mode) const {
  std::lock_guard lock(attachMutex_);
  Dict out;
  for (const auto& [k, a] : attachments_)
    if (a.mode == mode) out.emplace(k, a.value);
  return out;
}

void PixelBuffer::propagateAttachments(PixelBuffer& dst) const {
  if (&dst == this) return;
  // The copy is made under this buffer's mutex, which is released before dst's is taken. Two
  // buffers propagating to each other therefore never hold both and cannot deadlock.
  Dict copy = attachments(AttachmentMode::shouldPropagate);
  for (auto& [k, v] : copy) dst.setAttachment(k, std::move(v), AttachmentMode::shouldPropagate);
}

void PixelBuffer::setBT709Attachments() {
  setColorAttachments(kColorITU_R_709_2, kColorITU_R_709_2, kColorITU_R_709_2);
}

void PixelBuffer::setColorAttachments(std::string_view matrix, std::string_view primaries,
                                      std::string_view transferFunction) {
  setAttachment(kAttachmentYCbCrMatrix, Value(matrix), AttachmentMode::shouldPropagate);
  setAttachment(kAttachmentColorPrimaries, Value(primaries), AttachmentMode::shouldPropagate);
  setAttachment(kAttachmentTransferFunction, Value(transferFunction), AttachmentMode::shouldPropagate);
}

// Pixel bytes and plane layout stay as they were, so a reused buffer still shows its previous
// picture until it is overwritten.
void PixelBuffer::recycle() {
  removeAllAttachments();
  int64_t leftover = readLocks_.exchange(0) + writeLocks_.exchange(0);
  // Locks left on a returned buffer stay counted in the process-wide audit;
  // only this buffer's own count starts again.
  (void)leftover;
}

}  // namespace plat::media
