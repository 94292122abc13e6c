#include "peers/motion/motion_options.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "peers/drawer/drawer_options.h"

namespace pelio::peers {
namespace {

ParsedMotionOptions refuse(std::string why) { return {std::nullopt, std::move(why)}; }

std::optional<double> within(const std::string& text, double lo, double hi) {
  auto v = decimalNumber(text);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

// The window settings the agent passes on from a command file unchecked
// (any finite alpha or inset, a commit delay up to a day): a value beyond
// what the window can take is brought to its nearest end, as a window
// server does with an alpha above 1, rather than ending the run unready.
std::optional<double> clamped(const std::string& text, double lo, double hi) {
  auto v = decimalNumber(text);
  if (!v) return std::nullopt;
  return std::clamp(*v, lo, hi);
}

// The agent writes a numeric level in its number form ("25.0"); the names
// of the common levels are taken too. A fractional level is truncated and
// one beyond the 32-bit range clamped to it; a text that is neither a name
// nor a number gives none (the default level stands).
std::optional<int32_t> levelOf(const std::string& text) {
  if (text == "normal") return 0;
  if (text == "floating") return 3;
  if (text == "statusBar" || text == "status") return 25;
  if (text == "screenSaver") return 1000;
  auto v = decimalNumber(text);
  if (!v) return std::nullopt;
  return static_cast<int32_t>(std::clamp(std::trunc(*v), double{std::numeric_limits<int32_t>::min()},
                                         double{std::numeric_limits<int32_t>::max()}));
}

bool takesValue(const std::string& arg) {
  return arg == "--display" || arg == "--shm" || arg == "--max-seconds" || arg == "--content" || arg == "--level" ||
         arg == "--inset-top" || arg == "--alpha" || arg == "--commit-delay-ms";
}

}  // namespace

ParsedMotionOptions parseMotionOptions(std::span<const std::string> args) {
  MotionOptions o;
  bool haveDisplay = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--activate") {
      o.activate = true;
    } else if (arg == "--cover-menu-bar") {
      o.coverMenuBar = true;
    } else if (arg == "--not-opaque") {
      o.opaque = false;
    } else if (takesValue(arg)) {
      if (i + 1 >= args.size()) return refuse("missing value after " + arg);
      const std::string& value = args[++i];
      if (arg == "--display") {
        auto id = wholeNumber(value);
        if (!id || *id == 0) return refuse("bad --display " + value);
        o.displayId = *id;
        haveDisplay = true;
      } else if (arg == "--shm") {
        if (value.empty()) return refuse("empty --shm");
        o.shmPath = value;
      } else if (arg == "--max-seconds") {
        auto s = within(value, 0, kMaxMotionLifetimeSeconds);
        if (!s) return refuse("bad --max-seconds " + value);
        o.maxSeconds = *s;
      } else if (arg == "--content") {
        o.content = value;
      } else if (arg == "--level") {
        // The agent passes a command file's text on unchanged: one that
        // names no level leaves the window at its default one.
        if (auto level = levelOf(value)) o.level = *level;
      } else if (arg == "--inset-top") {
        auto v = clamped(value, 0, kMaxInsetTopPt);
        if (!v) return refuse("bad --inset-top " + value);
        o.insetTopPt = *v;
      } else if (arg == "--alpha") {
        auto v = clamped(value, 0, 1);
        if (!v) return refuse("bad --alpha " + value);
        o.alpha = *v;
      } else {
        auto v = clamped(value, 0, kMaxCommitDelayMs);
        if (!v) return refuse("bad --commit-delay-ms " + value);
        o.commitDelayMs = *v;
      }
    }
    // Anything else is an argument of a newer agent: skipped.
  }
  if (!haveDisplay) return refuse("no --display");
  if (o.shmPath.empty()) return refuse("no --shm");
  return {o, {}};
}

}  // namespace pelio::peers
