// H.264 and HEVC decoding through libavcodec. The decoder is opened with
// avcC/hvcC extradata built from the format's parameter sets, so it takes
// the length-prefixed samples as they are. LOW_DELAY and slice threads:
// every packet that completes a picture gives it back at once, and a
// picture cut into slices is decoded by several threads together. Frame
// threads stay off: they hold pictures back by a frame per thread.
//
// Output: '420v' copies in buffers of the session's own pool (reused once
// the caller lets go, so no fresh zero-filled buffer per picture), or, when
// the caller asked for 'I420', the decoder's own 4:2:0 planes shared without
// a copy. Either way the buffer carries the colours the stream names in its
// VUI, BT.709 for what it leaves unspecified.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/media/decompression_session.h"
#include "platform/media/nal_bits.h"
#include "platform/media/pixel_buffer_pool.h"

namespace plat::media {
namespace {

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

void quietLibrary() {
  // libavcodec reports every damaged packet on stderr; callers get statuses.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

void putBE16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

Bytes avcC(const FormatDescription& f) {
  const std::vector<Bytes>& sets = f.parameterSets();
  const Bytes& sps = sets[0];
  Bytes out = {1, sps.size() > 1 ? sps[1] : uint8_t{0}, sps.size() > 2 ? sps[2] : uint8_t{0},
               sps.size() > 3 ? sps[3] : uint8_t{0},
               static_cast<uint8_t>(0xFC | (f.nalUnitHeaderLength() - 1)), 0xE1};
  putBE16(out, sps.size());
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(static_cast<uint8_t>(sets.size() - 1));
  for (size_t i = 1; i < sets.size(); ++i) {
    putBE16(out, sets[i].size());
    out.insert(out.end(), sets[i].begin(), sets[i].end());
  }
  return out;
}

Bytes hvcC(const FormatDescription& f) {
  Bytes out(23, 0);
  out[0] = 1;
  // The general profile, tier and level (12 bytes) follow the SPS's two
  // header bytes and its first byte of fields.
  for (const Bytes& set : f.parameterSets()) {
    if (set.size() > 2 && ((set[0] >> 1) & 0x3f) == 33) {
      Bytes rbsp = unescapeRBSP(set.data() + 2, set.size() - 2);
      for (size_t i = 0; i < 12 && i + 1 < rbsp.size(); ++i) out[1 + i] = rbsp[1 + i];
    }
  }
  out[13] = 0xF0;
  out[15] = 0xFC;
  out[16] = 0xFD;
  out[17] = 0xF8;
  out[18] = 0xF8;
  out[21] = static_cast<uint8_t>(0x0C | (f.nalUnitHeaderLength() - 1));
  out[22] = static_cast<uint8_t>(f.parameterSets().size());
  for (const Bytes& set : f.parameterSets()) {
    out.push_back(static_cast<uint8_t>(0x80 | ((set[0] >> 1) & 0x3f)));
    putBE16(out, 1);
    putBE16(out, set.size());
    out.insert(out.end(), set.begin(), set.end());
  }
  return out;
}

// 2×2 (or 2×1) averages of full-size chroma planes into CbCr pairs.
void packChroma(const AVFrame& fr, int sx, int sy, PixelBuffer& dst) {
  size_t cw = dst.widthOfPlane(1), ch = dst.heightOfPlane(1);
  uint8_t* base = dst.baseAddressOfPlane(1);
  size_t bpr = dst.bytesPerRowOfPlane(1);
  int srcW = fr.width;
  int srcH = fr.height;
  int planeW = sx == 1 ? (srcW + 1) / 2 : srcW;  // source chroma plane width
  int planeH = sy == 1 ? (srcH + 1) / 2 : srcH;
  for (size_t y = 0; y < ch; ++y) {
    uint8_t* out = base + y * bpr;
    int y0 = sy == 1 ? int(y) : std::min(int(2 * y), planeH - 1);
    int y1 = sy == 1 ? int(y) : std::min(int(2 * y + 1), planeH - 1);
    const uint8_t* u0 = fr.data[1] + size_t(y0) * fr.linesize[1];
    const uint8_t* u1 = fr.data[1] + size_t(y1) * fr.linesize[1];
    const uint8_t* v0 = fr.data[2] + size_t(y0) * fr.linesize[2];
    const uint8_t* v1 = fr.data[2] + size_t(y1) * fr.linesize[2];
    for (size_t x = 0; x < cw; ++x) {
      int x0 = sx == 1 ? int(x) : std::min(int(2 * x), planeW - 1);
      int x1 = sx == 1 ? int(x) : std::min(int(2 * x + 1), planeW - 1);
      out[2 * x] = static_cast<uint8_t>((u0[x0] + u0[x1] + u1[x0] + u1[x1] + 2) / 4);
      out[2 * x + 1] = static_cast<uint8_t>((v0[x0] + v0[x1] + v1[x0] + v1[x1] + 2) / 4);
    }
  }
}

// The stream's colours (ITU-T H.273 code points, which libavcodec's enums
// follow) as attachment names; anything unspecified or unknown is BT.709.
void tagColors(const AVFrame& fr, PixelBuffer& pb) {
  std::string_view matrix = kColorITU_R_709_2, primaries = kColorITU_R_709_2,
                   transfer = kColorITU_R_709_2;
  switch (fr.colorspace) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: matrix = kColorITU_R_601_4; break;
    case AVCOL_SPC_SMPTE240M: matrix = kColorSMPTE_240M_1995; break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: matrix = kColorITU_R_2020; break;
    default: break;
  }
  switch (fr.color_primaries) {
    case AVCOL_PRI_SMPTE170M:
    case AVCOL_PRI_SMPTE240M: primaries = kColorSMPTE_C; break;
    case AVCOL_PRI_BT470BG: primaries = kColorEBU_3213; break;
    case AVCOL_PRI_BT2020: primaries = kColorITU_R_2020; break;
    default: break;
  }
  // BT.601 (code 6) and BT.2020 (14, 15) use BT.709's curve, so they are
  // named by it, as the platform names them.
  switch (fr.color_trc) {
    case AVCOL_TRC_SMPTE240M: transfer = kColorSMPTE_240M_1995; break;
    default: break;
  }
  pb.setColorAttachments(matrix, primaries, transfer);
}

// Keeps a decoded frame's buffers referenced while a pixel buffer over its
// planes lives; the pixel buffer's identity is that inner object.
struct SharedFrame {
  std::unique_ptr<AVFrame, FrameFree> frame;
  PixelBufferRef planes;
};

bool sharable(const AVFrame& fr) {
  return fr.format == AV_PIX_FMT_YUV420P && fr.color_range != AVCOL_RANGE_JPEG && fr.width > 0 &&
         fr.height > 0 && fr.linesize[0] > 0 && fr.linesize[1] > 0 && fr.linesize[2] > 0;
}

// The frame's planes as an 'I420' buffer; takes the frame's references.
// The planes are read-only: the decoder may still predict from them.
Status sharePlanes(AVFrame& fr, PixelBufferRef& image) {
  auto holder = std::make_shared<SharedFrame>();
  holder->frame.reset(av_frame_alloc());
  if (!holder->frame) return kErrSessionAllocationFailed;
  av_frame_move_ref(holder->frame.get(), &fr);
  const AVFrame& f = *holder->frame;
  const size_t w = size_t(f.width), h = size_t(f.height), cw = (w + 1) / 2, ch = (h + 1) / 2;
  auto made = PixelBuffer::createWithPlanarBytes(
      kPixelFormatI420, w, h,
      {PlaneSpec{f.data[0], w, h, size_t(f.linesize[0])}, PlaneSpec{f.data[1], cw, ch, size_t(f.linesize[1])},
       PlaneSpec{f.data[2], cw, ch, size_t(f.linesize[2])}});
  if (!made) return made.status;
  holder->planes = std::move(made.buffer);
  tagColors(f, *holder->planes);
  PixelBuffer* planes = holder->planes.get();
  image = PixelBufferRef(std::move(holder), planes);
  return kStatusOK;
}

Status toNV12(const AVFrame& fr, PixelBufferPoolRef& pool, PixelBufferRef& image) {
  // sx/sy: 1 when the source chroma is already subsampled in that direction.
  int sx = 0, sy = 0;
  bool grey = false;
  switch (fr.format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: sx = sy = 1; break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P: sx = 1; break;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P: break;
    case AV_PIX_FMT_GRAY8: grey = true; break;
    default: return kErrVideoDecoderUnsupportedDataFormat;
  }
  if (fr.width <= 0 || fr.height <= 0) return kErrVideoDecoderBadData;
  if (!pool || pool->width() != size_t(fr.width) || pool->height() != size_t(fr.height)) {
    pool.reset();
    auto created = PixelBufferPool::create(kPixelFormat420v, size_t(fr.width), size_t(fr.height));
    if (!created) return created.status;
    pool = std::move(created.pool);
  }
  auto made = pool->createBuffer();
  if (!made) return made.status;
  PixelBuffer& dst = *made.buffer;
  uint8_t* luma = dst.baseAddressOfPlane(0);
  uint8_t* chroma = dst.baseAddressOfPlane(1);
  if (!luma || !chroma) return kErrVideoDecoderMalfunction;
  for (int y = 0; y < fr.height; ++y) {
    std::memcpy(luma + size_t(y) * dst.bytesPerRowOfPlane(0), fr.data[0] + size_t(y) * fr.linesize[0],
                size_t(fr.width));
  }
  size_t cw = dst.widthOfPlane(1), ch = dst.heightOfPlane(1), cbpr = dst.bytesPerRowOfPlane(1);
  if (grey) {
    for (size_t y = 0; y < ch; ++y) std::memset(chroma + y * cbpr, 128, 2 * cw);
  } else if (sx == 1 && sy == 1) {
    for (size_t y = 0; y < ch; ++y) {
      const uint8_t* u = fr.data[1] + y * size_t(fr.linesize[1]);
      const uint8_t* v = fr.data[2] + y * size_t(fr.linesize[2]);
      uint8_t* out = chroma + y * cbpr;
      for (size_t x = 0; x < cw; ++x) {
        out[2 * x] = u[x];
        out[2 * x + 1] = v[x];
      }
    }
  } else {
    packChroma(fr, sx, sy, dst);
  }
  tagColors(fr, dst);
  image = std::move(made.buffer);
  return kStatusOK;
}

class AVCodecDecoder final : public DecoderBackend {
 public:
  explicit AVCodecDecoder(bool shareFrames) : shareFrames_(shareFrames) {}

  Status open(const FormatDescription& format) {
    quietLibrary();
    bool hevc = format.codec() == kCodecHEVC;
    size_t needed = hevc ? 3 : 2;
    if (format.parameterSetCount() < needed) return kErrParameter;
    for (const Bytes& set : format.parameterSets()) {
      if (set.empty() || set.size() > 0xFFFF) return kErrParameter;
    }
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) return kErrCouldNotFindVideoDecoder;
    std::unique_ptr<AVCodecContext, ContextFree> ctx(avcodec_alloc_context3(codec));
    if (!ctx) return kErrSessionAllocationFailed;
    Bytes extra = hevc ? hvcC(format) : avcC(format);
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata) return kErrSessionAllocationFailed;
    std::memcpy(ctx->extradata, extra.data(), extra.size());
    ctx->extradata_size = static_cast<int>(extra.size());
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = int(std::clamp(std::thread::hardware_concurrency(), 1u, kSliceThreads));
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return kErrCouldNotCreateInstance;
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_) return kErrSessionAllocationFailed;
    ctx_ = std::move(ctx);
    return kStatusOK;
  }

  Status decode(const uint8_t* data, size_t size, PixelBufferRef& image) override {
    if (!data || size == 0 || size > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) {
      return kErrVideoDecoderBadData;
    }
    if (av_new_packet(packet_.get(), static_cast<int>(size)) < 0) return kErrSessionAllocationFailed;
    std::memcpy(packet_->data, data, size);
    int sent = avcodec_send_packet(ctx_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
      return sent == AVERROR_INVALIDDATA ? kErrVideoDecoderBadData : kErrVideoDecoderMalfunction;
    }
    int got = avcodec_receive_frame(ctx_.get(), frame_.get());
    if (got == AVERROR(EAGAIN)) return kStatusOK;  // more data needed: no picture, no error
    if (got < 0) {
      return got == AVERROR_INVALIDDATA ? kErrVideoDecoderBadData : kErrVideoDecoderMalfunction;
    }
    bool damaged = (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame_->decode_error_flags != 0;
    Status status = kErrVideoDecoderBadData;
    if (!damaged) {
      status = shareFrames_ && sharable(*frame_) ? sharePlanes(*frame_, image)
                                                 : toNV12(*frame_, nv12Pool_, image);
    }
    av_frame_unref(frame_.get());
    return status;
  }

 private:
  // Slices per picture that senders are asked for; more threads would idle.
  static constexpr unsigned kSliceThreads = 4;
  const bool shareFrames_;
  PixelBufferPoolRef nv12Pool_;
  std::unique_ptr<AVCodecContext, ContextFree> ctx_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
};

}  // namespace

Status makeAVCodecDecoder(const FormatDescription& format, std::unique_ptr<DecoderBackend>& out) {
  return makeAVCodecDecoder(format, DecoderDestination{}, out);
}

Status makeAVCodecDecoder(const FormatDescription& format, const DecoderDestination& dest,
                          std::unique_ptr<DecoderBackend>& out) {
  auto decoder = std::make_unique<AVCodecDecoder>(dest.pixelFormat == kPixelFormatI420);
  Status status = decoder->open(format);
  if (status != kStatusOK) return status;
  out = std::move(decoder);
  return kStatusOK;
}

}  // namespace plat::media
