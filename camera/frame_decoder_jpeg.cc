/*
 * Decodes JPEG pictures along two paths. decodeJPEG completes the Huffman tables, reads the
 * subsampling and sends 4:2:0 files to a decompression session that is kept while codec and size
 * stay the same. The other files, and those on which run fails, go to decodeImage, which writes
 * into a BGRA buffer from a pool kept for the current size.
 */
#include "camera/frame_decoder.h"
#include "camera/jpeg.h"
#include "camera/locked_pixels.h"
#include "camera/log.h"
#include "platform/media/jpeg.h"

namespace pelio::camera {

using plat::media::PixelBufferRef;

PixelBufferRef FrameDecoder::decodeJPEG(const FrameHeader& header, std::span<const uint8_t> picture) {
  plat::Bytes file = JPEG::withHuffmanTables(picture);
  std::string s = JPEG::subsampling(file);
  // Only a change of subsampling is logged, which keeps a steady stream from writing a line per
  // picture.
  if (s != lastSubsampling_) {
    lastSubsampling_ = s;
    decoderLog().info("MJPEG %s: %s", s.c_str(), s == JPEG::k420 ? kPathSession : kPathImage);
  }
  if (s != JPEG::k420) return decodeImage(file);

  // The size in the file itself wins; the message header's is used only when the file yields none.
  auto size = JPEG::size(file).value_or(std::make_pair(header.width, header.height));
  if (!plausibleSize(size.first, size.second)) throw DecodeError::badStream(kImageFailure);
  // A missing format_ forces a rebuild even when codec and size match, as after run has dropped an
  // invalid session.
  if (codec_ != Wire::codecMJPEG || size_ != size || !format_) {
    reset();
    auto format = plat::media::FormatDescription::video(plat::media::kCodecJPEG, size.first,
                                                        size.second);
    if (!format) {
      throw DecodeError::format(format.status != 0 ? format.status
                                                   : plat::media::kErrFormatInvalidParameter);
    }
    open(format.format);
    codec_ = Wire::codecMJPEG;
    size_ = size;
  }
  try {
    PixelBufferRef picture = run(file);
    lastPath_ = kPathSession;
    return picture;
  } catch (const DecodeError&) {
    // Whatever the session could not do, the general decoder may still do.
    return decodeImage(file);
  }
}

PixelBufferRef FrameDecoder::decodeImage(std::span<const uint8_t> file) {
  auto info = plat::media::jpegInfo(file.data(), file.size());
  if (!info) throw DecodeError::badStream(kImageFailure);
  int w = static_cast<int>(info->width);
  int h = static_cast<int>(info->height);
  if (!plausibleSize(w, h)) throw DecodeError::badStream(kImageFailure);
  if (!bgraPool_ || bgraSize_ != std::make_pair(w, h)) {
    plat::Dict attributes;
    attributes["IOSurfaceProperties"] = plat::Value(plat::Dict{});
    auto pool = plat::media::PixelBufferPool::create(plat::media::kPixelFormatBGRA, info->width,
                                                     info->height, 0, attributes);
    // The old pool goes even when the new one could not be made: bgraSize_ still holds the old
    // size then, and the null pool makes the next call try again.
    bgraPool_.reset();
    if (!pool) throw DecodeError::noImage();
    bgraPool_ = std::move(pool.pool);
    bgraSize_ = {w, h};
  }
  auto buffer = bgraPool_->createBuffer();
  if (!buffer) throw DecodeError::noImage();
  plat::media::PixelBuffer& pb = *buffer.buffer;
  plat::Status status;
  {
    // The inner scope ends the lock before the buffer is handed to the caller.
    LockedPixels locked(pb, plat::media::kLockReadWrite);
    if (!locked) throw DecodeError::noImage();
    status = plat::media::jpegDecodeInto(file.data(), file.size(), pb);
  }
  if (status != plat::kStatusOK) throw DecodeError::badStream(kImageFailure);
  lastPath_ = kPathImage;
  return buffer.buffer;
}

}  // namespace pelio::camera
