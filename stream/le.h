#pragma once

// A little-endian byte writer for message bodies: each call appends one
// number, least significant byte first.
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

}  // namespace pelio
