// HEVC through libx265: ultrafast + zero latency, one frame thread with
// wavefront parallelism (more frame threads would delay the output), Main or
// Main 4:4:4 8-bit, at the QP the session's rate control gives each frame.
// The deblocking filter is off: on screen pictures it blurs the edges of
// text (the decoded stripes of the media bench lose about 2 dB with it) and
// costs encoding time (SAO is off in ultrafast already). The library takes
// planar pictures only, so NV12 and '444v' chroma are de-interleaved into
// reused planes; luma is read in place. Parameter sets come from
// x265_encoder_headers only, never in band.

#include <x265.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/media/codec_status.h"
#include "platform/media/encoder_backend.h"
#include "platform/media/encoder_rate.h"

namespace plat::media {
namespace {

constexpr int kNalVPS = 32;
constexpr int kNalSPS = 33;
constexpr int kNalPPS = 34;
constexpr int kNalAUD = 35;
constexpr int kNalPrefixSEI = 39;
constexpr int kNalSuffixSEI = 40;

struct ParamFree {
  void operator()(x265_param* p) const { x265_param_free(p); }
};
struct EncoderClose {
  void operator()(x265_encoder* e) const { x265_encoder_close(e); }
};
using ParamPtr = std::unique_ptr<x265_param, ParamFree>;

Bytes payloadOf(const x265_nal& nal) {
  // With bAnnexB = 0 every payload starts with its 4-byte length.
  if (nal.sizeBytes <= 4) return {};
  return Bytes(nal.payload + 4, nal.payload + nal.sizeBytes);
}

class X265Backend final : public EncoderBackend {
 public:
  Status open(const EncoderSettings& s) override {
    ParamPtr p(x265_param_alloc());
    if (!p) return kErrSessionAllocationFailed;
    if (x265_param_default_preset(p.get(), "ultrafast", "zerolatency") < 0) {
      return kErrCouldNotCreateInstance;
    }
    main444_ = s.main444;
    p->logLevel = X265_LOG_NONE;
    p->sourceWidth = s.width;
    p->sourceHeight = s.height;
    p->internalCsp = main444_ ? X265_CSP_I444 : X265_CSP_I420;
    p->internalBitDepth = 8;
    FrameRateFraction fps = frameRateFraction(s.frameRate);
    p->fpsNum = fps.num;
    p->fpsDenom = fps.den;
    // Wavefront rows are the only parallelism with one frame thread: more
    // pool threads than CTU rows would idle.
    int ctuRows = (s.height + 31) / 32;
    threads_ = std::clamp(s.threads, 1, ctuRows);
    std::string pools = std::to_string(threads_);
    if (x265_param_parse(p.get(), "pools", pools.c_str()) < 0) return kErrCouldNotCreateInstance;
    p->frameNumThreads = 1;
    p->bEnableWavefront = 1;
    p->lookaheadDepth = 0;
    p->lookaheadSlices = 0;
    p->bframes = 0;
    p->scenecutThreshold = 0;
    p->bOpenGOP = 0;
    p->keyframeMax = -1;  // key frames are the session's decision
    p->keyframeMin = 0;
    p->maxNumReferences = 1;
    p->bAnnexB = 0;
    p->bRepeatHeaders = 0;
    p->bEmitInfoSEI = 0;
    p->bEmitHRDSEI = 0;
    p->bEnableAccessUnitDelimiters = 0;
    p->vui.bEnableVideoSignalTypePresentFlag = 1;
    p->vui.videoFormat = 5;
    p->vui.bEnableVideoFullRangeFlag = 0;
    p->vui.bEnableColorDescriptionPresentFlag = 1;
    p->vui.colorPrimaries = 1;  // BT.709
    p->vui.transferCharacteristics = 1;
    p->vui.matrixCoeffs = 1;
    p->bEnableLoopFilter = 0;
    // Every picture brings its QP; this one is never used.
    p->rc.rateControlMode = X265_RC_CQP;
    p->rc.qp = 30;
    p->rc.aqMode = X265_AQ_NONE;
    if (x265_param_apply_profile(p.get(), main444_ ? "main444-8" : "main") < 0) {
      return kErrCouldNotCreateInstance;
    }

    std::unique_ptr<x265_encoder, EncoderClose> encoder(x265_encoder_open(p.get()));
    if (!encoder) return kErrCouldNotCreateInstance;
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    if (x265_encoder_headers(encoder.get(), &nals, &count) < 0) return kErrVideoEncoderMalfunction;
    Bytes vps, sps, pps;
    for (uint32_t i = 0; i < count; ++i) {
      if (nals[i].type == kNalVPS) vps = payloadOf(nals[i]);
      if (nals[i].type == kNalSPS) sps = payloadOf(nals[i]);
      if (nals[i].type == kNalPPS) pps = payloadOf(nals[i]);
    }
    auto format = FormatDescription::fromHEVCParameterSets({vps, sps, pps}, 4);
    if (!format) return kErrVideoEncoderMalfunction;
    format_ = format.format;

    size_t chromaW = main444_ ? size_t(s.width) : size_t(s.width + 1) / 2;
    size_t chromaH = main444_ ? size_t(s.height) : size_t(s.height + 1) / 2;
    chromaStride_ = chromaW;
    chromaRows_ = chromaH;
    cb_.assign(chromaW * chromaH, 128);
    cr_.assign(chromaW * chromaH, 128);
    x265_picture_init(p.get(), &picture_);
    param_ = std::move(p);
    encoder_ = std::move(encoder);
    return kStatusOK;
  }

  Status encode(const PixelBuffer& image, const FrameRequest& request, EncodedFrame& out) override {
    uint8_t* luma = image.baseAddressOfPlane(0);
    const uint8_t* chroma = image.baseAddressOfPlane(1);
    if (!luma || !chroma) return kErrParameter;
    splitChroma(chroma, image.bytesPerRowOfPlane(1), image.heightOfPlane(1));
    picture_.colorSpace = main444_ ? X265_CSP_I444 : X265_CSP_I420;
    picture_.bitDepth = 8;
    picture_.planes[0] = luma;
    picture_.stride[0] = static_cast<int>(image.bytesPerRowOfPlane(0));
    picture_.planes[1] = cb_.data();
    picture_.stride[1] = static_cast<int>(chromaStride_);
    picture_.planes[2] = cr_.data();
    picture_.stride[2] = static_cast<int>(chromaStride_);
    switch (request.type) {
      case FrameRequest::Type::idr: picture_.sliceType = X265_TYPE_IDR; break;
      case FrameRequest::Type::intra: picture_.sliceType = X265_TYPE_I; break;
      case FrameRequest::Type::automatic: picture_.sliceType = X265_TYPE_P; break;
    }
    picture_.forceqp = request.qp + 1;
    picture_.pts = request.index;

    x265_nal* nals = nullptr;
    uint32_t count = 0;
    x265_picture coded;
    x265_picture_init(param_.get(), &coded);
    int got = x265_encoder_encode(encoder_.get(), &nals, &count, &picture_, &coded);
    if (got <= 0) return kErrVideoEncoderMalfunction;
    out.data.clear();
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t type = nals[i].type;
      if (type == kNalVPS || type == kNalSPS || type == kNalPPS || type == kNalAUD ||
          type == kNalPrefixSEI || type == kNalSuffixSEI) {
        continue;
      }
      out.data.insert(out.data.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    }
    out.idr = coded.sliceType == X265_TYPE_IDR;
    return kStatusOK;
  }

  FormatDescriptionRef format() const override { return format_; }
  int threadCount() const override { return threads_; }

 private:
  // Interleaved CbCr pairs (NV12 at half size, '444v' at full size) into
  // the two planes x265 wants.
  // Locals only in the loop: a byte store may alias any member, which would
  // keep the compiler from vectorising.
  void splitChroma(const uint8_t* src, size_t bytesPerRow, size_t rows) {
    const size_t height = std::min(rows, chromaRows_);
    const size_t width = chromaStride_;
    uint8_t* const cbBase = cb_.data();
    uint8_t* const crBase = cr_.data();
    for (size_t y = 0; y < height; ++y) {
      const uint8_t* __restrict in = src + y * bytesPerRow;
      uint8_t* __restrict cb = cbBase + y * width;
      uint8_t* __restrict cr = crBase + y * width;
      for (size_t x = 0; x < width; ++x) {
        cb[x] = in[2 * x];
        cr[x] = in[2 * x + 1];
      }
    }
  }

  ParamPtr param_;
  std::unique_ptr<x265_encoder, EncoderClose> encoder_;
  x265_picture picture_{};
  FormatDescriptionRef format_;
  bool main444_ = false;
  int threads_ = 1;
  size_t chromaStride_ = 0;
  size_t chromaRows_ = 0;
  Bytes cb_;
  Bytes cr_;
};

}  // namespace

std::unique_ptr<EncoderBackend> makeX265Backend() { return std::make_unique<X265Backend>(); }

}  // namespace plat::media
