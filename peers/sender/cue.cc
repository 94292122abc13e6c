/*
 * Turns one WHAT@SECONDS argument into a Cue. parseCue cuts the text at its last '@' and reads the
 * time, then cuts what is left at its first ':' or '=' into a name and an argument. The name picks
 * the branch that checks the argument and sets the kind. The number helpers answer nullopt for bad
 * text, and parseCue turns that into a message through refuse.
 */
#include "peers/sender/cue.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace pelio::peers {
namespace {

std::optional<Cue> refuse(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return std::nullopt;
}

// The whole text must be the number: from_chars skips no spaces, the end test refuses "1x", and a
// value too large for T fails through ec. An unsigned T refuses a minus sign too.
template <typename T>
std::optional<T> integer(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<double> decimal(std::string_view text) {
  // strtod would accept a leading space or sign, so these are refused before it runs.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
  // strtod reads up to a NUL, which a string_view does not promise.
  std::string copy(text);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  // The finite test stops "inf", "nan" and overflow such as "1e999".
  if (end != copy.c_str() + copy.size() || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// Empty parts are kept, so "1,,2" gives three parts and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(by, from)) != std::string_view::npos; from = at + 1) {
    parts.push_back(text.substr(from, at - from));
  }
  parts.push_back(text.substr(from));
  return parts;
}

}  // namespace

std::optional<Cue> parseCue(std::string_view text, std::string* error) {
  size_t atSign = text.rfind('@');
  if (atSign == std::string_view::npos) return refuse(error, "--send needs WHAT@SECONDS");
  Cue cue;
  cue.what = std::string(text.substr(0, atSign));
  auto at = decimal(text.substr(atSign + 1));
  if (!at) return refuse(error, "bad cue time in " + std::string(text));
  cue.atSeconds = *at;

  // The views below point into cue.what, so it must stay unchanged while they are in use.
  std::string_view what = cue.what;
  std::string_view name = what.substr(0, what.find_first_of(":="));
  std::string_view arg =
      name.size() < what.size() ? what.substr(name.size() + 1) : std::string_view();
  // "key:1" gives name "key", sep ':' and arg "1". "key:" counts as having an argument, an empty
  // one, and is refused, while plain "key" passes.
  bool hasArg = name.size() < what.size();
  char sep = hasArg ? what[name.size()] : 0;
  auto noArg = [&](CueKind kind) -> std::optional<Cue> {
    if (hasArg) return refuse(error, "cue " + std::string(name) + " takes no value");
    cue.kind = kind;
    return cue;
  };

  if (name == "key" || name == "refresh") {
    cue.kind = name == "key" ? CueKind::key : CueKind::refresh;
    if (hasArg) {
      auto stripe = sep == ':' ? integer<unsigned>(arg) : std::nullopt;
      // The number is read wider than the field, so 256 is refused here and does not wrap to 0 in
      // the cast.
      if (!stripe || *stripe > 255) return refuse(error, "bad stripe in cue " + cue.what);
      cue.stripe = static_cast<uint8_t>(*stripe);
    }
    return cue;
  }
  if (name == "bitrate") {
    auto bps = sep == '=' ? integer<uint64_t>(arg) : std::nullopt;
    if (!bps) return refuse(error, "cue bitrate needs =BPS (bits per second)");
    cue.kind = CueKind::bitrate;
    cue.bitsPerSecond = *bps;
    return cue;
  }
  if (name == "resize") {
    auto parts = split(arg, ',');
    if (sep != '=' || parts.size() != 4) return refuse(error, "cue resize needs =W,H,SCALE,HZ");
    auto w = integer<int64_t>(parts[0]);
    auto h = integer<int64_t>(parts[1]);
    auto s = decimal(parts[2]);
    auto hz = decimal(parts[3]);
    // int64_t parsing admits a minus sign, hence the tests below zero; zero itself passes.
    if (!w || !h || *w < 0 || *h < 0 || !s || !hz) return refuse(error, "bad numbers in cue " + cue.what);
    cue.kind = CueKind::resize;
    cue.resize = {*w, *h, *s, *hz};
    return cue;
  }
  if (name == "ack") return noArg(CueKind::ack);
  if (name == "still-arm") return noArg(CueKind::stillArm);
  if (name == "still-pull") return noArg(CueKind::stillPull);
  if (name == "malformed") return noArg(CueKind::malformed);
  if (name == "malformed-zero") return noArg(CueKind::malformedZero);
  if (name == "close") return noArg(CueKind::close);
  if (name == "stop-reading") return noArg(CueKind::stopReading);
  return refuse(error, "unknown cue " + cue.what);
}

}  // namespace pelio::peers
