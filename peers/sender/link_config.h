#pragma once

// The agent's configuration message (type 3) as the sender uses it: the
// picture size, the stripe layout, the scale that places the visual code and
// the codec. Each configuration announces new encoders and a new pipeline,
// so frame and sequence numbers start again after it.
//
//   std::string why;
//   auto config = parseLinkConfig(message.body, &why);
//   if (!config) countBadMessage(why);
//
// Threads: pure functions over values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/value.h"

namespace pelio::peers {

// The most stripes a header can name (its stripe field is 8 bits).
constexpr size_t kMaxStripes = 256;
// The largest picture side the platform's decoders take.
constexpr int64_t kMaxConfigSide = 16384;

struct StripeRows {
  int64_t y = 0;
  int64_t h = 0;
};

struct LinkConfig {
  plat::Value json;                // the whole object, for the summary
  int64_t width = 0;               // 0 when absent
  int64_t height = 0;
  std::optional<double> scale;     // "scale" when a positive number
  std::optional<bool> hevc;        // from "codec": "hevc" is HEVC, other texts H.264
  std::vector<StripeRows> stripes; // empty when absent
};

// nullopt with *error set when the body is not a JSON object, or when a
// member the sender relies on has the wrong form ("width"/"height" not
// integers from 1 to 16384, "stripes" not a list of at most 256 {"y" >= 0, "h" > 0},
// "scale" not a positive number, "codec" not a text).
std::optional<LinkConfig> parseLinkConfig(std::span<const uint8_t> body, std::string* error);

}  // namespace pelio::peers
