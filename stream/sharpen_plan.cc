#include "stream/sharpen_plan.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "agent/number_text.h"

namespace pelio {

namespace {

// The standard integer reader: an optional sign and decimal digits making up
// the whole text, within the 64-bit range.
std::optional<int64_t> readInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  // Read as unsigned so that the most negative value still fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = uint64_t{INT64_MAX};
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

// The standard text-to-double reader: the whole text is one number with an
// optional sign: decimal with optional fraction and exponent, a hexadecimal
// float ("0x1.8p3"), or "inf", "infinity", "nan" in any case. No spaces.
// Out-of-range decimals give ±infinity or 0, as a C reader does.
std::optional<double> readDouble(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars would also take a sign it should not see twice ("+-1").
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  std::chars_format format = std::chars_format::general;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    format = std::chars_format::hex;
    if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, format);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone when it does not fit; the C reader
    // gives the overflow or underflow result the number stands for.
    std::string whole(text);
    errno = 0;
    char* cEnd = nullptr;
    value = std::strtod(whole.c_str(), &cEnd);
    if (cEnd != whole.c_str() + whole.size()) return std::nullopt;
    return value;
  }
  if (ec != std::errc()) return std::nullopt;
  return negative ? -value : value;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// One "+" piece into the plan; false when no rule reads it.
bool readPiece(std::string_view piece, SharpenPlan& plan) {
  if (startsWith(piece, "keyqp")) {
    if (auto qp = readInteger(piece.substr(5))) {
      plan.key = true;
      plan.maxQP = *qp;
      return true;
    }
  }
  if (startsWith(piece, "key")) {
    if (auto factor = readDouble(piece.substr(3))) {
      plan.key = true;
      plan.factor = *factor;
      return true;
    }
  }
  if (startsWith(piece, "qp")) {
    if (auto qp = readInteger(piece.substr(2))) {
      plan.maxQP = *qp;
      return true;
    }
  }
  if (startsWith(piece, "p")) {
    if (auto factor = readDouble(piece.substr(1))) {
      plan.factor = *factor;
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<SharpenPlan> SharpenPlan::parse(std::string_view text) {
  if (text == "off" || text == "none" || text.empty()) return std::nullopt;
  SharpenPlan plan;
  if (size_t x = text.rfind('x'); x != std::string_view::npos) {
    if (auto frames = readInteger(text.substr(x + 1)); frames && *frames >= 1) {
      plan.frames = *frames;
      text = text.substr(0, x);
    }
  }
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    size_t plus = text.find('+');
    std::string_view piece = text.substr(0, plus);
    if (!piece.empty()) pieces.push_back(piece);
    if (plus == std::string_view::npos) break;
    text.remove_prefix(plus + 1);
  }
  for (std::string_view piece : pieces) {
    if (!readPiece(piece, plan)) return std::nullopt;
  }
  return plan;
}

std::string SharpenPlan::description() const {
  std::string text = key ? (factor == 1 ? "key" : "key" + numberText(factor)) : "p" + numberText(factor);
  if (maxQP > 0) text += "+qp" + std::to_string(maxQP);
  if (frames >= 2) text += "x" + std::to_string(frames);
  return text;
}

}  // namespace pelio
