#pragma once

// The configuration message body (link message 3) the session sends before
// the first stripe of every configuration pass: what the sender must know to
// decode and show the stream.
//
//   SessionConfig c{.codec = "h264", .width = 1920, .height = 1080, ...};
//   link->send(LinkMsg::config, c.body());
//
// body() is the UTF-8 text of the compact JSON of dict() (keys sorted, "/"
// written "\/"), without a terminator. A plain value.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "stream/stripe_spec.h"

namespace pelio {

struct SessionConfig {
  std::string codec;
  int64_t width = 0;   // pixels of the current mode
  int64_t height = 0;
  std::vector<StripeSpec> stripes;  // top stripe first: {"y", "h"}
  double bitrateMbps = 30;          // the argument, not the current total
  std::string session;              // the command identifier
  std::string build;
  bool showsCursor = false;
  double hz = 0;
  int64_t pointsWidth = 0;
  int64_t pointsHeight = 0;
  int64_t resizeMaxHz = 0;  // 240 with a virtual display, 0 without
  double scale = 1;         // pixel width / point width
  uint32_t vendor = 0;
  uint32_t model = 0;
  uint32_t serial = 0;
  bool virtualDisplayIsMain = false;
  std::string sharpen = "off";  // the plan's text, or "off"
  bool stillBuf = false;
  bool chroma444 = false;
  bool splitByContent = true;
  bool dataRateLimits = true;

  // The 20 keys ("bitrateControl" always true).
  plat::Dict dict() const;
  plat::Bytes body() const;
};

}  // namespace pelio
