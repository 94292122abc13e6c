#pragma once

#include <cstdint>
#include <string>

namespace plat {

// 0 is success; other values follow the original platform's numbering where
// the system compares or prints them.
using Status = int32_t;
constexpr Status kStatusOK = 0;

// A failure with a domain, a code and a human text. Capture users print both
// forms: localized() alone, or the full description().
struct Error {
  std::string domain;
  int64_t code = 0;
  std::string text;

  const std::string& localized() const { return text; }
  std::string description() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + text + "\"";
  }
};

}  // namespace plat
