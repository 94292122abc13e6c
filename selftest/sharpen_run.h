#pragma once

// One plan run of the sharpen self-test: a scripted desktop session (a
// still start, desktop swipes, a blinking caret, each followed by a
// sharpening burst) played through real stripe encoders at the display
// rate on a synthetic wall clock. Every picture is encoded as two stripes,
// decoded again and compared with its source, and leaves one result row;
// selected pictures leave PNG crops.
//
//   SharpenRun run(inputs, "p6x8", SharpenPlan::parse("p6x8"), encoders);
//   run.play();                   // several seconds of real time; finishes the encoders
//   sayLine(run.summaryLine());
//   runs.push_back(run.record());
//
// Threads: the run lives on the test's thread. Only the encoders' output
// handlers run elsewhere, and they touch nothing but the output slots of
// the picture in flight, under that picture's lock (sharpen_encode.cc).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"
#include "platform/media/pixel_buffer_pool.h"
#include "selftest/frame.h"
#include "selftest/sharpen_args.h"
#include "selftest/stripe_decoder.h"
#include "stream/pts_clock.h"
#include "stream/sharpen_plan.h"
#include "stream/stripe_balance.h"
#include "stream/stripe_encoders.h"

namespace pelio {

// The two stripes of the 3840 × 2160 test picture.
const std::vector<StripeSpec>& sharpenStripes();

// The 32 offsets of a desktop swipe, a smooth start and stop from 10 to
// 3840: for k = 1..32, t = k / 32, round(3840 × t² × (3 − 2t)) with its
// lowest bit cleared.
const std::vector<int64_t>& swipeOffsets();

// What the bursts need to know of the pictures: which stripes an ordinary
// picture squeezed (it used at least half its frame budget), and how many
// bytes each stripe spent in the current burst.
struct BurstBook {
  std::vector<bool> squeezed;
  std::vector<int64_t> burstBytes;

  explicit BurstBook(size_t stripes) : squeezed(stripes, false), burstBytes(stripes, 0) {}
  // One encoded stripe of `bytes`; sharp 0 for an ordinary picture, 1 or 2
  // inside a burst. frameBudget is the stripe's bytes for 1/60 s.
  void note(size_t stripe, int64_t bytes, int sharp, double frameBudget);
  void clear();
};

// What every plan run of one test shares; it outlives the runs.
struct SharpenInputs {
  const SharpenArgs& args;
  const Frame& a;  // desktop 0
  const Frame& b;  // desktop 1
  // Null when the pool could not be made: the first picture ends the test.
  plat::media::PixelBufferPool* pool = nullptr;
};

class SharpenRun {
 public:
  // plan: nullopt for a text that means no bursts.
  SharpenRun(const SharpenInputs& inputs, std::string planText, std::optional<SharpenPlan> plan,
             std::shared_ptr<StripeEncoders> encoders);
  SharpenRun(const SharpenRun&) = delete;
  SharpenRun& operator=(const SharpenRun&) = delete;

  // The whole session, then the encoders are finished.
  void play();

  // {"plan", "codec", "mbps", "limits", "split", "bitrate", "frames",
  // "encoders"}; after play().
  plat::Dict record() const;
  // "<codec> <mbps> Mbit/s <plan>[ limits][ split <stripeMbps>]: " and the
  // rows of the summary's kinds joined by " | ".
  std::string summaryLine() const;
  const plat::Array& rows() const { return rows_; }

  // The local steps of the session.
  //
  // Encodes one picture: sharp 0 ordinary, 1 the first picture of a burst
  // (switches the encoders to the plan), 2 a later one; restore on the
  // burst's last picture switches them back; waitMs > 0 pauses that long
  // first, 0 waits for the next 1/60 s slot. The frame must outlive the
  // run: it stays the picture a later burst re-encodes.
  void encode(const Frame& frame, std::string_view kind, int sharp, bool restore, double waitMs);
  // A burst of the plan's frames re-encoding the last picture, the first
  // after `afterMs`; without a plan only the pause.
  void sharpen(double afterMs, std::string_view label);
  // The 32 pictures of a swipe from one desktop to the other.
  void doSwipe(const Frame& from, const Frame& to);
  // The summary text of the last row of that kind.
  std::string row(std::string_view kind) const;

 private:
  // The output slots of the picture in flight (sharpen_encode.cc).
  struct Outputs;
  struct Slot;

  void pause(double ms);
  void pace(double waitMs);
  // Submits every stripe of the locked picture; the group is left once per
  // stripe, by its output handler or at a refused submission.
  void submitStripes(const plat::media::PixelBuffer& picture, int sharp, const PtsClock::Times& times,
                     const std::shared_ptr<Outputs>& outputs);
  // The stripe's entry of the row; adds its squared luma error to errorSum.
  plat::Dict stripeEntry(size_t stripe, const Slot& slot, uint64_t tSubmit, int sharp, const Frame& frame,
                         std::string_view kind, double& errorSum);
  std::string cropName(int64_t index, std::string_view kind, size_t stripe) const;

  const SharpenInputs& in_;
  const std::string planText_;
  const std::optional<SharpenPlan> plan_;
  const std::shared_ptr<StripeEncoders> enc_;
  std::vector<StripeDecoder> decoders_;
  StripeBalance balance_;
  BurstBook book_;
  PtsClock clock_;
  uint64_t wallNs_ = 1'000'000'000;
  int64_t slot_ = 0;
  uint64_t t0_ = 0;
  int64_t index_ = 0;
  plat::Array rows_;
  const Frame* last_;
  Frame swipeOut_;
  Frame blink_;
};

}  // namespace pelio
