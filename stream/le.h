#pragma once

// A little-endian byte writer for message bodies: each call appends one
// number, least significant byte first; and the two readers of the link's
// numbers.
//
//   LE le;
//   le.u16(2); le.i32(-5);
//   link->send(type, std::move(le.b));
//
// A plain value; one owner, no threads.

#include <cstdint>

#include "platform/core/value.h"

namespace pelio {

struct LE {
  plat::Bytes b;

  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void i32(int32_t v) { put(static_cast<uint32_t>(v), 4); }
  void u64(uint64_t v) { put(v, 8); }
  void i64(int64_t v) { put(static_cast<uint64_t>(v), 8); }

 private:
  void put(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
};

// The number at p, least significant byte first; p must hold 4 (8) bytes.
inline uint32_t readLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t readLE64(const uint8_t* p) { return uint64_t{readLE32(p)} | uint64_t{readLE32(p + 4)} << 32; }

}  // namespace pelio
