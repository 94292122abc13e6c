#pragma once

// Decodes the encoded stripes of a self-test back into pictures, so that
// they can be compared with what was fed to the encoder (picture_compare.h).
// One decoder per stripe: its session is made for the first sample's format
// description and kept while later samples' descriptions are ones it can
// take (same codec, size and parameter sets); another description replaces
// it.
//
//   StripeDecoder decoder;                       // one per stripe, no session yet
//   auto picture = decoder.decode(*sample);      // '420v', 3840 × stripe height
//   if (!picture) row["decode"] = "failed";
//
// Threads: one caller at a time. Decoding is synchronous: the session's
// output handler has run before decode() returns.

#include "platform/media/decompression_session.h"
#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"

namespace pelio {

class StripeDecoder {
 public:
  StripeDecoder() = default;
  StripeDecoder(const StripeDecoder&) = delete;
  StripeDecoder& operator=(const StripeDecoder&) = delete;

  // The sample's picture as a '420v' (BT.709 video range 4:2:0) buffer that
  // belongs to the caller; nullptr on any failure: no format description, a
  // session that cannot be made (the old one is already gone; the next
  // sample tries again), a decode error, or no picture delivered.
  plat::media::PixelBufferRef decode(const plat::media::SampleBuffer& sample);

  // The current session and the description it was made for; null before
  // the first sample and after a failed creation.
  const plat::media::DecompressionSessionRef& session() const { return session_; }
  const plat::media::FormatDescriptionRef& formatDescription() const { return fd_; }

 private:
  plat::media::DecompressionSessionRef session_;
  plat::media::FormatDescriptionRef fd_;
};

}  // namespace pelio
