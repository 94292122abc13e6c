#pragma once

// One captured picture in flight from the frame intake to the encoders: its
// row of the per-frame log, the captured pixel buffer itself (never copied),
// the visual frame code with the motion helper's commit time, and what its
// submission stamps on it (frame index, flags, stripes outstanding, bytes).
//
//   auto frame = std::make_shared<StreamFrame>(row, pb, counter, commitNs, captureNs);
//   frame->flags = kFlagRepeat;   // before submission only
//   pipeline.submit(frame, {});   // takes over the read-only lock of pb
//
// Pixel-buffer lock: a frame that goes to the encoders holds one read-only
// lock on pb's base address, given up by the completion of its last stripe.
// A frame released while stripes are still outstanding (remaining > 0: the
// pipeline went away, or an output never came back) unlocks pb once in its
// destructor, so no lock outlives the picture.
//
// Threads: the stamped fields (index, flags, tSubmit, deliveryGeneration)
// are written on the pipeline's queue before the first stripe is handed to
// an encoder and only read afterwards, on the encoders' output threads too
// (the encode call orders the write before those reads). remaining and
// bytes change only on the pipeline's queue. The destructor runs on
// whichever thread drops the last reference; shared_ptr's release/acquire
// on the count orders it after the last change of remaining.

#include <cstdint>

#include "platform/media/pixel_buffer.h"

namespace pelio {

class StreamFrame {
 public:
  StreamFrame(int64_t row, plat::media::PixelBufferRef pb, int32_t counter, uint64_t tCommit,
              uint64_t tCapture);
  ~StreamFrame();
  StreamFrame(const StreamFrame&) = delete;
  StreamFrame& operator=(const StreamFrame&) = delete;

  const int64_t row;                     // the per-frame log row of this picture
  const plat::media::PixelBufferRef pb;  // the captured picture, shared with the capture
  const int32_t counter;                 // visual frame code, -1 when none was read
  const uint64_t tCommit;                // host ns the motion helper committed it; 0: none
  const uint64_t tCapture;               // host ns of the capture callback (a repeat: the original's)

  uint32_t index = 0;              // frame index on the link, set at submission
  uint8_t flags = 0;               // kFlagRepeat, kFlagSharp | kFlagRepeat
  uint64_t tSubmit = 0;            // host ns of submission
  int64_t remaining = 0;           // stripes submitted and not yet finished
  int64_t bytes = 0;               // encoded bytes of all finished stripes
  int64_t deliveryGeneration = 0;  // the pipeline's delivery generation at submission
};

}  // namespace pelio
