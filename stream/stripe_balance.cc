#include "stream/stripe_balance.h"

#include <cmath>
#include <numeric>

namespace pelio {

namespace {

constexpr double kMinMeanBytes = 4000;  // below this a burst says little about the content
constexpr double kMinMove = 0.02;       // smaller moves are not worth a rate change

void normalise(std::vector<double>& w) {
  double sum = std::accumulate(w.begin(), w.end(), 0.0);
  for (double& v : w) v /= sum;
}

}  // namespace

StripeBalance::StripeBalance(const std::vector<StripeSpec>& stripes) {
  double rows = 0;
  for (const StripeSpec& s : stripes) rows += static_cast<double>(s.h);
  for (const StripeSpec& s : stripes) rowShare_.push_back(static_cast<double>(s.h) / rows);
}

std::optional<std::vector<double>> StripeBalance::afterBurst(const std::vector<int64_t>& bytes,
                                                             const std::vector<bool>& moved,
                                                             const std::vector<double>& current) {
  const size_t n = bytes.size();
  if (n < 2 || current.size() != n || moved.size() != n || rowShare_.size() != n) return std::nullopt;
  for (bool m : moved) {
    if (!m) return std::nullopt;
  }
  double total = 0;
  for (int64_t b : bytes) total += static_cast<double>(b);
  const double mean = total / static_cast<double>(n);
  if (!(mean >= kMinMeanBytes)) return std::nullopt;

  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i) {
    // The fourth root keeps one burst from swinging the split: the weights
    // follow the content over several bursts.
    w[i] = current[i] * std::pow((0.05 * mean + static_cast<double>(bytes[i])) / (1.05 * mean), 0.25);
  }
  for (int pass = 0; pass < 2; ++pass) {
    normalise(w);
    for (size_t i = 0; i < n; ++i) {
      double low = 0.5 * rowShare_[i], high = 2 * rowShare_[i];
      if (w[i] <= low) {
        w[i] = low;
      } else if (w[i] > high) {
        w[i] = high;
      }
    }
  }
  normalise(w);
  for (size_t i = 0; i < n; ++i) {
    if (std::abs(w[i] - current[i]) > kMinMove) {
      ++adjustments_;
      return w;
    }
  }
  return std::nullopt;
}

}  // namespace pelio

