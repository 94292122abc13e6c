#pragma once

// The synthetic pipeline: a real StreamPipeline with real stripe encoders,
// fed by a test instead of a capture stream and writing to the socketless
// link, with one uniform grey picture to feed it. Everything from the
// per-frame intake to a stripe message "sent" runs as in a viewer session,
// without a display, a permission or a sender. The idle-watchdog and
// bitrate-stress self-tests drive it.
//
//   SyntheticPipeline s = syntheticPipeline("hevc");  // ends the process if no encoder
//   feedFrame(s);                                     // one complete two-stripe frame
//   feedIdleSample(s);                                // an idle capture sample
//   s.pipeline->abandonCapture();
//   s.pipeline->enc()->finish();                      // the caller ends both
//
// Settings: two stripes of 1280 × 400, 20 Mbit/s, 60 fps expected, keys
// only every 100,000 frames, no data-rate limits, 4:2:0; pipeline width
// 1280, scale 2, a per-frame log of 4096 rows that wraps (a fixture may be
// fed for as long as a test runs), no visual frame code read. The same
// picture goes in every time, so the skip of unchanged frames (which needs a
// different buffer with equal pixels) never applies: every frame is encoded.
//
// Threads: syntheticPipeline from any thread; the feeds post to the
// pipeline's queue and return at once.

#include <memory>
#include <string>

#include "platform/media/pixel_buffer.h"
#include "stream/stream_pipeline.h"

namespace pelio {

inline constexpr int64_t kSyntheticWidth = 1280;
inline constexpr int64_t kSyntheticStripeHeight = 400;
inline constexpr double kSyntheticBitrate = 20e6;
inline constexpr int64_t kSyntheticLogRows = 4096;

struct SyntheticPipeline {
  std::shared_ptr<StreamPipeline> pipeline;
  plat::media::PixelBufferRef picture;  // 1280 × 800 '420v', every byte 128
};

// The fixture for `codec` ("h264" or "hevc", as StripeEncoders takes it).
// Encoders that cannot be made end the process with the failure line
// "encoder <codec>"; a picture that cannot be made or filled, with a line
// naming that.
SyntheticPipeline syntheticPipeline(const std::string& codec);

// On the pipeline's queue: handle() with the picture as a complete frame
// (status 0), arriving when the block runs, no display time.
void feedFrame(const SyntheticPipeline& fixture);
// On the pipeline's queue: handle() with no picture, status 1 (idle).
void feedIdleSample(const SyntheticPipeline& fixture);

}  // namespace pelio
