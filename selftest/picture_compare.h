#pragma once

// How far a decoded stripe is from the picture that was encoded: PSNR of
// luma and chroma over the compared rows, the luma's mean squared error, and
// the PSNR of the worst 64 × 64 luma block and of the block at the 95th
// percentile of error (5 % of the blocks are worse).
//
//   auto c = compare(*decoded, source, stripe.y, stripe.h);
//   if (!c) failSelfTest("sharpen: decoded stripe cannot be read");
//   row["psnrY"] = round2(c->at(kPsnrY));
//
// PSNR of a mean squared error m on 8-bit values: 99 when m ≤ 1e-10, else
// 10 × log10(65025 / m). Only complete block rows count for the block
// values (with 1072 rows the last 48 take part in "mseY" and "psnrY" only);
// with fewer than 64 rows both block values are 99.
//
// Stateless; the calling thread. The buffer is locked for reading during the
// comparison; nothing is copied out of it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media/pixel_buffer.h"
#include "selftest/frame.h"

namespace pelio {

inline constexpr std::string_view kPsnrY = "psnrY";
inline constexpr std::string_view kPsnrUV = "psnrUV";
inline constexpr std::string_view kMseY = "mseY";
inline constexpr std::string_view kWorstBlockY = "worstBlockY";
inline constexpr std::string_view kP95BlockY = "p95BlockY";

// Exactly the five keys above.
using Comparison = std::map<std::string, double, std::less<>>;

// The PSNR of a mean squared error, as above.
double psnr(double mse);

// Row i of the two-plane 4:2:0 buffer (3840 wide) against row y0 + i of the
// source, for i in 0 ..< rows; chroma row j of the buffer against source
// chroma row y0 / 2 + j for j in 0 ..< rows / 2. y0 is even and
// y0 + rows ≤ 2160; rows ≤ the buffer's height. nullopt when the buffer is
// not such a buffer (another plane count, narrower than 3840, too few rows,
// no base addresses, a refused lock) or the rows lie outside the source.
std::optional<Comparison> compare(plat::media::PixelBuffer& buffer, const Frame& source, int64_t y0,
                                  int64_t rows);

}  // namespace pelio
