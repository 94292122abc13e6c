/*
 * Turns the text of the cap.* knobs into small typed values that tell the capture code which
 * behaviour to force. Each function reads its knob afresh and keeps no state here, so a changed
 * knob takes effect at the next call. The number helpers accept a text only as a whole, and the
 * functions above them fall back to their neutral result when it does not parse. A stop-with-error
 * is looked at through one function and used up through another, so the caller decides when it has
 * fired.
 */
#include "platform/capture/capture_knobs.h"

#include <charconv>
#include <string_view>

#include "platform/core/knob.h"

namespace plat::cap::knobs {

namespace {

// The end pointer is compared as well because from_chars stops quietly at the first foreign
// character: "12ms" would otherwise read as 12.
std::optional<int64_t> parseInt(std::string_view text) {
  int64_t out = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<double> parseDouble(std::string_view text) {
  double out = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

// "prefix:<ms>" with a non-negative integer.
std::optional<int64_t> msAfter(std::string_view value, std::string_view prefix) {
  // Also used for frame counts: "afterFrames:30" gives 30, while "afterFrames:-1" gives nullopt.
  if (!value.starts_with(prefix)) return std::nullopt;
  auto ms = parseInt(value.substr(prefix.size()));
  if (!ms || *ms < 0) return std::nullopt;
  return ms;
}

}  // namespace

StartFault takeStartFault() {
  StartFault f;
  auto v = knob::take("cap.start");
  // The use is counted before the value is looked at, so an unknown value spends one too and still
  // returns Kind::ok.
  if (!v) return f;
  std::string_view s = *v;
  if (s == "never") {
    f.kind = StartFault::Kind::never;
  } else if (s.starts_with("error")) {
    f.kind = StartFault::Kind::error;
    // "error:busy" gives the text "busy"; "error" and "error:" both get the default text, since
    // neither is longer than six characters.
    f.text = s.size() > 6 && s[5] == ':' ? std::string(s.substr(6)) : "injected start failure";
  } else if (auto ms = msAfter(s, "late:")) {
    f.kind = StartFault::Kind::late;
    f.ms = *ms;
  }
  return f;
}

bool depthRefused(int64_t depth) {
  // Spends a use whether or not the depth is in the list.
  auto v = knob::take("cap.start.refuseDepths");
  if (!v) return false;
  std::string_view s = *v;
  while (!s.empty()) {
    // With "3,x,5" and depth 5, the first pass sees 3, the second skips the unparsable x, the
    // third matches. Without a comma, substr(0, npos) takes the whole rest.
    auto comma = s.find(',');
    if (auto d = parseInt(s.substr(0, comma)); d && *d == depth) return true;
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return false;
}

bool takeFramesFirst() { return knob::enabled("cap.start.framesFirst"); }

bool takeFirstFrameNone() {
  auto v = knob::take("cap.firstFrame");
  return v && *v == "none";
}

StopFault takeStopFault() {
  StopFault f;
  auto v = knob::take("cap.stop");
  if (!v) return f;
  if (*v == "error") f.kind = StopFault::Kind::error;
  else if (*v == "never") f.kind = StopFault::Kind::never;
  else if (auto ms = msAfter(*v, "delay:")) {
    f.kind = StopFault::Kind::delay;
    f.ms = *ms;
  }
  return f;
}

bool takeUpdateRefused() {
  auto v = knob::take("cap.update");
  return v && *v == "error";
}

bool takeRefilterRefused() {
  auto v = knob::take("cap.refilter");
  return v && *v == "error";
}

bool takeAddOutputRefused() {
  auto v = knob::take("cap.addOutput");
  return v && *v == "fail";
}

std::optional<StopWithError> peekStopWithError() {
  auto v = knob::peek("cap.stopWithError");
  if (!v) return std::nullopt;
  StopWithError k;
  // Kept whole, including any "@" part, before the views below are cut down.
  k.raw = *v;
  std::string_view s = *v;
  std::string_view target;
  // "after:500@latest" splits into the target "latest" and the timing "after:500", which becomes
  // afterMs with amount 500.
  if (auto at = s.find('@'); at != std::string_view::npos) {
    target = s.substr(at + 1);
    s = s.substr(0, at);
  }
  if (s == "now") {
    k.when = StopWithError::When::now;
  } else if (auto ms = msAfter(s, "after:")) {
    k.when = StopWithError::When::afterMs;
    k.amount = *ms;
  } else if (auto n = msAfter(s, "afterFrames:")) {
    k.when = StopWithError::When::afterFrames;
    k.amount = *n;
  } else {
    return std::nullopt;
  }
  // No "@" and an empty target after it both mean the active stream.
  if (target.empty() || target == "active") {
    k.target = StopWithError::Target::active;
  } else if (target == "latest") {
    // Zero is refused as an ID; stream IDs are handed out from 1.
    k.target = StopWithError::Target::latest;
  } else if (auto id = parseInt(target); id && *id > 0) {
    k.target = StopWithError::Target::id;
    k.streamID = static_cast<uint64_t>(*id);
  } else {
    return std::nullopt;
  }
  return k;
}

void consumeStopWithError() { knob::take("cap.stopWithError"); }

std::optional<Rate> peekRate() {
  auto v = knob::peek("cap.rate");
  if (!v) return std::nullopt;
  if (*v == "stall") return Rate{true, 0};
  if (std::string_view(*v).starts_with("fps:")) {
    auto fps = parseDouble(std::string_view(*v).substr(4));
    // A rate of zero or less counts as unset; standing still is asked for with "stall".
    if (fps && *fps > 0) return Rate{false, *fps};
  }
  return std::nullopt;
}

double peekLagMs() {
  auto v = knob::peek("cap.lagMs");
  if (!v) return 0;
  return parseDouble(*v).value_or(0);
}

std::optional<HalfRate> peekHalfRate() {
  auto v = knob::peek("cap.halfRate");
  if (!v) return std::nullopt;
  HalfRate h;
  h.raw = *v;
  std::string_view s = *v;
  // "restart:250" gives the cure restart with a handover of 250 ms; without a colon handoverMs
  // stays 0.
  if (auto colon = s.find(':'); colon != std::string_view::npos) {
    auto ms = parseDouble(s.substr(colon + 1));
    if (!ms || *ms < 0) return std::nullopt;
    h.handoverMs = *ms;
    s = s.substr(0, colon);
  }
  using C = HalfRate::Cure;
  if (s == "restart") h.cure = C::restart;
  else if (s == "update") h.cure = C::update;
  else if (s == "nudge") h.cure = C::nudge;
  else if (s == "refilter") h.cure = C::refilter;
  else if (s == "mfi-toggle") h.cure = C::mfiToggle;
  else if (s == "reassert") h.cure = C::reassert;
  else if (s == "none") h.cure = C::none;
  else return std::nullopt;
  return h;
}

std::optional<std::string> takeScript() { return knob::take("cap.script"); }

std::optional<std::string> peekDeliveryHang() {
  auto v = knob::peek("cap.deliver");
  if (!v || !knob::isHang(*v)) return std::nullopt;
  return v;
}

}  // namespace plat::cap::knobs
