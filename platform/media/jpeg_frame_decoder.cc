// The 'jpeg' decompression path: 4:2:0 files straight into 'y420' buffers,
// as the hardware JPEG decoder does; other subsamplings are refused as bad
// data, so callers fall back to the general image decoder.

#include "platform/media/decompression_session.h"
#include "platform/media/jpeg.h"

namespace plat::media {
namespace {

class JPEGFrameDecoder final : public DecoderBackend {
 public:
  Status decode(const uint8_t* data, size_t size, PixelBufferRef& image) override {
    auto decoded = jpegDecodeToY420(data, size);
    if (!decoded) {
      return decoded.status == kErrVideoDecoderUnsupportedDataFormat ? kErrVideoDecoderBadData
                                                                     : decoded.status;
    }
    image = std::move(decoded.buffer);
    return kStatusOK;
  }
};

}  // namespace

Status makeJPEGFrameDecoder(const FormatDescription&, std::unique_ptr<DecoderBackend>& out) {
  out = std::make_unique<JPEGFrameDecoder>();
  return kStatusOK;
}

}  // namespace plat::media
