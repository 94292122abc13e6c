#pragma once

// The content-based split of the total bitrate between the stripes. After a
// complete sharpening burst, the bytes each stripe spent show which holds the
// harder content; the weights lean towards it (softly: fourth root of the
// byte ratio), stay within half and twice each stripe's share of the rows,
// and change only when some weight moves by more than 0.02.
//
//   StripeBalance balance(enc->stripes());
//   if (auto w = balance.afterBurst(burstBytes, moved, enc->weights()))
//     enc->setBitrate(std::nullopt, *w);
//
// Not synchronised: one per pipeline, used only on the pipeline's queue.

#include <cstdint>
#include <optional>
#include <vector>

#include "stream/stripe_spec.h"

namespace pelio {

class StripeBalance {
 public:
  explicit StripeBalance(const std::vector<StripeSpec>& stripes);

  // New weights (summing to 1), or nullopt: with fewer than two stripes, lists
  // of other lengths, a stripe not moved by new content since the last burst,
  // a mean below 4000 bytes, or no weight moving by more than 0.02. Each
  // given result counts one adjustment.
  std::optional<std::vector<double>> afterBurst(const std::vector<int64_t>& bytes,
                                                const std::vector<bool>& moved,
                                                const std::vector<double>& current);

  // Each stripe's height ÷ the sum of the heights.
  const std::vector<double>& rowShare() const { return rowShare_; }
  int64_t adjustments() const { return adjustments_; }

 private:
  std::vector<double> rowShare_;
  int64_t adjustments_ = 0;
};

}  // namespace pelio
