/*
 * Turns the loose argument dictionary of a command into one checked StreamArgs, and derives from
 * it what the run needs: log capacity, capture options, helper command line, run description and
 * guard period. Parsing walks three tables that pair a key with a member pointer and a range, and
 * the first number out of range ends it with that key. Texts, flags and integers are never
 * refused; one that cannot be read leaves its default. Some checks and defaults depend on values
 * read earlier, so the order of reading matters.
 */
#include "diagnostics/stream_arguments.h"

#include <cmath>
#include <limits>

#include "agent/number_text.h"
#include "session/session_args.h"

namespace pelio {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// A day: the longest any monitor interval or helper delay is meant to be.
constexpr double kDaySeconds = 86400;

// Empty unless the value is a list of texts only.
std::vector<std::string> texts(const SessionArgs& d, std::string_view key) {
  const plat::Value* v = d.find(key);
  const plat::Array* list = v ? v->asArray() : nullptr;
  if (list == nullptr) return {};
  std::vector<std::string> out;
  for (const plat::Value& e : *list) {
    const std::string* s = e.asString();
    // One element of another kind also drops the texts collected so far: ["a", 3] gives an empty
    // list, which the parser then treats like a missing key.
    if (s == nullptr) return {};
    out.push_back(*s);
  }
  return out;
}

// One number argument with the range it must lie in (both ends included).
struct NumberRule {
  std::string_view key;
  double StreamArgs::*field;
  double min;
  double max;
};

// Like NumberRule, but the field stays empty when the key is absent, so later code can tell "not
// given" from any number.
struct OptionalRule {
  std::string_view key;
  std::optional<double> StreamArgs::*field;
  double min;
  double max;
};

// Phase lengths first: their sum is checked as they are read.
constexpr NumberRule kPhaseRules[] = {
    {"warmupSeconds", &StreamArgs::warmupSeconds, 0, kStreamMaxTotalSeconds},
    {"motionSeconds", &StreamArgs::motionSeconds, 0, kStreamMaxTotalSeconds},
    {"settleSeconds", &StreamArgs::settleSeconds, 0, kStreamMaxTotalSeconds},
    {"idleSeconds", &StreamArgs::idleSeconds, 0, kStreamMaxTotalSeconds},
};

// The link's connect retries for this long; the capture's minimum interval
// may be anything (not positive: no limit); the rest reach the encoders as
// numbers they check themselves, or the run description, which must stay
// JSON.
constexpr NumberRule kNumberRules[] = {
    {"linkTimeout", &StreamArgs::linkTimeout, 0, 3600},
    {"minFrameInterval", &StreamArgs::minFrameInterval, -kInf, kInf},
    {"bitrateMbps", &StreamArgs::bitrateMbps, -kInf, kInf},
    {"expectedFps", &StreamArgs::expectedFps, -kInf, kInf},
};

// Monitor intervals of 0 or less switch their feature off; the settle and
// retry times are waits and cannot be negative.
constexpr OptionalRule kOptionalRules[] = {
    {"insetTop", &StreamArgs::insetTop, -kInf, kInf},
    {"windowAlpha", &StreamArgs::windowAlpha, -kInf, kInf},
    {"commitDelayMs", &StreamArgs::commitDelayMs, 0, kDaySeconds * 1000},
    {"guardLateMs", &StreamArgs::guardLateMs, -kInf, kInf},
    {"windowPoll", &StreamArgs::windowPoll, -kDaySeconds, kDaySeconds},
    {"probeEvery", &StreamArgs::probeEvery, -kDaySeconds, kDaySeconds},
    {"actionTimeout", &StreamArgs::actionTimeout, 0, kDaySeconds},
    {"retryAfter", &StreamArgs::retryAfter, 0, kDaySeconds},
    {"restartEvery", &StreamArgs::restartEvery, -kDaySeconds, kDaySeconds},
};

// The finite test is what gives the infinite bounds in the tables their meaning: any finite number
// passes, while an infinity is refused although it would satisfy both comparisons.
bool inRange(double v, double min, double max) { return std::isfinite(v) && v >= min && v <= max; }

// A string goes through unchanged and a number becomes its text; a value of any other kind counts
// as not given.
std::optional<std::string> windowLevelText(const SessionArgs& d) {
  const plat::Value* v = d.find("windowLevel");
  if (v == nullptr) return std::nullopt;
  if (const std::string* s = v->asString()) return *s;
  if (auto n = v->asNumber()) return numberText(*n);
  return std::nullopt;
}

}  // namespace

// The default phases give 3 + 60 + 2 + 60 = 125 s, so 31,250 + 4,000 = 35,250 rows. The parser's
// limit of 7,200 s keeps the result at 1,804,000 or less, well inside the cast's range.
int64_t StreamArgs::frameLogCapacity() const { return static_cast<int64_t>(totalSeconds() * 250) + 4000; }

CaptureOptions StreamArgs::captureOptions(int64_t width, int64_t height) const {
  CaptureOptions opts;
  opts.width = width;
  opts.height = height;
  opts.minFrameInterval = minFrameInterval;
  opts.queueDepth = queueDepth;
  return opts;
}

plat::Dict InvalidArgument::result() const { return {{"error", std::string(kInvalidArgument) + key}}; }

// Starts from the struct's defaults and overwrites what was given. A refusal returns at once, so a
// partly filled StreamArgs never gets out and only the first bad key in table order is named.
std::variant<StreamArgs, InvalidArgument> parseStreamArgs(const plat::Dict& args) {
  const SessionArgs d(args);
  StreamArgs a;
  // Kept because stripes() reads its layout from the raw arguments later.
  a.raw = args;
  double total = 0;
  for (const NumberRule& r : kPhaseRules) {
    if (auto v = d.number(r.key)) {
      if (!inRange(*v, r.min, r.max)) return InvalidArgument{std::string(r.key)};
      a.*r.field = *v;
    }
    // Added whether or not the key was given, so defaults count towards the limit. With only
    // warmupSeconds = 7190, the default motion of 60 s makes 7250, and the refusal names
    // motionSeconds.
    total += a.*r.field;
    if (total > kStreamMaxTotalSeconds) return InvalidArgument{std::string(r.key)};
  }
  for (const NumberRule& r : kNumberRules) {
    if (auto v = d.number(r.key)) {
      if (!inRange(*v, r.min, r.max)) return InvalidArgument{std::string(r.key)};
      a.*r.field = *v;
    }
  }
  for (const OptionalRule& r : kOptionalRules) {
    if (auto v = d.number(r.key)) {
      if (!inRange(*v, r.min, r.max)) return InvalidArgument{std::string(r.key)};
      a.*r.field = *v;
    }
  }

  a.codec = d.text("codec").value_or(a.codec);
  a.queueDepth = d.integer("queueDepth").value_or(a.queueDepth);
  a.maxKeyInterval = d.integer("maxKeyInterval").value_or(a.maxKeyInterval);
  a.vd = d.object("vd");
  a.noLink = d.flag("noLink").value_or(a.noLink);
  a.sock = d.text("sock");
  a.coverMenuBar = d.flag("coverMenuBar").value_or(a.coverMenuBar);
  a.windowLevel = windowLevelText(d);
  a.opaque = d.flag("opaque").value_or(a.opaque);
  a.encode = d.flag("encode").value_or(a.encode);
  a.recover = texts(d, "recover");
  // Needs "recover" to be read first: without an explicit flag the guard is on exactly when no
  // recovery action is listed.
  a.halfRateGuard = d.flag("halfRateGuard").value_or(a.recover.empty());
  a.guardLatency = d.flag("guardLatency");
  a.guardRestart = d.text("guardRestart");
  a.monitor = d.flag("monitor").value_or(a.monitor);
  a.cvLink = d.flag("cvLink").value_or(a.cvLink);
  a.restartMode = d.text("restartMode");
  // Needs the phase lengths in place. The default 125 s is within 400 and keeps the whole log;
  // motionSeconds = 600 makes 665 s and cuts it, unless the flag says otherwise.
  a.fullFrameLog = d.flag("fullFrameLog").value_or(a.totalSeconds() <= kStreamFullLogSeconds);
  return a;
}

// An optional that is empty adds no option at all. The two booleans work in opposite directions,
// one adding its option when true and the other when false, so default arguments give just
// --content stream --cover-menu-bar.
std::vector<std::string> helperArguments(const StreamArgs& a) {
  std::vector<std::string> out = {"--content", "stream"};
  if (a.coverMenuBar) out.push_back("--cover-menu-bar");
  if (a.windowLevel) out.insert(out.end(), {"--level", *a.windowLevel});
  if (a.insetTop) out.insert(out.end(), {"--inset-top", numberText(*a.insetTop)});
  if (a.windowAlpha) out.insert(out.end(), {"--alpha", numberText(*a.windowAlpha)});
  if (!a.opaque) out.push_back("--not-opaque");
  if (a.commitDelayMs) out.insert(out.end(), {"--commit-delay-ms", numberText(*a.commitDelayMs)});
  return out;
}

plat::Dict runDescription(const StreamArgs& a, const std::string& id, int64_t width, int64_t height,
                          const std::vector<StripeSpec>& stripes, const std::string& build) {
  plat::Array rows;
  for (const StripeSpec& s : stripes) rows.emplace_back(plat::Dict{{"y", s.y}, {"h", s.h}});
  return {{"codec", a.codec},
          {"width", width},
          {"height", height},
          {"stripes", std::move(rows)},
          {"bitrateMbps", a.bitrateMbps},
          {"run", id},
          {"build", build},
          {"phasesSeconds", plat::Array{a.warmupSeconds, a.motionSeconds, a.settleSeconds, a.idleSeconds}}};
}

// 60 Hz gives about 16.67 million ns; a rate of 0 gives about 8.33 million, and the test also
// keeps the division away from zero.
double guardPeriodNs(double refreshHz) { return 1e9 / (refreshHz > 0 ? refreshHz : 120.0); }

}  // namespace pelio
