// The 'jpeg' decompression path: 4:2:0 files straight into 'y420' buffers,
// as the hardware JPEG decoder does; other subsamplings are refused as bad
// data, so callers fall back to the general image decoder. Pictures land in
// buffers of a pool of the stream's size, so a steady stream reuses the
// buffers its caller let go of instead of zero-filling new ones each frame.

#include "platform/media/decompression_session.h"
#include "platform/media/jpeg.h"
#include "platform/media/pixel_buffer_pool.h"

namespace plat::media {
namespace {

class JPEGFrameDecoder final : public DecoderBackend {
 public:
  Status decode(const uint8_t* data, size_t size, PixelBufferRef& image) override {
    auto info = jpegInfo(data, size);
    if (!info) return kErrVideoDecoderBadData;
    if (!pool_ || pool_->width() != info->width || pool_->height() != info->height) {
      pool_.reset();
      auto made = PixelBufferPool::create(kPixelFormatY420, info->width, info->height);
      // A size no buffer can have is bad data, as the decoder would say.
      if (!made) return made.status == kErrInvalidSize ? kErrVideoDecoderBadData : made.status;
      pool_ = std::move(made.pool);
    }
    auto decoded = jpegDecodeToY420(data, size, pool_.get());
    if (!decoded) {
      return decoded.status == kErrVideoDecoderUnsupportedDataFormat ? kErrVideoDecoderBadData
                                                                     : decoded.status;
    }
    image = std::move(decoded.buffer);
    return kStatusOK;
  }

 private:
  PixelBufferPoolRef pool_;
};

}  // namespace

Status makeJPEGFrameDecoder(const FormatDescription&, std::unique_ptr<DecoderBackend>& out) {
  out = std::make_unique<JPEGFrameDecoder>();
  return kStatusOK;
}

}  // namespace plat::media
