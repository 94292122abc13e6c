#include "agent/number_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace pelio {

std::string numberText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "nan";
  std::string text(buf, end);
  // A whole value without an exponent reads as an integer; the agent's
  // readers (and the host) tell a number that may carry a fraction by its point.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace pelio
