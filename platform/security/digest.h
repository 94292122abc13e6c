/*
 * Computes SHA-1 and SHA-256 digests as fixed-size arrays and renders bytes as hex text.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace plat::sec {

std::array<uint8_t, 20> sha1(std::string_view bytes);
std::array<uint8_t, 20> sha1(const Bytes& bytes);
std::array<uint8_t, 32> sha256(std::string_view bytes);

// Two digits per byte, no separators.
std::string hexUpper(const uint8_t* p, size_t n);
std::string hexLower(const uint8_t* p, size_t n);
// N comes from the array type, so a SHA-1 digest gives 40 digits and a SHA-256 digest 64.
template <size_t N>
std::string hexUpper(const std::array<uint8_t, N>& a) { return hexUpper(a.data(), N); }
template <size_t N>
std::string hexLower(const std::array<uint8_t, N>& a) { return hexLower(a.data(), N); }

}  // namespace plat::sec
