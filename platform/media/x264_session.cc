// H.264 through libx264, tuned for one frame in, one frame out: zero
// latency, no B frames, no lookahead, sliced threads (frame threads would
// hold threads - 1 frames back). Parameter sets come from
// x264_encoder_headers only, never in band. Key frames are the session's
// decision (keyint infinite, scene cuts off), so MaxKeyFrameInterval can
// change mid-stream, and so is every frame's QP (constant-QP mode with a
// QP per picture): the library's average-bitrate mode would build and
// analyse a half-size copy of every frame for its own estimates.
//
// Presets: real-time sessions run ultrafast with CABAC turned back on,
// which at equal bitrate looks as good as superfast and is about a fifth
// faster; PrioritizeEncodingSpeedOverQuality takes ultrafast as it is
// (CAVLC); other sessions run superfast.

#include <cstdint>

#include <x264.h>

#include <algorithm>
#include <memory>

#include "platform/media/codec_status.h"
#include "platform/media/encoder_backend.h"
#include "platform/media/encoder_rate.h"

namespace plat::media {
namespace {

constexpr int kNalSEI = 6;
constexpr int kNalSPS = 7;
constexpr int kNalPPS = 8;
constexpr int kNalAUD = 9;

struct X264Close {
  void operator()(x264_t* h) const { x264_encoder_close(h); }
};

Bytes payloadOf(const x264_nal_t& nal) {
  // With b_annexb = 0 every payload starts with its 4-byte length.
  if (nal.i_payload <= 4) return {};
  return Bytes(nal.p_payload + 4, nal.p_payload + nal.i_payload);
}

class X264Backend final : public EncoderBackend {
 public:
  Status open(const EncoderSettings& s) override {
    x264_param_t p;
    bool fast = s.realTime || s.speedOverQuality;
    if (x264_param_default_preset(&p, fast ? "ultrafast" : "superfast", "zerolatency") < 0) {
      return kErrCouldNotCreateInstance;
    }
    if (fast && !s.speedOverQuality) p.b_cabac = 1;
    p.i_log_level = X264_LOG_NONE;
    p.i_csp = X264_CSP_NV12;
    p.i_bitdepth = 8;
    p.i_width = s.width;
    p.i_height = s.height;
    // A slice of fewer than ~6 macroblock rows costs more in quality than
    // its thread gains.
    int mbRows = (s.height + 15) / 16;
    threads_ = std::max(1, std::min(s.threads, mbRows / 6));
    p.i_threads = threads_;
    p.b_sliced_threads = 1;
    p.i_bframe = 0;
    p.rc.i_lookahead = 0;
    p.i_sync_lookahead = 0;
    p.b_vfr_input = 0;
    p.i_frame_reference = 1;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_scenecut_threshold = 0;
    p.b_intra_refresh = 0;
    p.b_open_gop = 0;
    p.b_annexb = 0;
    p.b_repeat_headers = 0;
    p.b_aud = 0;
    FrameRateFraction fps = frameRateFraction(s.frameRate);
    p.i_fps_num = fps.num;
    p.i_fps_den = fps.den;
    p.i_timebase_num = fps.den;
    p.i_timebase_den = fps.num;
    p.vui.i_colorprim = 1;  // BT.709
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    p.vui.b_fullrange = 0;
    p.vui.i_vidformat = 5;  // unspecified
    // Every picture brings its QP. In this mode x264 clamps a picture's QP
    // to the range between the I and the B frame QP it would use itself,
    // so the widest factors it accepts (10 either way, about ±20 QP) around
    // 31 let through every QP from 11 to 51.
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = 31;
    p.rc.f_ip_factor = 10;
    p.rc.f_pb_factor = 10;
    p.rc.i_aq_mode = X264_AQ_NONE;
    p.rc.b_mb_tree = 0;
    if (x264_param_apply_profile(&p, "high") < 0) return kErrCouldNotCreateInstance;

    std::unique_ptr<x264_t, X264Close> encoder(x264_encoder_open(&p));
    if (!encoder) return kErrCouldNotCreateInstance;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder.get(), &nals, &count) < 0) return kErrVideoEncoderMalfunction;
    Bytes sps, pps;
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type == kNalSPS) sps = payloadOf(nals[i]);
      if (nals[i].i_type == kNalPPS) pps = payloadOf(nals[i]);
    }
    auto format = FormatDescription::fromH264ParameterSets({sps, pps}, 4);
    if (!format) return kErrVideoEncoderMalfunction;
    format_ = format.format;
    encoder_ = std::move(encoder);
    x264_picture_init(&picture_);
    return kStatusOK;
  }

  Status encode(const PixelBuffer& image, const FrameRequest& request, EncodedFrame& out) override {
    uint8_t* luma = image.baseAddressOfPlane(0);
    uint8_t* chroma = image.baseAddressOfPlane(1);
    if (!luma || !chroma) return kErrParameter;
    picture_.img.i_csp = X264_CSP_NV12;
    picture_.img.i_plane = 2;
    picture_.img.plane[0] = luma;
    picture_.img.i_stride[0] = static_cast<int>(image.bytesPerRowOfPlane(0));
    picture_.img.plane[1] = chroma;
    picture_.img.i_stride[1] = static_cast<int>(image.bytesPerRowOfPlane(1));
    switch (request.type) {
      case FrameRequest::Type::idr: picture_.i_type = X264_TYPE_IDR; break;
      case FrameRequest::Type::intra: picture_.i_type = X264_TYPE_I; break;
      case FrameRequest::Type::automatic: picture_.i_type = X264_TYPE_P; break;
    }
    picture_.i_qpplus1 = request.qp + 1;
    picture_.i_pts = request.index;

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t coded;
    int size = x264_encoder_encode(encoder_.get(), &nals, &count, &picture_, &coded);
    if (size <= 0) return kErrVideoEncoderMalfunction;
    out.data.clear();
    out.data.reserve(static_cast<size_t>(size));
    for (int i = 0; i < count; ++i) {
      int type = nals[i].i_type;
      if (type == kNalSEI || type == kNalSPS || type == kNalPPS || type == kNalAUD) continue;
      out.data.insert(out.data.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    }
    out.idr = coded.i_type == X264_TYPE_IDR;
    return kStatusOK;
  }

  FormatDescriptionRef format() const override { return format_; }
  int threadCount() const override { return threads_; }

 private:
  std::unique_ptr<x264_t, X264Close> encoder_;
  x264_picture_t picture_{};
  FormatDescriptionRef format_;
  int threads_ = 1;
};

}  // namespace

std::unique_ptr<EncoderBackend> makeX264Backend() { return std::make_unique<X264Backend>(); }

}  // namespace plat::media
