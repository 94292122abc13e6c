// The deterministic stand-in encoder (knob media.enc.fake=1): no library,
// no picture analysis. Every frame is one NAL unit whose size follows from
// the picture size alone (an IDR is eight times a P frame), so tests of the
// system can predict byte counts, and key frames fall only where the
// session asks for them. The data is not decodable; the H.264 parameter
// sets are real ones for the picture size.

#include <algorithm>

#include "platform/media/codec_status.h"
#include "platform/media/encoder_backend.h"
#include "platform/media/nal_bits.h"

namespace plat::media {
namespace {

Bytes withHeader(std::initializer_list<uint8_t> header, const Bytes& rbsp) {
  Bytes out(header);
  Bytes escaped = escapeRBSP(rbsp);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

// A baseline-profile SPS for width × height, cropped to odd sizes' edge.
Bytes h264SPS(int32_t width, int32_t height) {
  uint32_t mbsW = static_cast<uint32_t>((width + 15) / 16);
  uint32_t mbsH = static_cast<uint32_t>((height + 15) / 16);
  uint32_t cropRight = (mbsW * 16 - static_cast<uint32_t>(width)) / 2;
  uint32_t cropBottom = (mbsH * 16 - static_cast<uint32_t>(height)) / 2;
  BitWriter w;
  w.bits(66, 8);   // baseline
  w.bits(0xC0, 8); // constrained
  w.bits(40, 8);   // level 4.0
  w.ue(0);         // seq_parameter_set_id
  w.ue(0);         // log2_max_frame_num_minus4
  w.ue(2);         // pic_order_cnt_type
  w.ue(1);         // max_num_ref_frames
  w.flag(false);
  w.ue(mbsW - 1);
  w.ue(mbsH - 1);
  w.flag(true);    // frame_mbs_only
  w.flag(true);    // direct_8x8_inference
  bool crop = cropRight != 0 || cropBottom != 0;
  w.flag(crop);
  if (crop) {
    w.ue(0);
    w.ue(cropRight);
    w.ue(0);
    w.ue(cropBottom);
  }
  w.flag(false);   // vui
  w.trailing();
  return withHeader({0x67}, w.bytes());
}

Bytes h264PPS() {
  BitWriter w;
  w.ue(0);         // pic_parameter_set_id
  w.ue(0);         // seq_parameter_set_id
  w.flag(false);   // CAVLC
  w.flag(false);
  w.ue(0);         // slice groups - 1
  w.ue(0);
  w.ue(0);
  w.flag(false);
  w.bits(0, 2);
  w.se(0);
  w.se(0);
  w.se(0);
  w.flag(true);    // deblocking control
  w.flag(false);
  w.flag(false);
  w.trailing();
  return withHeader({0x68}, w.bytes());
}

class FakeBackend final : public EncoderBackend {
 public:
  explicit FakeBackend(FourCC codec) : codec_(codec) {}

  Status open(const EncoderSettings& s) override {
    width_ = s.width;
    height_ = s.height;
    FormatDescriptionResult made;
    if (codec_ == kCodecHEVC) {
      Bytes vps = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff};
      Bytes sps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00};
      Bytes pps = {0x44, 0x01, 0xc1, 0x72};
      made = FormatDescription::withParameterSets(codec_, {s.width, s.height}, {vps, sps, pps}, 4);
    } else {
      made = FormatDescription::fromH264ParameterSets({h264SPS(s.width, s.height), h264PPS()}, 4);
    }
    if (!made) return kErrVideoEncoderMalfunction;
    format_ = made.format;
    return kStatusOK;
  }

  Status encode(const PixelBuffer&, const FrameRequest& request, EncodedFrame& out) override {
    bool idr = request.type == FrameRequest::Type::idr;
    size_t pixels = size_t(width_) * size_t(height_);
    size_t size = std::max<size_t>(16, idr ? pixels / 8 : pixels / 64);
    out.data.assign(4 + size, 0);
    out.data[0] = static_cast<uint8_t>(size >> 24);
    out.data[1] = static_cast<uint8_t>(size >> 16);
    out.data[2] = static_cast<uint8_t>(size >> 8);
    out.data[3] = static_cast<uint8_t>(size);
    size_t body = 4;
    if (codec_ == kCodecHEVC) {
      out.data[body++] = idr ? 0x26 : 0x02;
      out.data[body++] = 0x01;
    } else {
      out.data[body++] = idr ? 0x65 : 0x41;
    }
    // No zero bytes, so the Annex B form has no false start codes.
    for (size_t i = body; i < out.data.size(); ++i) {
      out.data[i] = static_cast<uint8_t>(0x80 | ((request.index + i) & 0x7f));
    }
    out.idr = idr;
    return kStatusOK;
  }

  FormatDescriptionRef format() const override { return format_; }
  int threadCount() const override { return 1; }

 private:
  FourCC codec_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  FormatDescriptionRef format_;
};

}  // namespace

std::unique_ptr<EncoderBackend> makeFakeBackend(FourCC codec) {
  return std::make_unique<FakeBackend>(codec);
}

}  // namespace plat::media
