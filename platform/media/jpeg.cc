/*
 * Wraps TurboJPEG for reading JPEG headers, decoding to BGRA or planar YCbCr, and encoding images.
 * Each decode goes through readHeader, which checks the size limits and returns the decompressor
 * that then decodes the same bytes. Handles and library-allocated output are held by owning
 * pointers, so early returns release them. Knobs can force decoding and encoding to fail.
 */
#include "platform/media/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/core/knob.h"
#include "platform/media/knob_status.h"

namespace plat::media {

namespace {

// Larger pictures are refused before any memory is committed: a hostile
// header must not make us allocate gigabytes.
constexpr size_t kMaxPixels = size_t{1} << 26;  // 8192 × 8192

struct HandleFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleFree>;

// Memory allocated by TurboJPEG has to go back through tjFree, not delete or free.
struct TjFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

JpegSubsampling fromTj(int s) {
  switch (s) {
    case TJSAMP_444: return JpegSubsampling::s444;
    case TJSAMP_422: return JpegSubsampling::s422;
    case TJSAMP_420: return JpegSubsampling::s420;
    case TJSAMP_GRAY: return JpegSubsampling::gray;
    case TJSAMP_440: return JpegSubsampling::s440;
    case TJSAMP_411: return JpegSubsampling::s411;
    default: return JpegSubsampling::unknown;
  }
}

// Both s420 and unknown fall to 4:2:0 here, so a value from fromTj can be passed on to the
// encoder.
int toTj(JpegSubsampling s) {
  switch (s) {
    case JpegSubsampling::s444: return TJSAMP_444;
    case JpegSubsampling::s422: return TJSAMP_422;
    case JpegSubsampling::gray: return TJSAMP_GRAY;
    case JpegSubsampling::s440: return TJSAMP_440;
    case JpegSubsampling::s411: return TJSAMP_411;
    default: return TJSAMP_420;
  }
}

// Owns the decompressor, so a Header can be moved but not copied. The -1 defaults match no
// TurboJPEG constant used here.
struct Header {
  Handle handle;
  int width = 0, height = 0, subsamp = -1, colorspace = -1;
};

// A decompressor with the header read; nullopt for anything unreadable.
std::optional<Header> readHeader(const uint8_t* data, size_t size) {
  if (!data || size < 4 || size > 0x7fffffff) return std::nullopt;
  Header h;
  h.handle.reset(tjInitDecompress());
  if (!h.handle) return std::nullopt;
  if (tjDecompressHeader3(h.handle.get(), data, static_cast<unsigned long>(size), &h.width, &h.height,
                          &h.subsamp, &h.colorspace) != 0)
    return std::nullopt;
  // The signs are tested before the casts, as a negative int would become a huge size_t. At the
  // pixel limit a BGRA picture takes 256 MiB.
  if (h.width <= 0 || h.height <= 0 || size_t(h.width) * size_t(h.height) > kMaxPixels) return std::nullopt;
  return h;
}

// Warnings (a truncated scan, say) still leave a whole picture behind;
// only errors count as failures.
bool succeeded(void* handle, int rc) { return rc == 0 || tjGetErrorCode(handle) == TJERR_WARNING; }

}  // namespace

// Reads only the header, so damaged scan data goes unnoticed and the decode knob has no effect.
std::optional<JpegInfo> jpegInfo(const uint8_t* data, size_t size) {
  auto h = readHeader(data, size);
  if (!h) return std::nullopt;
  return JpegInfo{size_t(h->width), size_t(h->height), fromTj(h->subsamp)};
}

ImageRef jpegDecode(const uint8_t* data, size_t size) {
  if (knobFailure("media.jpeg.decode", kErrVideoDecoderBadData)) return nullptr;
  auto h = readHeader(data, size);
  if (!h) return nullptr;
  const size_t w = size_t(h->width), ht = size_t(h->height), bpr = w * 4;
  Bytes pixels(bpr * ht);
  const int rc = tjDecompress2(h->handle.get(), data, static_cast<unsigned long>(size), pixels.data(), h->width,
                               int(bpr), h->height, TJPF_BGRA, 0);
  if (!succeeded(h->handle.get(), rc)) return nullptr;
  // TurboJPEG fills the alpha byte with 255 when decoding to BGRA, so the pixels are already valid
  // premultiplied data.
  return Image::make(ImageLayout::bgraPremultiplied, w, ht, std::move(pixels), bpr);
}

Status jpegDecodeInto(const uint8_t* data, size_t size, PixelBuffer& bgra) {
  if (auto st = knobFailure("media.jpeg.decode", kErrVideoDecoderBadData)) return *st;
  if (bgra.pixelFormat() != kPixelFormatBGRA) return kErrInvalidPixelFormat;
  auto h = readHeader(data, size);
  if (!h) return kErrVideoDecoderBadData;
  // No scaling is asked for and the decoder writes straight into the buffer, so the sizes must
  // match exactly before it runs.
  if (size_t(h->width) != bgra.width() || size_t(h->height) != bgra.height()) return kErrInvalidSize;
  if (!bgra.baseAddress()) return kErrInvalidArgument;
  const int rc = tjDecompress2(h->handle.get(), data, static_cast<unsigned long>(size), bgra.baseAddress(),
                               h->width, int(bgra.bytesPerRow()), h->height, TJPF_BGRA, 0);
  // After a failure the buffer may already hold some decoded rows; its earlier contents are not
  // restored.
  return succeeded(h->handle.get(), rc) ? kStatusOK : kErrVideoDecoderBadData;
}

PixelBufferResult jpegDecodeToY420(const uint8_t* data, size_t size, PixelBufferPool* pool) {
  if (auto st = knobFailure("media.jpeg.decode", kErrVideoDecoderBadData)) return {*st, nullptr};
  auto h = readHeader(data, size);
  if (!h) return {kErrVideoDecoderBadData, nullptr};
  // The planes are written with the file's own subsampling and no resampling, so only 4:2:0 fits
  // the buffer. Grey is let through because its chroma can be filled in below.
  if (h->subsamp != TJSAMP_420 && h->subsamp != TJSAMP_GRAY)
    return {kErrVideoDecoderUnsupportedDataFormat, nullptr};
  const size_t w = size_t(h->width), ht = size_t(h->height);
  PixelBufferResult out;
  if (pool) {
    // A pool of the wrong pixel format is also reported as kErrInvalidSize.
    if (pool->pixelFormat() != kPixelFormatY420 || pool->width() != w || pool->height() != ht)
      return {kErrInvalidSize, nullptr};
    out = pool->createBuffer();
  } else {
    out = PixelBuffer::create(kPixelFormatY420, w, ht);
  }
  if (!out) return out;
  PixelBuffer& pb = *out.buffer;
  unsigned char* planes[3] = {pb.baseAddressOfPlane(0), pb.baseAddressOfPlane(1), pb.baseAddressOfPlane(2)};
  if (!planes[0] || !planes[1] || !planes[2]) return {kErrInvalidArgument, nullptr};
  int strides[3] = {int(pb.bytesPerRowOfPlane(0)), int(pb.bytesPerRowOfPlane(1)), int(pb.bytesPerRowOfPlane(2))};
  const int rc = tjDecompressToYUVPlanes(h->handle.get(), data, static_cast<unsigned long>(size), planes,
                                         h->width, strides, h->height, 0);
  if (!succeeded(h->handle.get(), rc)) return {kErrVideoDecoderBadData, nullptr};
  // Rows are filled one at a time to the plane's width, leaving stride padding untouched. The
  // value 128 is the zero point of chroma, so converting to RGB gives equal red, green and blue.
  if (h->subsamp == TJSAMP_GRAY) {
    // A grey file has no chroma planes of its own: neutral chroma.
    for (size_t p = 1; p < 3; ++p)
      for (size_t y = 0; y < pb.heightOfPlane(p); ++y)
        std::memset(pb.baseAddressOfPlane(p) + y * pb.bytesPerRowOfPlane(p), 128, pb.widthOfPlane(p));
  }
  return out;
}

std::optional<Bytes> jpegEncode(const Image& image, double quality, JpegSubsampling subsampling) {
  if (knob::enabled("media.jpeg.noImage") || knob::enabled("media.jpeg.noDestination")) return std::nullopt;
  // JPEG stores no alpha, and the encoder ignores that byte. Premultiplied pixels therefore look
  // as if laid over black, while straight ones keep their full colour: red 200 at alpha 128 is
  // encoded as about 100 in the first case and as 200 in the second.
  int format = TJPF_BGRA;
  switch (image.layout()) {
    case ImageLayout::bgraPremultiplied: format = TJPF_BGRA; break;
    case ImageLayout::rgbaStraight: format = TJPF_RGBA; break;
    case ImageLayout::rgb: format = TJPF_RGB; break;
    case ImageLayout::gray: format = TJPF_GRAY; break;
  }
  // A grey image has no chroma to subsample, so the caller's choice is ignored.
  int samp = image.layout() == ImageLayout::gray ? TJSAMP_GRAY : toTj(subsampling);
  if (samp == TJSAMP_GRAY && format != TJPF_GRAY) samp = TJSAMP_GRAY;
  // Must come before lround, whose result is unspecified for NaN or infinity. Such a quality ends
  // up as 1.
  if (!std::isfinite(quality)) quality = 0;
  // Maps 0..1 to the library's 1..100: 0.85 gives 85, 0 gives 1 and 1.5 gives 100.
  const int q = std::clamp(int(std::lround(quality * 100)), 1, 100);
  Handle handle(tjInitCompress());
  if (!handle) return std::nullopt;
  // A null pointer makes tjCompress2 allocate the output itself.
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  const int rc = tjCompress2(handle.get(), image.data(), int(image.width()), int(image.bytesPerRow()),
                             int(image.height()), format, &out, &outSize, samp, q, 0);
  // Takes ownership before the result is checked, so the buffer is freed on failure too.
  std::unique_ptr<unsigned char, TjFree> owned(out);
  // Stricter than decoding: a warning also counts as failure here.
  if (rc != 0 || !out || outSize == 0) return std::nullopt;
  if (knob::enabled("media.jpeg.finalizeFails")) return std::nullopt;
  return Bytes(out, out + outSize);
}

}  // namespace plat::media
