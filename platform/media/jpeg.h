#pragma once

// JPEG on libturbojpeg (the tj*2 API). Decoding takes baseline, extended,
// progressive, 4:4:4, 4:2:2, 4:2:0, 4:4:0, 4:1:1 and greyscale files; CMYK
// files may fail. Garbage fails cleanly (a status or nothing, never a crash).
//
// Knobs: media.jpeg.noImage (encoding has no image to take),
// media.jpeg.noDestination, media.jpeg.finalizeFails (encoding fails at its
// last step), media.jpeg.decode=fail|<status>.
//
// Threads: every function may run on any thread; each call uses its own
// libturbojpeg handle.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/media/codec_status.h"
#include "platform/media/image.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/pixel_buffer_pool.h"

namespace plat::media {

// Decoding failures: kErrVideoDecoderBadData for bytes that are not a
// decodable JPEG, kErrVideoDecoderUnsupportedDataFormat for a file that
// decodes but not into the asked-for form (codec_status.h).

enum class JpegSubsampling { s444, s422, s420, gray, s440, s411, unknown };

struct JpegInfo {
  size_t width = 0, height = 0;
  JpegSubsampling subsampling = JpegSubsampling::unknown;
};

// Header facts, or nullopt when the bytes are not a readable JPEG header.
std::optional<JpegInfo> jpegInfo(const uint8_t* data, size_t size);

// Decodes to an opaque BGRA image (bgraPremultiplied layout, alpha 255).
ImageRef jpegDecode(const uint8_t* data, size_t size);
inline ImageRef jpegDecode(const Bytes& bytes) { return jpegDecode(bytes.data(), bytes.size()); }

// Decodes into an existing 'BGRA' buffer of exactly the image's size (use
// jpegInfo to size a pool first). kErrInvalidSize on a size mismatch.
Status jpegDecodeInto(const uint8_t* data, size_t size, PixelBuffer& bgra);

// The JPEG decompression session's path: a 4:2:0 file decoded straight into
// a new 'y420' buffer (three planes, full range, the file's own BT.601
// YCbCr; chroma ceil(w/2) × ceil(h/2)); pixel transfer converts it to BT.709,
// from the pool when one is given (it must match the size and format).
// Greyscale files get neutral chroma; other subsamplings give
// kErrVideoDecoderUnsupportedDataFormat.
PixelBufferResult jpegDecodeToY420(const uint8_t* data, size_t size, PixelBufferPool* pool = nullptr);

// Encodes with quality 0–1 (×100, clamped to 1–100) and 4:2:0 chroma unless
// told otherwise (grey images encode as greyscale). nullopt on failure.
std::optional<Bytes> jpegEncode(const Image& image, double quality,
                                JpegSubsampling subsampling = JpegSubsampling::s420);

}  // namespace plat::media
