#pragma once

// The motion helper stand-in's command line, parsed once into typed
// options. The agent starts it as
//
//   PelioSpikeMotion --display <id> --shm <path> --max-seconds <s> [--activate]
//                    [--content <kind>] [--cover-menu-bar] [--level <n>]
//                    [--inset-top <pt>] [--alpha <a>] [--not-opaque]
//                    [--commit-delay-ms <ms>]
//
//   auto parsed = parseMotionOptions(args);   // args without the program name
//   if (!parsed.options) usage(parsed.error);  // exit status 2
//
// Arguments it does not know are skipped (a newer agent may pass more);
// a known one with a value that is no number is refused (a --level that
// names no level leaves the default level).
//
// Threads: pure functions over values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pelio::peers {

inline constexpr char kMotionUsage[] =
    "usage: PelioSpikeMotion --display <id> --shm <path> [--max-seconds S] [--activate] "
    "[--content KIND] [--cover-menu-bar] [--level N] [--inset-top PT] [--alpha A] [--not-opaque] "
    "[--commit-delay-ms MS]";

// Bounds that keep every value representable as a duration or a pixel
// position; nothing sensible lies beyond them. A lifetime outside its
// bound is refused; an inset, alpha or commit delay outside its own is
// clamped to it (the agent passes those on from its command files).
constexpr double kMaxMotionLifetimeSeconds = 365.0 * 24 * 3600;
constexpr double kMaxInsetTopPt = 16384;
constexpr double kMaxCommitDelayMs = 24.0 * 3600 * 1000;  // the longest the agent passes

// Window levels: the desktop's layers. A window that covers the menu bar
// must stand above the menu bar's level (24), as the status level does.
constexpr int32_t kNormalLevel = 0;
constexpr int32_t kCoverMenuBarLevel = 25;

struct MotionOptions {
  uint32_t displayId = 0;
  std::string shmPath;
  std::optional<double> maxSeconds;  // none: until told to quit
  bool activate = false;
  std::string content = "run";
  bool coverMenuBar = false;
  std::optional<int32_t> level;  // --level; else by coverMenuBar
  double insetTopPt = 0;
  double alpha = 1;
  bool opaque = true;
  double commitDelayMs = 0;

  int32_t windowLevel() const { return level ? *level : coverMenuBar ? kCoverMenuBarLevel : kNormalLevel; }
};

struct ParsedMotionOptions {
  std::optional<MotionOptions> options;
  std::string error;
};

ParsedMotionOptions parseMotionOptions(std::span<const std::string> args);

}  // namespace pelio::peers
