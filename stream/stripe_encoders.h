#pragma once

// The stripe encoders: one compression session per stripe of the layout
// (stripe_spec.h), each a video stream of its own with its own rate, key
// frames and long-term references, so the stripes of a picture encode at
// the same time. The object splits the total bitrate between the sessions,
// collects the sender's requests (acknowledgements, refreshes, key frames)
// and turns them into per-frame options, and switches the sessions to and
// from a sharpening plan's settings.
//
//   auto enc = StripeEncoders::create("hevc", 1920, streamStripes(args, 1080),
//                                     20e6, 60, 600, true, false);
//   if (!enc) return fail("encoder creation failed");
//   auto [options, bits] = enc->takeOptions(0);
//   enc->session(0)->encode(stripe0, pts, duration, options.value_or(Dict{}), handler);
//   ...
//   enc->finish();   // every owner, at its end: releasing does not invalidate
//
// Threads: every operation may be called from any thread. `lock_` guards the
// rates (totalBitrate, weights, stripeBitrates, bitrateChanges), the request
// state and its counters, and sharpQP; it is held only while numbers are
// computed, never while a property is set or a frame is encoded, so an
// output handler may call frameBudget() while the pipeline's queue changes
// rates. `sessionsLock_` guards the session list alone: session() and
// sessionCount() copy under it, so a frame that reaches submission after
// finish() sees no session (a failed stripe) instead of a vanished one.
// hevc, stripes, dataRateLimits and report never change after creation.
//
// Destruction: releasing the last reference does not invalidate the
// sessions (owners call finish()); the sessions' own destructors do, once
// nobody holds them any more.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"
#include "platform/media/compression_session.h"
#include "stream/sharpen_plan.h"
#include "stream/stripe_spec.h"

namespace pelio {

// Log texts of a failed creation (each followed by the status in decimal, or
// the failing stripe's report row as compact JSON).
inline constexpr std::string_view kStripeSessionCreateFailed = "stripe session create failed ";
inline constexpr std::string_view kStripeSessionConfigFailed =
    "stripe session configuration failed: ";

// The current value of a session property as text: "err <status>" when
// copying it fails, "nil" when it has no value, otherwise the value's
// plain description (plat::Value::description(): Booleans "1"/"0",
// integers in decimal, doubles shortest round trip without ".0").
std::string readBack(std::string_view key, const plat::media::CompressionSession& session);

class StripeEncoders {
 public:
  // codec "hevc" selects HEVC, any other text H.264. nullptr without a log
  // line when the layout is not valid for the width (validStripeLayout) or
  // totalBitrate is not finite in 1,000,000..1,000,000,000; nullptr after
  // one log line when a session cannot be created or configured (4:4:4 with
  // H.264 always fails); in both last cases every session made so far is
  // invalidated. expectedFps 0 or less leaves the frame rate unset.
  static std::shared_ptr<StripeEncoders> create(const std::string& codec, int64_t width,
                                                std::vector<StripeSpec> stripes,
                                                double totalBitrate, double expectedFps,
                                                int64_t maxKeyInterval, bool dataRateLimits,
                                                bool chroma444);

  // The data-rate limit of an average bitrate: [bytes per second, 1.0]: at
  // most 1.5 × the average in any one-second window. A rate whose limit is
  // not finite or does not fit int64 is clamped to [0, INT64_MAX] (NaN to 0).
  static plat::Array limits(double bitrate);

  bool hevc() const { return hevc_; }
  const std::vector<StripeSpec>& stripes() const { return stripes_; }
  bool dataRateLimits() const { return dataRateLimits_; }

  // The sessions, one per stripe in stripe order; 0 / null once finish()
  // has run (or for an index out of range).
  size_t sessionCount() const;
  plat::media::CompressionSessionRef session(size_t i) const;

  // A total within 1,000,000..1,000,000,000 and/or weights (one per stripe,
  // all finite and > 0, normalised to sum 1); anything else is ignored.
  // Sessions whose whole-number rate moves by more than 1 bit/s get the new
  // average (and data-rate limit). Every call counts as a bitrate change.
  void setBitrate(std::optional<double> total, std::optional<std::vector<double>> weights);

  // Every session to the plan's settings (rates × factor, the QP cap when
  // maxQP >= 1), or back to its normal rate when absent; a QP cap set
  // earlier is lifted (-1) once.
  void sharpenSettings(const std::optional<SharpenPlan>& plan);

  // Bytes the stripe may spend in `interval` seconds at its current rate;
  // 0 for a stripe without a rate.
  double frameBudget(int64_t stripe, double interval) const;

  // {"changes", "stripeMbps" (one decimal), "totalMbps"}.
  plat::Dict bitrateJSON() const;

  // The sender's requests; out-of-range stripes are ignored uncounted.
  void ack(int64_t stripe, int64_t token);
  void requestRefresh(int64_t stripe);
  void requestKey(int64_t stripe);
  // A refresh or key frame is pending for some stripe.
  bool anyRequest() const;

  struct FrameOptions {
    std::optional<plat::Dict> options;  // absent when nothing is due
    uint8_t flags = 0;                  // kFlagRefresh when a refresh was forced
  };
  // The options due for the stripe's next frame, clearing what they answer:
  // pending acknowledgement tokens; a forced key frame (also answers a
  // pending refresh; flags 0), else a forced refresh (kFlagRefresh).
  // Precondition: stripe is a valid index (checked in debug builds; out of
  // range gives no options in release builds).
  FrameOptions takeOptions(int64_t stripe);

  // Completes every pending frame and invalidates every session; the list is
  // then empty. Owners call it once nothing is submitted any more: a frame
  // accepted between the completion and the invalidation is dropped without
  // output. Safe from any thread, including a session's output handler (the
  // platform neither completes nor invalidates waiting for the calling
  // handler itself). The first call takes the sessions; any later call, or
  // one made while the first is still under way, returns at once.
  void finish();

  double totalBitrate() const;
  std::vector<double> weights() const;
  std::vector<double> stripeBitrates() const;
  int64_t bitrateChanges() const;
  bool sharpQP() const;
  // One row per session created: "y", "h", "setProperty", "prepare",
  // "encoderID", "enableLTR", "averageBitRate", "expectedFrameRate",
  // "usingHardware", "numberOfCores".
  const plat::Array& report() const { return report_; }
  int64_t acksApplied() const;
  int64_t refreshesApplied() const;
  int64_t keysApplied() const;
  int64_t refreshRequests() const;
  int64_t keyRequests() const;

  // Only create() can make the key.
  struct Key {
   private:
    Key() = default;
    friend class StripeEncoders;
  };
  StripeEncoders(Key, bool hevc, std::vector<StripeSpec> stripes, double totalBitrate,
                 bool dataRateLimits);
  StripeEncoders(const StripeEncoders&) = delete;
  StripeEncoders& operator=(const StripeEncoders&) = delete;

 private:
  void invalidateAll();

  const bool hevc_;
  const std::vector<StripeSpec> stripes_;
  const bool dataRateLimits_;
  plat::Array report_;  // filled during create(), constant afterwards

  mutable std::mutex sessionsLock_;
  std::vector<plat::media::CompressionSessionRef> sessions_;  // guarded by sessionsLock_

  mutable std::mutex lock_;
  // Guarded by lock_:
  double totalBitrate_;
  std::vector<double> weights_;
  std::vector<double> stripeBitrates_;
  int64_t bitrateChanges_ = 0;
  std::vector<std::vector<int64_t>> acks_;
  std::vector<bool> wantRefresh_;
  std::vector<bool> wantKey_;
  int64_t acksApplied_ = 0;
  int64_t refreshesApplied_ = 0;
  int64_t keysApplied_ = 0;
  int64_t refreshRequests_ = 0;
  int64_t keyRequests_ = 0;
  bool sharpQP_ = false;
};

}  // namespace pelio
