/*
 * Chooses a codec backend for a format and passes samples through it. create() rejects unsupported
 * output formats before building the backend; decode() then runs it on the calling thread and
 * reports to the handler. backend_ doubles as the validity state: invalidate() drops it, and the
 * calls that depend on a live session test it. Knobs can replace the outcome at fixed points.
 */
#include "platform/media/decompression_session.h"

#include "platform/core/knob.h"
#include "platform/media/knob_status.h"

namespace plat::media {

DecompressionSessionResult DecompressionSession::create(FormatDescriptionRef format,
                                                        const DecoderDestination& dest) {
  if (!format) return {kErrParameter, nullptr};
  if (auto fault = knobFailure("media.dec.create", kErrCouldNotCreateInstance)) {
    return {*fault, nullptr};
  }
  FourCC codec = format->codec();
  std::unique_ptr<DecoderBackend> backend;
  Status status = kStatusOK;
  if (codec == kCodecH264 || codec == kCodecHEVC) {
    if (dest.pixelFormat != 0 && dest.pixelFormat != kPixelFormat420v &&
        dest.pixelFormat != kPixelFormatI420) {
      return {kErrPixelTransferNotSupported, nullptr};
    }
    status = makeAVCodecDecoder(*format, dest, backend);
  } else if (codec == kCodecJPEG) {
    if (dest.pixelFormat != 0 && dest.pixelFormat != kPixelFormatY420) {
      return {kErrPixelTransferNotSupported, nullptr};
    }
    // The destination is not passed on: the check above leaves only 0 and 'y420', which mean the
    // same output for JPEG.
    status = makeJPEGFrameDecoder(*format, backend);
  } else {
    return {kErrCouldNotFindVideoDecoder, nullptr};
  }
  if (status != kStatusOK) return {status, nullptr};
  return {kStatusOK, std::make_shared<DecompressionSession>(std::move(format), std::move(backend))};
}

DecompressionSession::DecompressionSession(FormatDescriptionRef format,
                                           std::unique_ptr<DecoderBackend> backend)
    : format_(std::move(format)), backend_(std::move(backend)) {}

DecompressionSession::~DecompressionSession() = default;

Status DecompressionSession::decode(const SampleBuffer& sample, uint32_t,
                                    const DecodeOutputHandler& handler) {
  if (!backend_) return kErrInvalidSession;
  if (knob::enabled("media.dec.invalid")) {
    invalidate();
    return kErrInvalidSession;
  }
  if (auto fault = knobFailure("media.dec.decode", kErrVideoDecoderMalfunction)) return *fault;
  const BlockBufferRef& data = sample.dataBuffer();
  if (!data) return kErrParameter;

  PixelBufferRef image;
  Status status = backend_->decode(data->data(), data->dataLength(), image);
  // Tested after the backend has run, so the decoder has already been given the sample even when
  // the handler is told of a failure.
  if (auto fault = knobFailure("media.dec.handler", kErrVideoDecoderMalfunction)) {
    status = *fault;
    image.reset();
  } else if (knob::enabled("media.dec.noImage")) {
    image.reset();
  }
  // Drops whatever the backend may have stored, so the handler never gets an image together with a
  // failing status.
  if (status != kStatusOK) image.reset();
  if (handler) handler(status, std::move(image));
  return status;
}

bool DecompressionSession::canAccept(const FormatDescription& format) const {
  return backend_ && format_->sameParameters(format);
}

Status DecompressionSession::waitForAsync() {
  return backend_ ? kStatusOK : kErrInvalidSession;
}

Status DecompressionSession::setRealTime(bool) {
  return backend_ ? kStatusOK : kErrInvalidSession;
}

// format_ stays, so format() still answers after invalidation while canAccept() turns false for
// every format.
void DecompressionSession::invalidate() { backend_.reset(); }

}  // namespace plat::media
