#include "session/session_config.h"

#include <cmath>

#include "agent/json_output.h"
#include "display/vd_config.h"

namespace pelio {

namespace {

// JSON has no spelling for infinity or NaN, and one such number would turn
// the whole body into the dictionary's plain description, which no sender
// can read. A mode reporting a point width of 0 makes the scale one: such a
// field goes out as 0 and the rest of the message stays usable.
double finiteOrZero(double d) { return std::isfinite(d) ? d : 0.0; }

plat::Value stripeList(const std::vector<StripeSpec>& stripes) {
  plat::Array v;
  v.reserve(stripes.size());
  for (const StripeSpec& s : stripes) v.emplace_back(plat::Dict{{"h", s.h}, {"y", s.y}});
  return v;
}

}  // namespace

plat::Dict SessionConfig::dict() const {
  return plat::Dict{
      {"codec", codec},
      {"width", width},
      {"height", height},
      {"stripes", stripeList(stripes)},
      {"bitrateMbps", finiteOrZero(bitrateMbps)},
      {"session", session},
      {"build", build},
      {"showsCursor", showsCursor},
      {"hz", finiteOrZero(hz)},
      {"points", sizeJSON(pointsWidth, pointsHeight)},
      {"resize_max_hz", resizeMaxHz},
      {"scale", finiteOrZero(scale)},
      {"display",
       plat::Dict{{"vendor", int64_t{vendor}}, {"model", int64_t{model}}, {"serial", int64_t{serial}}}},
      {"virtualDisplayIsMain", virtualDisplayIsMain},
      {"sharpen", sharpen},
      {"stillBuf", stillBuf},
      {"chroma444", chroma444},
      {"splitByContent", splitByContent},
      {"dataRateLimits", dataRateLimits},
      {"bitrateControl", true},
  };
}

plat::Bytes SessionConfig::body() const {
  std::string text = jsonString(dict());
  return plat::Bytes(text.begin(), text.end());
}

}  // namespace pelio
