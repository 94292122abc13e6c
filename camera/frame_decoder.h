#pragma once

// Turns the picture of one frame message into a pixel buffer: a 4:2:0
// baseline JPEG through a decompression session, any other JPEG (and any the
// session fails on) through the general image decoder into 'BGRA', and an
// H.264 access unit through a decompression session into the decoder's own
// 4:2:0 planes ('I420', shared rather than copied; '420v' for a stream the
// decoder does not hold that way), tagged with the colours of the stream's
// VUI (BT.709 where it names none). Pictures come from pools: a caller that
// keeps one holds back a buffer (and, for H.264, a decoder picture).
//
// Threads: none of its own; the engine calls it on its queue only.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "camera/decode_error.h"
#include "camera/wire.h"
#include "platform/media/decompression_session.h"
#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/pixel_buffer_pool.h"

namespace pelio::camera {

// A picture, or why there is none.
struct Decoded {
  plat::media::PixelBufferRef picture;
  std::optional<DecodeError> error;
  explicit operator bool() const { return picture != nullptr; }
};

class FrameDecoder {
 public:
  static constexpr const char* kPathSession = "VideoToolbox";
  static constexpr const char* kPathImage = "ImageIO";
  static constexpr const char* kImageFailure = "ImageIO could not decode the JPEG";
  static constexpr const char* kNoPicture = "no picture in the access unit";

  // Pictures larger than this are refused before any buffer is made for
  // them: a few header bytes must not make the extension allocate gigabytes.
  static constexpr int kMaxSide = 8192;
  static constexpr int64_t kMaxPixels = int64_t{8192} * 4320;
  static bool plausibleSize(int width, int height);

  FrameDecoder() = default;
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  Decoded decode(const FrameHeader& header, std::span<const uint8_t> picture);
  void reset();

  const std::string& lastPath() const { return lastPath_; }
  const std::string& lastSubsampling() const { return lastSubsampling_; }
  bool hasSession() const { return session_ != nullptr; }
  // Sessions opened so far, so tests can tell a kept one from a new one.
  int sessionsOpened() const { return sessionsOpened_; }

 private:
  // The steps throw DecodeError; decode() catches it.
  plat::media::PixelBufferRef decodeJPEG(const FrameHeader& header, std::span<const uint8_t> file);
  plat::media::PixelBufferRef decodeImage(std::span<const uint8_t> file);
  plat::media::PixelBufferRef decodeH264(std::span<const uint8_t> accessUnit);
  void open(plat::media::FormatDescriptionRef format);
  plat::media::PixelBufferRef run(std::span<const uint8_t> data);

  plat::media::DecompressionSessionRef session_;
  plat::media::FormatDescriptionRef format_;
  uint8_t codec_ = 0;
  std::pair<int, int> size_{0, 0};
  plat::Bytes sps_;
  plat::Bytes pps_;
  plat::media::PixelBufferPoolRef bgraPool_;
  std::pair<int, int> bgraSize_{0, 0};
  std::string lastPath_;
  std::string lastSubsampling_;
  int sessionsOpened_ = 0;
};

}  // namespace pelio::camera
