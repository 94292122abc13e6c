#include "stream/stripe_spec.h"

#include <optional>

namespace pelio {

namespace {

constexpr int64_t kMaxSide = 16384;

bool evenWithin(int64_t v, int64_t low, int64_t high) { return v >= low && v <= high && v % 2 == 0; }

// A stripe height the encoders take: positive, even, within the picture.
bool stripeHeightFits(int64_t h, int64_t height) { return evenWithin(h, 1, height); }

}  // namespace

bool validStripeLayout(int64_t width, int64_t height, const std::vector<StripeSpec>& stripes) {
  if (!evenWithin(width, 1, kMaxSide) || !evenWithin(height, 1, kMaxSide)) return false;
  if (stripes.empty() || stripes.size() > 2) return false;
  const StripeSpec& first = stripes[0];
  if (first.y != 0 || !stripeHeightFits(first.h, height)) return false;
  if (stripes.size() == 1) return first.h == height;
  const StripeSpec& second = stripes[1];
  return second.y == first.h && stripeHeightFits(second.h, height) && first.h + second.h == height;
}

std::vector<StripeSpec> streamStripes(const plat::Dict& args, int64_t height) {
  if (auto it = args.find("stripeHeights"); it != args.end()) {
    if (const plat::Array* list = it->second.asArray(); list && !list->empty() && list->size() <= 2) {
      std::vector<StripeSpec> stripes;
      int64_t y = 0;
      bool usable = true;
      for (const plat::Value& v : *list) {
        std::optional<int64_t> h = v.asInt();
        // Past `height - y` the heights could not add up to the height;
        // testing it here also keeps the running sum from overflowing.
        if (!h || !stripeHeightFits(*h, height) || *h > height - y) {
          usable = false;
          break;
        }
        stripes.push_back({y, *h});
        y += *h;
      }
      if (usable && y == height) return stripes;
    }
  }
  if (height < 800) return {{0, height}};
  // A multiple of 16 keeps the cut on a macroblock / coding-block row of
  // both codecs, so neither stripe carries a partial block at the seam.
  int64_t split = (height / 2 + 15) / 16 * 16;
  if (split < height) return {{0, split}, {split, height - split}};
  return {{0, height}};
}

}  // namespace pelio
