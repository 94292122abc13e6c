// H.264 through libx264, tuned for one frame in, one frame out: zero
// latency, no B frames, no lookahead, sliced threads (frame threads would
// hold threads - 1 frames back). Parameter sets come from
// x264_encoder_headers only, never in band. Key frames are the session's
// decision (keyint infinite, scene cuts off), so MaxKeyFrameInterval can
// change mid-stream.

#include <cstdint>

#include <x264.h>

#include <algorithm>
#include <cmath>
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
    const char* preset = s.speedOverQuality ? "ultrafast" : "superfast";
    if (x264_param_default_preset(&p, preset, "zerolatency") < 0) return kErrCouldNotCreateInstance;
    p.i_log_level = X264_LOG_NONE;
    p.i_csp = X264_CSP_NV12;
    p.i_bitdepth = 8;
    p.i_width = s.width;
    p.i_height = s.height;
    threads_ = encoderThreadsFor(s.width, s.height);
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
    RateSettings rate = rateSettings(s);
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = rate.bitrateKbps;
    // VBV must be on from the start, or x264_encoder_reconfig ignores
    // bitrate changes.
    p.rc.i_vbv_max_bitrate = rate.maxRateKbps;
    p.rc.i_vbv_buffer_size = rate.bufferKbit;
    p.rc.f_vbv_buffer_init = 0.9f;
    if (s.minQP > 0) p.rc.i_qp_min = s.minQP;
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
    param_ = p;
    encoder_ = std::move(encoder);
    x264_picture_init(&picture_);
    return kStatusOK;
  }

  Status reconfigure(const EncoderSettings& s) override {
    RateSettings rate = rateSettings(s);
    x264_param_t p = param_;
    p.rc.i_bitrate = rate.bitrateKbps;
    p.rc.i_vbv_max_bitrate = rate.maxRateKbps;
    p.rc.i_vbv_buffer_size = rate.bufferKbit;
    if (x264_encoder_reconfig(encoder_.get(), &p) < 0) return kErrParameter;
    param_ = p;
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
    picture_.i_qpplus1 = request.forceQP > 0 ? request.forceQP + 1 : X264_QP_AUTO;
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
    out.qp = coded.i_qpplus1 - 1;
    return kStatusOK;
  }

  FormatDescriptionRef format() const override { return format_; }
  int threadCount() const override { return threads_; }

 private:
  std::unique_ptr<x264_t, X264Close> encoder_;
  x264_param_t param_{};
  x264_picture_t picture_{};
  FormatDescriptionRef format_;
  int threads_ = 1;
};

}  // namespace

std::unique_ptr<EncoderBackend> makeX264Backend() { return std::make_unique<X264Backend>(); }

}  // namespace plat::media
