/*
 * Creates byte blocks and copies ranges in and out of them. Every factory ends in fromBytes, so
 * one knob can fail them all. Range errors come back as a status, with nothing copied.
 */
#include "platform/media/block_buffer.h"

#include <cstring>

#include "platform/media/knob_status.h"

namespace plat::media {

BlockBufferResult BlockBuffer::fromBytes(Bytes bytes) {
  if (auto st = knobFailure("media.block.create", kErrBlockBufferStructureAllocationFailed))
    return {*st, nullptr};
  return {kStatusOK, std::make_shared<BlockBuffer>(std::move(bytes))};
}

BlockBufferResult BlockBuffer::copyFrom(const uint8_t* data, size_t length) {
  if (length > 0 && !data) return {kErrBlockBufferBadLength, nullptr};
  // Length 0 gives an empty block, even from a null pointer.
  return fromBytes(length ? Bytes(data, data + length) : Bytes());
}

BlockBufferResult BlockBuffer::withLength(size_t length) { return fromBytes(Bytes(length, 0)); }

Status BlockBuffer::replaceBytes(const uint8_t* source, size_t offset, size_t length) {
  if (offset > bytes_.size()) return kErrBlockBufferBadOffset;
  // Subtracting cannot wrap once offset is checked, while offset + length could: with 10 bytes and
  // offset 8, length 2 passes and 3 fails.
  if (length > bytes_.size() - offset || (length > 0 && !source)) return kErrBlockBufferBadLength;
  if (length) std::memcpy(bytes_.data() + offset, source, length);
  return kStatusOK;
}

Status BlockBuffer::copyBytes(size_t offset, size_t length, uint8_t* dest) const {
  if (auto st = knobFailure("media.block.copy", kErrBlockBufferBadLength)) return *st;
  if (offset > bytes_.size()) return kErrBlockBufferBadOffset;
  if (length > bytes_.size() - offset || (length > 0 && !dest)) return kErrBlockBufferBadLength;
  // Either pointer may be null when length is 0, so memcpy is skipped.
  if (length) std::memcpy(dest, bytes_.data() + offset, length);
  return kStatusOK;
}

}  // namespace plat::media
