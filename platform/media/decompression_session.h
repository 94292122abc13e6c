#pragma once

// Decompression sessions: H.264 and HEVC through libavcodec, 'jpeg' through
// libturbojpeg. Decoding is synchronous whatever the flags say: the handler
// runs on the calling thread before decode() returns.
//
// H.264/HEVC output: a '420v' buffer (video range) from the session's own
// pool, or, when the destination asks for 'I420', the decoder's own 4:2:0
// planes shared without a copy (read-only; a full-range or non-4:2:0 stream
// still comes as '420v'). Its colour attachments (matrix, primaries,
// transfer function) are those the stream's VUI names, BT.709 where it names
// none. A packet that completes no picture (the decoder wants more data) is
// success without an image. JPEG output: a 'y420' buffer from the session's
// pool; only 4:2:0 files decode here (others give kErrVideoDecoderBadData,
// so callers fall back to a general decoder, as the hardware JPEG decoder
// refuses them). Pooled buffers come back for later pictures once the
// caller lets go of them.
//
// decode(): returns the status; the handler runs once with the same status
// (and the image, or none), except when the call fails before decoding
// (invalid session, missing data, knob media.dec.decode), where it does not
// run. After invalidate() (idempotent) every call answers kErrInvalidSession.
//
// Knobs: media.dec.create=<status>, media.dec.decode=<status> (the call
// fails, no handler), media.dec.handler=<status> (the handler gets that
// status, no image), media.dec.invalid (the session turns invalid: -12903),
// media.dec.noImage (status 0, no image).
//
// Threads: a session is used by one thread at a time (its owner's queue);
// it takes no locks of its own.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/core/error.h"
#include "platform/media/codec_status.h"
#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"

namespace plat::media {

// Accepted and ignored: decoding is always synchronous.
constexpr uint32_t kDecodeFlagEnableAsynchronousDecompression = 1u << 0;

struct DecoderDestination {
  // 0: the decoder's own format ('420v' for H.264/HEVC, 'y420' for JPEG).
  // '420v' and 'I420' are accepted for H.264/HEVC; anything else fails
  // creation with kErrPixelTransferNotSupported.
  FourCC pixelFormat = 0;
};

using DecodeOutputHandler = std::function<void(Status status, PixelBufferRef image)>;

class DecompressionSession;
using DecompressionSessionRef = std::shared_ptr<DecompressionSession>;

struct DecompressionSessionResult {
  Status status = kStatusOK;
  DecompressionSessionRef session;
  explicit operator bool() const { return status == kStatusOK && session != nullptr; }
};

// One codec backend behind a session.
class DecoderBackend {
 public:
  virtual ~DecoderBackend() = default;
  // Decodes one sample's bytes; image stays null when no picture came out.
  virtual Status decode(const uint8_t* data, size_t size, PixelBufferRef& image) = 0;
};

class DecompressionSession {
 public:
  // Codecs 'avc1' (needs SPS and PPS), 'hvc1' (VPS, SPS, PPS) and 'jpeg'.
  // Others give kErrCouldNotFindVideoDecoder; a null format kErrParameter.
  static DecompressionSessionResult create(FormatDescriptionRef format,
                                           const DecoderDestination& dest = {});

  ~DecompressionSession();
  DecompressionSession(const DecompressionSession&) = delete;
  DecompressionSession& operator=(const DecompressionSession&) = delete;

  // The sample's data buffer holds one access unit (length-prefixed NAL units
  // as the format says) or one JPEG file.
  Status decode(const SampleBuffer& sample, uint32_t flags, const DecodeOutputHandler& handler);

  // True when samples of `format` can go through this session unchanged:
  // same codec, size and parameter sets.
  bool canAccept(const FormatDescription& format) const;
  Status waitForAsync();
  Status setRealTime(bool on);  // accepted, changes nothing
  void invalidate();
  bool isValid() const { return backend_ != nullptr; }
  const FormatDescriptionRef& format() const { return format_; }

  DecompressionSession(FormatDescriptionRef format, std::unique_ptr<DecoderBackend> backend);

 private:
  FormatDescriptionRef format_;
  std::unique_ptr<DecoderBackend> backend_;
};

// Backends, one per file.
Status makeAVCodecDecoder(const FormatDescription& format, std::unique_ptr<DecoderBackend>& out);
Status makeAVCodecDecoder(const FormatDescription& format, const DecoderDestination& dest,
                          std::unique_ptr<DecoderBackend>& out);
Status makeJPEGFrameDecoder(const FormatDescription& format, std::unique_ptr<DecoderBackend>& out);

}  // namespace plat::media
