#pragma once

// Pixel buffers: the pictures every capture, conversion, encode, decode and
// drawing path passes around. A buffer is shared by std::shared_ptr; its
// identity is the object's address, and a pool hands the same objects out
// again once their last user lets go.
//
// Formats (four-character codes):
//   'BGRA'  one plane, 4 B/px, premultiplied alpha, blue first in memory
//   'RGBA'  one plane, 4 B/px, for drawing bitmaps and cursor images
//   '420v'  NV12: Y w×h, then interleaved CbCr ceil(w/2)×ceil(h/2); video range
//   '420f'  the same layout, full range
//   '444v'  Y w×h, then interleaved CbCr w×h (2w bytes per row); video range
//   'y420'  three planes Y, Cb, Cr at 4:2:0, full range, JFIF (BT.601) matrix:
//           JPEG decoding's output as the file holds it
//   'I420'  three planes Y, Cb, Cr at 4:2:0, video range, the matrix its
//           attachments name (BT.709 when none): H.264/HEVC decoding's
//           output in the decoder's own planes, shared rather than copied
// Any other code fails with kErrInvalidPixelFormat.
//
// Rows of buffers we allocate are padded to a multiple of 64 bytes; the knob
// media.pb.extraRowPad=N adds N more bytes to every row so tests catch code
// that assumes bytesPerRow == width × bytes per pixel.
//
// Knobs: media.pb.create=fail|<status>, media.pb.wrap=<status>,
// media.pb.nullBase (base addresses read as null), media.pb.lock=fail|fail:N
// (every lock fails, or the N-th lock from when the knob was set).
//
// Threads: geometry and pixel memory pointers never change after creation.
// Attachments are guarded by the buffer's own mutex. The lock audit counters
// are atomics. Writing the pixels themselves is the caller's business: the
// lock is an audit of who claims the memory, not a mutual exclusion.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace plat::media {

using FourCC = uint32_t;

// 'BGRA' as the big-endian packing of its four characters.
constexpr FourCC fourCharCode(std::string_view s) {
  if (s.size() != 4) return 0;
  return (FourCC(uint8_t(s[0])) << 24) | (FourCC(uint8_t(s[1])) << 16) |
         (FourCC(uint8_t(s[2])) << 8) | FourCC(uint8_t(s[3]));
}
// The code's four characters; non-printable bytes become '?'.
std::string fourCharText(FourCC code);

constexpr FourCC kPixelFormatBGRA = fourCharCode("BGRA");
constexpr FourCC kPixelFormatRGBA = fourCharCode("RGBA");
constexpr FourCC kPixelFormat420v = fourCharCode("420v");
constexpr FourCC kPixelFormat420f = fourCharCode("420f");
constexpr FourCC kPixelFormat444v = fourCharCode("444v");
constexpr FourCC kPixelFormatY420 = fourCharCode("y420");
constexpr FourCC kPixelFormatI420 = fourCharCode("I420");

// Status codes, numbered as the original platform numbers them.
constexpr Status kErrPixelBufferGeneric = -6660;
constexpr Status kErrInvalidArgument = -6661;
constexpr Status kErrAllocationFailed = -6662;
constexpr Status kErrInvalidPixelFormat = -6680;
constexpr Status kErrInvalidSize = -6681;
constexpr Status kErrWouldExceedAllocationThreshold = -6689;
constexpr Status kErrPoolAllocationFailed = -6690;

// Attachment keys and the one colour value the system uses.
inline constexpr std::string_view kAttachmentYCbCrMatrix = "CVImageBufferYCbCrMatrix";
inline constexpr std::string_view kAttachmentColorPrimaries = "CVImageBufferColorPrimaries";
inline constexpr std::string_view kAttachmentTransferFunction = "CVImageBufferTransferFunction";
inline constexpr std::string_view kColorITU_R_709_2 = "ITU_R_709_2";
// The other colours a decoded stream may name (its VUI). BT.601's transfer
// curve is BT.709's, so a BT.601 stream's transfer function is ITU_R_709_2.
inline constexpr std::string_view kColorITU_R_601_4 = "ITU_R_601_4";     // matrix
inline constexpr std::string_view kColorSMPTE_C = "SMPTE_C";             // primaries (525 lines)
inline constexpr std::string_view kColorEBU_3213 = "EBU_3213";           // primaries (625 lines)
inline constexpr std::string_view kColorSMPTE_240M_1995 = "SMPTE_240M_1995";
inline constexpr std::string_view kColorITU_R_2020 = "ITU_R_2020";

enum class AttachmentMode { shouldNotPropagate, shouldPropagate };

// Lock flags: read-only locks and read-write locks are audited separately.
enum LockFlags : uint32_t { kLockReadWrite = 0, kLockReadOnly = 1 };

// One plane handed to createWithPlanarBytes: not copied, not owned.
struct PlaneSpec {
  void* base = nullptr;
  size_t width = 0;   // in samples: chroma pairs count once for CbCr planes
  size_t height = 0;
  size_t bytesPerRow = 0;
};

// Process-wide lock audit, so tests can assert that every lock was undone.
struct LockAudit {
  int64_t outstanding = 0;  // locks not yet unlocked, all buffers
  int64_t underflows = 0;   // unlocks without a matching lock
  int64_t mismatches = 0;   // unlock flags differing from the lock's flags
  int64_t failures = 0;     // locks refused (knob)
  int64_t locks = 0;        // successful locks ever
};
LockAudit lockAudit();
void resetLockAudit();

class PixelBuffer;
using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// Result of a creating call: the status, and the buffer when it is 0.
struct PixelBufferResult {
  Status status = kStatusOK;
  PixelBufferRef buffer;
  explicit operator bool() const { return status == kStatusOK && buffer != nullptr; }
};

class PixelBuffer {
 public:
  // A new buffer with its own memory (zeroed; rows padded as above). The
  // attributes are accepted for the caller's sake; the surface attribute means
  // nothing here.
  static PixelBufferResult create(FourCC format, size_t width, size_t height,
                                  const Dict& attributes = {});
  // Wraps existing planes without copying and without taking ownership: the
  // caller keeps the memory alive for the buffer's life. planes.size() must be
  // the format's plane count (1 for 'BGRA'/'RGBA').
  static PixelBufferResult createWithPlanarBytes(FourCC format, size_t width, size_t height,
                                                 const std::vector<PlaneSpec>& planes);
  // Wraps one non-planar plane ('BGRA'/'RGBA') without copying.
  static PixelBufferResult createWithBytes(FourCC format, size_t width, size_t height,
                                           void* base, size_t bytesPerRow);

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer();

  FourCC pixelFormat() const { return format_; }
  size_t width() const { return width_; }
  size_t height() const { return height_; }
  bool isPlanar() const { return planar_; }
  // 0 for 'BGRA'/'RGBA', 2 for '420v'/'420f'/'444v', 3 for 'y420'/'I420'.
  size_t planeCount() const { return planar_ ? planes_.size() : 0; }
  // Per plane (i < planeCount()); out of range gives 0 / nullptr.
  size_t widthOfPlane(size_t i) const;
  size_t heightOfPlane(size_t i) const;
  size_t bytesPerRowOfPlane(size_t i) const;
  uint8_t* baseAddressOfPlane(size_t i) const;
  // Non-planar: the one plane. Planar: plane 0's base and bytes per row.
  uint8_t* baseAddress() const;
  size_t bytesPerRow() const;
  // Total bytes of all planes (height × bytes per row summed).
  size_t dataSize() const;
  // True when the memory is the caller's (createWithPlanarBytes/WithBytes).
  bool isWrapped() const { return !storage_; }

  // Lock/unlock of the base address. Unlocking with other flags than the
  // lock's, or more often than locked, is recorded in the audit; the unlock
  // still succeeds with a mismatch and fails with kErrInvalidArgument on an
  // underflow.
  Status lock(LockFlags flags);
  Status unlock(LockFlags flags);
  // Locks outstanding on this buffer (read-only plus read-write).
  int64_t lockCount() const;

  // Attachments (colour tags and the like). Setting replaces the value and
  // the mode of an existing key.
  void setAttachment(std::string_view key, Value value, AttachmentMode mode);
  std::optional<Value> attachment(std::string_view key, AttachmentMode* mode = nullptr) const;
  void removeAttachment(std::string_view key);
  void removeAllAttachments();
  // The attachments of one mode.
  Dict attachments(AttachmentMode mode) const;
  // Copies this buffer's propagatable attachments onto dst (dst keeps its
  // other attachments).
  void propagateAttachments(PixelBuffer& dst) const;
  // Sets matrix, primaries and transfer function to BT.709, propagated.
  void setBT709Attachments();
  // Sets the three colour attachments to the given names, propagated.
  void setColorAttachments(std::string_view matrix, std::string_view primaries,
                           std::string_view transferFunction);

 private:
  friend class PixelBufferPool;
  struct Plane {
    uint8_t* base = nullptr;
    size_t width = 0, height = 0, bytesPerRow = 0;
  };
  struct AlignedFree {
    void operator()(uint8_t* p) const;
  };
  struct Attached {
    Value value;
    AttachmentMode mode;
  };
  PixelBuffer() = default;
  // Allocates storage and lays out the planes for a buffer we own.
  static Status allocate(FourCC format, size_t width, size_t height, PixelBuffer& pb);
  // Forgets attachments and locks before a pool hands the buffer out again.
  void recycle();

  FourCC format_ = 0;
  size_t width_ = 0, height_ = 0;
  bool planar_ = false;
  std::vector<Plane> planes_;
  std::unique_ptr<uint8_t, AlignedFree> storage_;
  size_t storageSize_ = 0;

  std::atomic<int64_t> readLocks_{0};
  std::atomic<int64_t> writeLocks_{0};

  mutable std::mutex attachMutex_;  // guards attachments_
  std::map<std::string, Attached, std::less<>> attachments_;
};

// Facts about a format: nullopt for codes we do not support.
struct FormatLayout {
  size_t planeCount;      // 0 = non-planar
  bool fullRange;
};
std::optional<FormatLayout> formatLayout(FourCC format);

}  // namespace plat::media
