/*
 * Plays the script by handing pictures to encode(), which appends a row and remembers the picture;
 * sharpen() then re-encodes that picture, timing its later frames by the bytes in the newest row.
 * Between bursts the book marks squeezed stripes, during a burst it sums bytes, and with the split
 * flag both feed new stripe weights before the book is cleared. play() finishes the encoders at
 * its end, so an object serves one session.
 */
#include "selftest/sharpen_run.h"

#include <algorithm>
#include <cmath>

#include "agent/time_base.h"
#include "selftest/self_test_end.h"
#include "selftest/sharpen_summary.h"
#include "stream/stripe_spec.h"

namespace pelio {

namespace {

constexpr double kBurstDelayMs = 150;
constexpr double kDisplayIntervalMs = 1000.0 / 60;  // 16.666666666666668

// The caret of the blink: luma columns 1600..1603 of rows 900..943.
constexpr int64_t kCaretX = 1600;
constexpr int64_t kCaretWidth = 4;
constexpr int64_t kCaretTop = 900;
constexpr int64_t kCaretRows = 44;
constexpr uint8_t kCaretLuma = 16;

// Hiding copies the samples back from `original`, so `frame` must otherwise be a copy of it. Luma
// rows are taken as packed, kFrameWidth bytes apart.
void setCaret(Frame& frame, const Frame& original, bool shown) {
  for (int64_t r = kCaretTop; r < kCaretTop + kCaretRows; ++r) {
    uint8_t* row = frame.luma.data() + r * kFrameWidth + kCaretX;
    const uint8_t* was = original.lumaRow(r) + kCaretX;
    for (int64_t x = 0; x < kCaretWidth; ++x) row[x] = shown ? kCaretLuma : was[x];
  }
}

// Bytes of every stripe of a row; an entry without "bytes" counts 0.
int64_t rowBytes(const plat::Value& row) {
  int64_t sum = 0;
  const plat::Value* stripes = row.find("stripes");
  if (!stripes || !stripes->asArray()) return 0;
  for (const plat::Value& entry : *stripes->asArray())
    if (const plat::Value* bytes = entry.find("bytes")) sum += bytes->asInt().value_or(0);
  return sum;
}

}  // namespace

const std::vector<StripeSpec>& sharpenStripes() {
  // The stream's own cut of a 2160-row picture: 1088 rows, then 1072.
  static const std::vector<StripeSpec> stripes = streamStripes({}, kFrameHeight);
  return stripes;
}

const std::vector<int64_t>& swipeOffsets() {
  static const std::vector<int64_t> offsets = [] {
    std::vector<int64_t> out;
    for (int k = 1; k <= 32; ++k) {
      const double t = k / 32.0;
      // k = 1 gives 11.02, rounded to 11 and cut to 10; k = 16 gives 1920. Even offsets fall on
      // whole chroma samples of a 4:2:0 picture.
      out.push_back(static_cast<int64_t>(std::round(double(kFrameWidth) * t * t * (3 - 2 * t))) & ~int64_t{1});
    }
    return out;
  }();
  return offsets;
}

void BurstBook::note(size_t stripe, int64_t bytes, int sharp, double frameBudget) {
  if (stripe >= squeezed.size()) return;
  if (sharp != 0) {
    burstBytes[stripe] += bytes;
  } else if (static_cast<double>(bytes) >= frameBudget / 2) {
    // With a budget of 20000 bytes, 10000 sets the mark and 9999 does not. A later small picture
    // leaves it set; only clear() resets it.
    squeezed[stripe] = true;
  }
}

void BurstBook::clear() {
  std::fill(squeezed.begin(), squeezed.end(), false);
  std::fill(burstBytes.begin(), burstBytes.end(), 0);
}

SharpenRun::SharpenRun(const SharpenInputs& inputs, std::string planText, std::optional<SharpenPlan> plan,
                       std::shared_ptr<StripeEncoders> encoders)
    : in_(inputs),
      planText_(std::move(planText)),
      plan_(plan),
      enc_(std::move(encoders)),
      decoders_(sharpenStripes().size()),
      balance_(sharpenStripes()),
      book_(sharpenStripes().size()),
      t0_(now()),
      last_(&inputs.a),
      swipeOut_(inputs.a) {}

// Moves the synthetic clock along with the real sleep, so the next picture's timestamp includes
// the gap.
void SharpenRun::pause(double ms) {
  sleepSeconds(ms / 1000);
  wallNs_ += static_cast<uint64_t>(ms * 1'000'000);
}

void SharpenRun::play() {
  encode(in_.a, "start", 0, false, 0);
  sharpen(kBurstDelayMs, "sharpen-start");
  pause(1000);
  doSwipe(in_.a, in_.b);
  sharpen(kBurstDelayMs, "sharpen-swipe");
  pause(1000);
  blink_ = in_.b;
  for (int b = 0; b < 4; ++b) {
    // b = 0 and 2 draw the caret, 1 and 3 restore desktop b, so the burst after the loop
    // re-encodes the picture without it.
    setCaret(blink_, in_.b, b % 2 == 0);
    encode(blink_, "blink", 0, false, 500);
  }
  sharpen(kBurstDelayMs, "sharpen-blink");
  pause(500);
  doSwipe(blink_, in_.a);
  sharpen(kBurstDelayMs, "sharpen-swipe2");
  pause(500);
  doSwipe(in_.a, in_.b);
  sharpen(kBurstDelayMs, "sharpen-swipe3");
  doSwipe(in_.b, in_.a);
  enc_->finish();
}

void SharpenRun::sharpen(double afterMs, std::string_view label) {
  if (!plan_) {
    pause(afterMs);
    return;
  }
  const int64_t n = plan_->frames;
  for (int64_t k = 0; k < n; ++k) {
    const bool lastFrame = k == n - 1;
    // Three frames are named label-1, label-2 and label: the bare name, which the summary looks
    // up, belongs to the last one.
    const std::string kind = lastFrame ? std::string(label) : std::string(label) + "-" + std::to_string(k + 1);
    double waitMs = afterMs;
    if (k > 0) {
      const double previous = static_cast<double>(rowBytes(rows_.back()));
      // Waits as long as the previous picture's bytes take at the total bitrate, but at least one
      // display interval: at 12 Mbit/s, 100000 bytes wait 66.7 ms, while 20000 bytes (13.3 ms)
      // wait 16.7 ms.
      waitMs = std::max(previous * 8 / enc_->totalBitrate() * 1000, kDisplayIntervalMs);
    }
    encode(*last_, kind, k == 0 ? 1 : 2, lastFrame, waitMs);
  }
  if (in_.args.split) {
    if (auto weights = balance_.afterBurst(book_.burstBytes, book_.squeezed, enc_->weights())) {
      enc_->setBitrate(std::nullopt, *weights);
      sayLine(splitLine(label, *weights, book_.burstBytes));
    }
  }
  // Cleared with or without a split, so the next burst sees only the pictures since this one.
  book_.clear();
}

void SharpenRun::doSwipe(const Frame& from, const Frame& to) {
  const std::vector<int64_t>& offsets = swipeOffsets();
  for (size_t k = 0; k < offsets.size(); ++k) {
    // One buffer serves the whole swipe, because encode() returns only after both outputs are in.
    // It ends up holding the last picture, which a following burst re-encodes.
    swipe(from, to, offsets[k], swipeOut_);
    encode(swipeOut_, k + 1 == offsets.size() ? "swipe-last" : "swipe", 0, false, 0);
  }
}

std::string SharpenRun::row(std::string_view kind) const { return rowText(rows_, kind); }

plat::Dict SharpenRun::record() const {
  return {{"plan", planText_},
          {"codec", in_.args.codec},
          {"mbps", in_.args.mbps},
          {"limits", in_.args.limits},
          {"split", in_.args.split},
          {"bitrate", enc_->bitrateJSON()},
          {"frames", rows_},
          {"encoders", enc_->report()}};
}

std::string SharpenRun::summaryLine() const {
  const plat::Dict bitrate = enc_->bitrateJSON();
  auto stripeMbps = bitrate.find("stripeMbps");
  // stripeMbps points into the local `bitrate`, which must live until this call returns. The
  // qualifier is needed because the member function hides the free one.
  return pelio::summaryLine({.codec = in_.args.codec,
                             .mbps = in_.args.mbps,
                             .planText = planText_,
                             .limits = in_.args.limits,
                             .split = in_.args.split,
                             .stripeMbps = stripeMbps == bitrate.end() ? nullptr : &stripeMbps->second,
                             .rows = &rows_});
}

}  // namespace pelio
