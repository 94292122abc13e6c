#pragma once

// The host's test pictures: a generated moving picture, encoded as JPEG
// (libturbojpeg, in the forms cameras send) or as H.264 Annex B (libx264,
// with SPS and PPS in band on every keyframe, 4 slices a picture, BT.709
// colours named in the VUI).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/core/value.h"

namespace pelio::peers {

// Frame n of the moving picture as packed RGB (3 bytes a pixel): a slowly
// shifting gradient with a bright square sweeping across. The top-left
// 64 × 64 pixels are a solid block of `markGrey` when given.
plat::Bytes movingPicture(int width, int height, int n, std::optional<uint8_t> markGrey = {});

enum class JpegForm { baseline420, progressive420, s422, s444, grey, noHuffmanTables };

// One JPEG file of the picture; empty on failure.
plat::Bytes encodeJpeg(const plat::Bytes& rgb, int width, int height, JpegForm form,
                       int quality = 85);

// The file without its DHT segments (what motion-JPEG cameras send).
plat::Bytes stripHuffmanTables(std::span<const uint8_t> jpeg);

class H264Encoder {
 public:
  // The colours the encoder converts RGB with and names in the stream's VUI
  // (matrix, primaries, transfer function); `unspecified` converts as BT.709
  // and names nothing.
  enum class Colors { bt709, bt601, unspecified };
  struct Options {
    // Slices a picture: a decoder with slice threads decodes them in
    // parallel, which is what the real host does for the camera's latency.
    int slices = 4;
    Colors colors = Colors::bt709;
  };

  // keyint: frames between keyframes.
  H264Encoder(int width, int height, int fps, int keyint) : H264Encoder(width, height, fps, keyint, Options{}) {}
  H264Encoder(int width, int height, int fps, int keyint, Options options);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;
  bool ok() const { return encoder_ != nullptr; }

  struct AccessUnit {
    plat::Bytes annexB;
    bool keyframe = false;
  };
  // Encodes the RGB picture; forceKey asks for an IDR frame.
  std::optional<AccessUnit> encode(const plat::Bytes& rgb, bool forceKey = false);

 private:
  struct X264Deleter {
    void operator()(void* encoder) const;
  };
  std::unique_ptr<void, X264Deleter> encoder_;
  int width_, height_;
  Colors colors_;
  int64_t pts_ = 0;
};

// Rewrites every start code to the 3-byte (00 00 01) or 4-byte form.
plat::Bytes withStartCodes(std::span<const uint8_t> annexB, int size);

// The NAL units of an Annex B access unit whose type (low 5 bits) is not in
// `drop`, rejoined with 4-byte start codes.
plat::Bytes withoutNalTypes(std::span<const uint8_t> annexB, std::vector<int> drop);

}  // namespace pelio::peers
