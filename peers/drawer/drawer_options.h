#pragma once

// The drawer program's command line, parsed once into typed options:
//
//   drawer [--display main|pelio|<id>] [--seconds S] [--fps F] [--size WxH]
//          [--wait-seconds S]
//
//   auto parsed = parseDrawerOptions(args);   // args without the program name
//   if (!parsed.options) usage(parsed.error);  // exit status 2
//
// Threads: pure functions over values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelio::peers {

inline constexpr char kDrawerUsage[] =
    "usage: drawer [--display main|pelio|<id>] [--seconds S] [--fps F] [--size WxH] "
    "[--wait-seconds S]";

// Window sizes beyond this would not fit the desktop's surface arena anyway;
// refusing them here gives a usage error instead of a failed window.
constexpr uint32_t kMaxDrawerSide = 4096;
// Faster than this the pacing is meaningless on any display grid.
constexpr double kMaxDrawerFps = 1000;
// A year: longer runs and waits are typing mistakes, and bounding them
// keeps every deadline representable on the steady clock.
constexpr double kMaxDrawerSeconds = 365.0 * 24 * 3600;

enum class DisplayChoice {
  main,   // the main display at start
  pelio,  // the first on-line display with the agent's identity, followed to the next
  id,     // one display by number
};

struct DrawerOptions {
  DisplayChoice display = DisplayChoice::main;
  uint32_t displayId = 0;  // with DisplayChoice::id
  double seconds = 0;      // 0: until SIGTERM or SIGINT
  double fps = 60;
  uint32_t width = 480;    // points
  uint32_t height = 270;
  double waitSeconds = 10;  // for a Pelio display to appear
};

struct ParsedDrawerOptions {
  std::optional<DrawerOptions> options;
  std::string error;
};

ParsedDrawerOptions parseDrawerOptions(std::span<const std::string> args);

// The number forms of the command line, shared with the other peers: a
// finite decimal number as a person writes it (strtod alone would also take
// leading blanks, "inf", "nan" and hexadecimal), and an unsigned 32-bit
// whole number in plain digits.
std::optional<double> decimalNumber(const std::string& text);
std::optional<uint32_t> wholeNumber(std::string_view text);

}  // namespace pelio::peers
