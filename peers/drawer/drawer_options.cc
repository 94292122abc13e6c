#include "peers/drawer/drawer_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pelio::peers {
namespace {

ParsedDrawerOptions refuse(std::string why) { return {std::nullopt, std::move(why)}; }

}  // namespace

// A finite decimal number as written by a person; strtod alone would also
// take leading blanks, "inf", "nan" and hexadecimal.
std::optional<double> decimalNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    if (!digit && c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E') return std::nullopt;
  }
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<uint32_t> wholeNumber(std::string_view text) {
  uint32_t v = 0;
  auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || at != text.data() + text.size()) return std::nullopt;
  return v;
}

ParsedDrawerOptions parseDrawerOptions(std::span<const std::string> args) {
  DrawerOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i + 1 >= args.size()) {
      if (arg == "--display" || arg == "--seconds" || arg == "--fps" || arg == "--size" ||
          arg == "--wait-seconds") {
        return refuse("missing value after " + arg);
      }
      return refuse("unknown argument " + arg);
    }
    const std::string& value = args[++i];
    if (arg == "--display") {
      if (value == "main") {
        o.display = DisplayChoice::main;
      } else if (value == "pelio") {
        o.display = DisplayChoice::pelio;
      } else {
        auto id = wholeNumber(value);
        if (!id || *id == 0) return refuse("bad --display " + value);
        o.display = DisplayChoice::id;
        o.displayId = *id;
      }
    } else if (arg == "--seconds") {
      auto s = decimalNumber(value);
      if (!s || *s < 0 || *s > kMaxDrawerSeconds) return refuse("bad --seconds " + value);
      o.seconds = *s;
    } else if (arg == "--wait-seconds") {
      auto s = decimalNumber(value);
      if (!s || *s < 0 || *s > kMaxDrawerSeconds) return refuse("bad --wait-seconds " + value);
      o.waitSeconds = *s;
    } else if (arg == "--fps") {
      auto f = decimalNumber(value);
      if (!f || *f <= 0 || *f > kMaxDrawerFps) return refuse("bad --fps " + value);
      o.fps = *f;
    } else if (arg == "--size") {
      size_t x = value.find('x');
      std::optional<uint32_t> w, h;
      if (x != std::string::npos) {
        w = wholeNumber(std::string_view(value).substr(0, x));
        h = wholeNumber(std::string_view(value).substr(x + 1));
      }
      if (!w || !h || *w == 0 || *h == 0 || *w > kMaxDrawerSide || *h > kMaxDrawerSide) {
        return refuse("bad --size " + value);
      }
      o.width = *w;
      o.height = *h;
    } else {
      return refuse("unknown argument " + arg);
    }
  }
  return {o, {}};
}

}  // namespace pelio::peers
