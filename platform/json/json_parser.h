#pragma once

// Reading JSON text into a plat::Value (nlohmann-json does the lexing).
//
//  - integers that fit int64 become integers; other numbers (a fraction, an
//    exponent, or an integer outside int64) become doubles; true/false become
//    booleans: kinds never merge, so 1, 1.0 and true stay apart;
//  - the text must be UTF-8; invalid bytes, truncation and anything but
//    white space after the value are errors; a leading UTF-8 BOM is skipped;
//  - a duplicate key in one object: the last occurrence wins (what the
//    original platform's parser does too);
//  - a scalar at the top level is refused unless TopLevel::any is asked for,
//    matching the original parser's default (no fragments).

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"
#include "platform/json/json_writer.h"

namespace plat::json {

struct ParseResult {
  std::optional<Value> value;
  // Empty on success; otherwise a one-line text such as
  // "parse error at line 1, column 7: unexpected end of input".
  std::string error;

  explicit operator bool() const { return value.has_value(); }
};

ParseResult parse(std::string_view text, TopLevel top = TopLevel::container);

}  // namespace plat::json
