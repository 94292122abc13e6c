/*
 * Converts between 16 bytes and dashed hex text; parse() consumes two digits at a time and text()
 * prints the bytes in the same order.
 */
#include "platform/camhost/uuid.h"

#include <cstdio>

namespace plat::camhost {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The fixed length keeps text[i + 1] in range (the last pair is 34 and 35) and yields exactly 16
  // bytes.
  if (text.size() != 36) return std::nullopt;
  Uuid id;
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes_[byte++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return id;
}

std::string Uuid::text() const {
  std::string out;
  char hex[3];
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // Indexes count bytes, not characters: four bytes make the first eight digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(hex, sizeof hex, "%02X", bytes_[i]);
    out += hex;
  }
  return out;
}

}  // namespace plat::camhost
