#pragma once

// The arguments of one "stream" command, read once from the command file's
// "args" into typed values: a key that is missing or holds another kind of
// value takes its default. Numbers that become durations, capacities or
// counts are checked here, before anything is made, so no later conversion
// can overflow: a value out of its range refuses the whole command with
// {"error": "invalid argument <key>"}.
//
//   auto parsed = parseStreamArgs(args);
//   if (auto* bad = std::get_if<InvalidArgument>(&parsed)) return bad->result();
//   const StreamArgs& a = std::get<StreamArgs>(parsed);
//   double total = a.totalSeconds();
//
// Kinds: a number is any JSON number, an integer an integral one that fits
// 64 bits, a boolean only true or false, a text only a string.
//
// A plain value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/value.h"
#include "stream/capture_options.h"
#include "stream/stripe_spec.h"

namespace pelio {

// The four timed phases together may last at most this long (two hours).
inline constexpr double kStreamMaxTotalSeconds = 7200;
// Runs up to this long keep their whole frame log by default.
inline constexpr double kStreamFullLogSeconds = 400;
inline constexpr std::string_view kInvalidArgument = "invalid argument ";

struct StreamArgs {
  plat::Dict raw;  // the arguments as received

  std::string codec = "h264";
  double warmupSeconds = 3;
  double motionSeconds = 60;
  double settleSeconds = 2;
  double idleSeconds = 60;
  int64_t queueDepth = 3;
  double minFrameInterval = 1.0 / 240;
  plat::Dict vd;
  bool noLink = false;
  std::optional<std::string> sock;  // none: "stream.sock" in the tmp directory
  double linkTimeout = 20;
  bool coverMenuBar = true;
  std::optional<std::string> windowLevel;  // its text, when a number or a string
  std::optional<double> insetTop;
  std::optional<double> windowAlpha;
  bool opaque = true;
  std::optional<double> commitDelayMs;
  double bitrateMbps = 30;
  double expectedFps = 0;
  int64_t maxKeyInterval = 100000;
  bool encode = true;
  bool halfRateGuard = true;
  std::vector<std::string> recover;
  std::optional<bool> guardLatency;
  std::optional<double> guardLateMs;
  std::optional<std::string> guardRestart;
  bool monitor = false;
  bool cvLink = false;
  std::optional<double> windowPoll;
  std::optional<double> probeEvery;
  std::optional<double> actionTimeout;
  std::optional<double> retryAfter;
  std::optional<double> restartEvery;
  std::optional<std::string> restartMode;
  bool fullFrameLog = true;

  double totalSeconds() const { return warmupSeconds + motionSeconds + settleSeconds + idleSeconds; }
  // Room for 250 frames a second of the run, plus 4,000 rows.
  int64_t frameLogCapacity() const;
  // The capture options of a run at this pixel size: the defaults but for
  // the size, "minFrameInterval" and "queueDepth".
  CaptureOptions captureOptions(int64_t width, int64_t height) const;
  // The stripe layout for a picture of this height ("stripeHeights" or the
  // default cut).
  std::vector<StripeSpec> stripes(int64_t height) const { return streamStripes(raw, height); }
  // Whether the monitor records the display link: only a monitor that runs
  // drains the recorder, whose list would otherwise grow for the whole run.
  bool recordsDisplayLink() const { return monitor && cvLink; }
};

struct InvalidArgument {
  std::string key;
  plat::Dict result() const;  // {"error": "invalid argument <key>"}
};

std::variant<StreamArgs, InvalidArgument> parseStreamArgs(const plat::Dict& args);

// The motion helper's arguments after MotionApp's own ones.
std::vector<std::string> helperArguments(const StreamArgs& args);

// The run description (link message 3): "codec", "width", "height",
// "stripes" ({"y", "h"} top to bottom), "bitrateMbps", "run" (the command
// id), "build" and "phasesSeconds".
plat::Dict runDescription(const StreamArgs& args, const std::string& id, int64_t width, int64_t height,
                          const std::vector<StripeSpec>& stripes, const std::string& build);

// The half-rate guard's frame period for a refresh rate: 1e9 / hz, with
// 120 Hz in place of a rate that is not above 0.
double guardPeriodNs(double refreshHz);

}  // namespace pelio
