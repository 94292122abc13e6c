#pragma once

// The stripe layout of a picture: one stripe over the whole height, or two
// stacked stripes (the first from row 0, the second from where it ends to
// the bottom). Every stripe is a video stream of its own with its own
// compression session (stripe_encoders.h).
//
//   auto stripes = streamStripes(args, 1080);        // {0, 544}, {544, 536}
//   if (!validStripeLayout(1920, 1080, stripes)) ...  // no encoders for it
//
// Plain values and pure functions; any thread.

#include <cstdint>
#include <vector>

#include "platform/core/value.h"

namespace pelio {

struct StripeSpec {
  int64_t y = 0;  // first row of the stripe in the full picture
  int64_t h = 0;  // number of rows

  friend bool operator==(const StripeSpec&, const StripeSpec&) = default;
};

// Whether the encoders can take the layout: width and height even and
// within 1..16384; one stripe at row 0 of the full height, or two stacked
// stripes (the second beginning where the first ends) of positive even
// heights that add up to the height.
bool validStripeLayout(int64_t width, int64_t height, const std::vector<StripeSpec>& stripes);

// The layout a command asks for: its "stripeHeights" (one or two positive
// even integers, none above `height`, adding up to it) stacked from row 0;
// otherwise, silently, the default cut: one stripe below 800 rows, else two
// split at (height / 2 + 15) rounded down to a multiple of 16.
std::vector<StripeSpec> streamStripes(const plat::Dict& args, int64_t height);

}  // namespace pelio
