#include "peers/sender/sender_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pelio::peers {
namespace {

ParsedOptions refuse(std::string why) { return {std::nullopt, std::move(why)}; }

std::optional<double> number(const std::string& text) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

ParsedOptions parseSenderOptions(std::span<const std::string> args) {
  SenderOptions o;
  bool haveSocket = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool isFlag = arg == "--ack-all";
    if (!isFlag && i + 1 >= args.size()) return refuse("missing value after " + arg);
    const std::string& value = isFlag ? arg : args[i + 1];
    if (!isFlag) ++i;
    if (arg == "--ack-all") {
      o.ackAll = true;
    } else if (arg == "--socket") {
      if (value.empty()) return refuse("empty --socket path");
      if (value.size() > kMaxSocketPath) {
        return refuse("--socket path is " + std::to_string(value.size()) +
                      " bytes; the agent takes at most 103");
      }
      o.socketPath = value;
      haveSocket = true;
    } else if (arg == "--seconds") {
      auto s = number(value);
      if (!s) return refuse("bad --seconds " + value);
      o.seconds = *s;
    } else if (arg == "--scale") {
      auto s = number(value);
      if (!s || *s <= 0) return refuse("bad --scale " + value);
      o.scale = *s;
    } else if (arg == "--png") {
      size_t colon = value.find(':');
      uint32_t frame = 0;
      const char* end = value.data() + (colon == std::string::npos ? 0 : colon);
      auto [at, ec] = std::from_chars(value.data(), end, frame);
      if (colon == std::string::npos || colon == 0 || ec != std::errc() || at != end ||
          colon + 1 == value.size()) {
        return refuse("--png needs FRAME:FILE");
      }
      o.pngFrame = frame;
      o.pngFile = value.substr(colon + 1);
    } else if (arg == "--still-buf") {
      if (value.empty()) return refuse("empty --still-buf name");
      o.stillBuffer = value;
    } else if (arg == "--expect") {
      if (value == "stream") {
        o.expect = ExpectedRun::streamCommand;
      } else if (value == "selftest") {
        o.expect = ExpectedRun::streamSelfTest;
      } else {
        return refuse("--expect takes stream or selftest, not " + value);
      }
    } else if (arg == "--run") {
      if (value.empty()) return refuse("empty --run id");
      o.run = value;
    } else if (arg == "--send") {
      std::string why;
      auto cue = parseCue(value, &why);
      if (!cue) return refuse(why);
      o.cues.push_back(std::move(*cue));
    } else {
      return refuse("unknown argument " + arg);
    }
  }
  if (!haveSocket) return refuse("--socket is required");
  if (o.run && o.expect != ExpectedRun::streamCommand) return refuse("--run needs --expect stream");
  return {std::move(o), {}};
}

}  // namespace pelio::peers
