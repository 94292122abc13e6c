#pragma once

// A block of bytes carried by sample buffers: encoded pictures (NAL units with
// length prefixes, JPEG bytes). Always one contiguous block here.
//
// Knobs: media.block.create=fail|<status>, media.block.copy=fail|<status>
// (copyBytes fails).
//
// Threads: not synchronised. The maker fills it (replaceBytes) before sharing
// it; after that it is only read, from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace plat::media {

// Status codes, numbered as the original platform numbers them.
constexpr Status kErrBlockBufferStructureAllocationFailed = -12700;
constexpr Status kErrBlockBufferBadOffset = -12703;
constexpr Status kErrBlockBufferBadLength = -12704;
constexpr Status kErrBlockBufferEmpty = -12706;

class BlockBuffer;
using BlockBufferRef = std::shared_ptr<BlockBuffer>;

struct BlockBufferResult {
  Status status = kStatusOK;
  BlockBufferRef buffer;
  explicit operator bool() const { return status == kStatusOK && buffer != nullptr; }
};

class BlockBuffer {
 public:
  // Takes the bytes (moved in, not copied again).
  static BlockBufferResult fromBytes(Bytes bytes);
  // Copies length bytes from data.
  static BlockBufferResult copyFrom(const uint8_t* data, size_t length);
  // A zero-filled memory block of length bytes, to be filled by replaceBytes.
  static BlockBufferResult withLength(size_t length);

  size_t dataLength() const { return bytes_.size(); }
  // The contiguous bytes; valid while the buffer lives and is not resized.
  const uint8_t* data() const { return bytes_.data(); }
  const Bytes& bytes() const { return bytes_; }

  // Overwrites length bytes at offset; the range must lie inside the block.
  Status replaceBytes(const uint8_t* source, size_t offset, size_t length);
  // Copies length bytes at offset into dest; the range must lie inside.
  Status copyBytes(size_t offset, size_t length, uint8_t* dest) const;

  explicit BlockBuffer(Bytes bytes) : bytes_(std::move(bytes)) {}

 private:
  Bytes bytes_;
};

}  // namespace plat::media
