/*
 * Decodes one sample per call through a session that outlives the call, replacing the session only
 * when a sample's format does not fit it.
 */
#include "selftest/stripe_decoder.h"

namespace pelio {

using plat::media::PixelBufferRef;

PixelBufferRef StripeDecoder::decode(const plat::media::SampleBuffer& sample) {
  const auto& format = sample.formatDescription();
  if (!format) return nullptr;
  if (!session_ || !session_->canAccept(*format)) {
    if (session_) session_->invalidate();
    session_.reset();
    fd_.reset();
    auto made = plat::media::DecompressionSession::create(
        format, plat::media::DecoderDestination{plat::media::kPixelFormat420v});
    if (!made) return nullptr;
    session_ = std::move(made.session);
    fd_ = format;
  }
  PixelBufferRef kept;
  const plat::Status status = session_->decode(sample, 0, [&kept](plat::Status s, PixelBufferRef image) {
    if (s == plat::kStatusOK) kept = std::move(image);
  });
  // The handler writes to the local variable by reference, so this wait must precede both returns
  // below, the error one included.
  session_->waitForAsync();
  if (status != plat::kStatusOK) return nullptr;
  return kept;
}

}  // namespace pelio
