#pragma once

// Little-endian numbers in link message bodies, read and written byte by
// byte so the sender's view of the wire never depends on the host's order.
//
//   plat::Bytes b;
//   putLE<uint32_t>(b, 7);
//   uint32_t v = readLE<uint32_t>(b.data());
//
// Threads: pure functions.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/core/value.h"

namespace pelio::peers {

template <typename T>
void putLE(plat::Bytes& out, T value) {
  static_assert(std::is_integral_v<T>);
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

template <typename T>
T readLE(const uint8_t* p) {
  static_assert(std::is_integral_v<T>);
  std::make_unsigned_t<T> bits = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    bits = static_cast<std::make_unsigned_t<T>>(bits | (std::make_unsigned_t<T>(p[i]) << (8 * i)));
  }
  return static_cast<T>(bits);
}

}  // namespace pelio::peers
