/*
 * Cuts a byte stream into messages, whatever the chunk sizes. headFill_ is the state: below 4 the
 * length is being gathered, at 4 the type byte is due, at 5 the body is filling. A finished
 * message goes to ready_, where next takes it, and the state returns to 0.
 */
#include "peers/sender/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "peers/sender/little_endian.h"

namespace pelio::peers {
namespace {

constexpr size_t kReserveAhead = 16u << 20;

}  // namespace

void FrameReader::feed(const uint8_t* data, size_t size, uint64_t atNs) {
  while (size > 0 && !failed_) {
    if (headFill_ < 4) {
      size_t take = std::min(size, 4 - headFill_);
      std::memcpy(head_ + headFill_, data, take);
      headFill_ += take;
      data += take;
      size -= take;
      if (headFill_ < 4) return;
      length_ = readLE<uint32_t>(head_);
      if (length_ == 0 || length_ > kMaxIncomingLength) {
        failed_ = true;
        badLength_ = length_;
        return;
      }
      // The chunk may end right after the length, so size is tested again before the type byte is
      // read.
      continue;
    }
    if (headFill_ == 4) {
      head_[4] = *data++;
      --size;
      headFill_ = 5;
      body_.clear();
      // A length alone does not earn its whole allocation up front.
      body_.reserve(std::min<size_t>(length_ - 1, kReserveAhead));
    }
    // For a length of 1 this is 0, and the message completes on its type byte with an empty body.
    size_t take = std::min(size, size_t(length_ - 1) - body_.size());
    body_.insert(body_.end(), data, data + take);
    data += take;
    size -= take;
    if (body_.size() == size_t(length_ - 1)) {
      ready_.push_back({head_[4], std::move(body_), atNs});
      body_ = {};
      headFill_ = 0;
    }
  }
}

std::optional<LinkMessage> FrameReader::next() {
  if (ready_.empty()) return std::nullopt;
  LinkMessage m = std::move(ready_.front());
  ready_.pop_front();
  return m;
}

plat::Bytes encodeFrame(uint8_t type, std::span<const uint8_t> body) {
  plat::Bytes out;
  out.reserve(5 + body.size());
  // The length counts the type byte but not itself: a 1-byte body gives 2, and 6 bytes in all.
  putLE<uint32_t>(out, static_cast<uint32_t>(1 + body.size()));
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace pelio::peers
