/*
 * Turns one frame message into a pixel buffer or an error: decode picks the step for the codec,
 * and that step calls open when its stream parameters change and then run for the picture. The
 * steps share session_ and format_, which open sets together and reset clears together, so a
 * missing format_ is what makes the next picture build a new session. Failures travel as
 * DecodeError and end up in decode's result.
 */
#include "camera/frame_decoder.h"

#include "platform/media/block_buffer.h"
#include "platform/media/codec_status.h"
#include "platform/media/sample_buffer.h"

namespace pelio::camera {

using plat::media::PixelBufferRef;

// The product is taken in 64 bits. Both limits matter: 8192 by 8192 passes the side test, but its
// 67108864 pixels exceed the 35389440 allowed.
bool FrameDecoder::plausibleSize(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
         int64_t{width} * height <= kMaxPixels;
}

Decoded FrameDecoder::decode(const FrameHeader& header, std::span<const uint8_t> picture) {
  try {
    switch (header.codec) {
      case Wire::codecMJPEG: return {decodeJPEG(header, picture), std::nullopt};
      case Wire::codecH264: return {decodeH264(picture), std::nullopt};
      default:
        throw DecodeError::badStream("unknown codec " + std::to_string(header.codec));
    }
  } catch (const DecodeError& e) {
    return {nullptr, e};
  }
}

// codec_ and size_ keep their old values. Dropping sps_ and pps_ means an H.264 stream must send
// both again before it decodes.
void FrameDecoder::reset() {
  if (session_) session_->invalidate();
  session_.reset();
  format_.reset();
  sps_.clear();
  pps_.clear();
}

void FrameDecoder::open(plat::media::FormatDescriptionRef format) {
  plat::media::DecoderDestination destination;
  if (format->codec() != plat::media::kCodecJPEG) {
    // The decoder's own 4:2:0 planes, shared: the engine's scaling reads
    // them in place, which saves a copy into '420v' on every picture.
    destination.pixelFormat = plat::media::kPixelFormatI420;
  }
  auto made = plat::media::DecompressionSession::create(format, destination);
  if (!made) throw DecodeError::session(made.status != 0 ? made.status : plat::media::kErrParameter);
  made.session->setRealTime(true);
  session_ = std::move(made.session);
  format_ = std::move(format);
  ++sessionsOpened_;
}

PixelBufferRef FrameDecoder::run(std::span<const uint8_t> data) {
  if (!session_ || !format_) throw DecodeError::noImage();
  auto block = plat::media::BlockBuffer::copyFrom(data.data(), data.size());
  if (!block) throw DecodeError::sample(block.status);
  auto sample = plat::media::SampleBuffer::createReadyWithDataBuffer(
      block.buffer, format_, plat::media::SampleTiming{}, {data.size()});
  if (!sample) throw DecodeError::sample(sample.status);

  plat::Status handlerStatus = 0;
  PixelBufferRef image;
  // The handler writes to locals by reference, so it must have run by the time decode returns.
  plat::Status status = session_->decode(*sample.sample, 0, [&](plat::Status s, PixelBufferRef pb) {
    handlerStatus = s;
    image = std::move(pb);
  });
  // An invalid session cannot be used again, so it is dropped here; the other errors keep the
  // session for the next picture.
  if (status == plat::media::kErrInvalidSession) {
    reset();
    throw DecodeError::decode(status);
  }
  if (status != 0) throw DecodeError::decode(status);
  if (handlerStatus != 0) throw DecodeError::decode(handlerStatus);
  if (!image) throw DecodeError::noImage();
  return image;
}

}  // namespace pelio::camera
