#pragma once

// The stream link's framing as the sender sees it. Every message in either
// direction is a 4-byte little-endian N (the type byte plus the body), the
// type byte and the body. FrameReader cuts the agent's byte stream into
// messages; encodeFrame builds one message for the agent.
//
//   FrameReader reader;
//   reader.feed(chunk.data(), chunk.size(), hostNowNs());
//   while (auto m = reader.next()) handle(*m);
//   if (reader.failed()) endTheLink(reader.badLength());
//
// The agent may send any N up to 2^32 - 1 (stripes exceed 65,535 bytes), so
// the reader does not hold it to the 65,535 the agent's own reader enforces;
// it refuses only N = 0 and N above kMaxIncomingLength, so a corrupt length
// ends the link instead of allocating gigabytes.
//
// Threads: one reader belongs to one thread. Destruction frees memory only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "platform/core/value.h"

namespace pelio::peers {

// 256 MiB: far above any stripe (a 3840 x 2400 key frame at high quality is
// a few MiB), far below what a test machine can spare.
constexpr uint32_t kMaxIncomingLength = 256u << 20;

struct LinkMessage {
  uint8_t type = 0;
  plat::Bytes body;        // the N - 1 bytes after the type byte
  uint64_t arrivalNs = 0;  // host ns of the read that completed it
};

class FrameReader {
 public:
  // Takes the next bytes of the stream, read at host time atNs. After a
  // failure further bytes are ignored.
  void feed(const uint8_t* data, size_t size, uint64_t atNs);
  // The oldest complete message not yet taken.
  std::optional<LinkMessage> next();

  bool failed() const { return failed_; }
  // The refused length (0, or above kMaxIncomingLength) after a failure.
  uint32_t badLength() const { return badLength_; }
  // Bytes of a message begun but not finished (a stream that ends mid-message).
  size_t partialBytes() const { return headFill_ + body_.size(); }

 private:
  uint8_t head_[5] = {};  // N and the type byte
  size_t headFill_ = 0;
  uint32_t length_ = 0;
  plat::Bytes body_;
  std::deque<LinkMessage> ready_;
  bool failed_ = false;
  uint32_t badLength_ = 0;
};

// One whole message: N, the type, the body.
plat::Bytes encodeFrame(uint8_t type, std::span<const uint8_t> body = {});

}  // namespace pelio::peers
