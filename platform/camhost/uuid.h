#pragma once

// A 128-bit identifier in its canonical text form
// "3F7C2D10-58B4-4E27-A1C9-2D5E8B0F4A61" (hex digits of either case in, upper
// case out).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat::camhost {

class Uuid {
 public:
  Uuid() = default;
  // nullopt unless the text is 8-4-4-4-12 hex digits.
  static std::optional<Uuid> parse(std::string_view text);
  std::string text() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace plat::camhost
