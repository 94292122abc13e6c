#include "platform/capture/output_buffers.h"

#include <cstring>

namespace plat::cap {

namespace {
// Above this share of the picture, one threaded whole-picture conversion
// beats converting rectangle by rectangle.
constexpr double kWholePictureShare = 0.4;
}  // namespace

OutputBuffers::OutputBuffers(media::FourCC format, int32_t width, int32_t height, size_t depth)
    : format_(format), width_(width), height_(height), depth_(depth) {
  auto made = media::PixelBufferPool::create(format, size_t(width), size_t(height), depth);
  if (made) pool_ = made.pool;
}

bool OutputBuffers::matches(media::FourCC format, int32_t width, int32_t height, size_t depth) const {
  return format == format_ && width == width_ && height == height_ && depth == depth_;
}

void OutputBuffers::damage(std::span<const RectPx> rects) {
  for (auto& [buffer, region] : stale_) region.add(rects);
}

media::PixelBufferRef OutputBuffers::acquire(const media::PixelBuffer& src) {
  if (!pool_) return nullptr;
  auto made = pool_->createBuffer(depth_);
  if (!made) return nullptr;
  media::PixelBufferRef pb = made.buffer;
  auto it = stale_.find(pb.get());
  if (it == stale_.end()) {
    Region whole;
    whole.add(RectPx{0, 0, width_, height_});
    write(src, *pb, whole);
    stale_.emplace(pb.get(), Region{});
  } else {
    if (!it->second.empty()) write(src, *pb, it->second);
    it->second.clear();
  }
  if (format_ != media::kPixelFormatBGRA) pb->setBT709Attachments();
  return pb;
}

void OutputBuffers::write(const media::PixelBuffer& src, media::PixelBuffer& dst, const Region& region) {
  const uint8_t* s = src.baseAddress();
  const size_t sBpr = src.bytesPerRow();
  if (format_ == media::kPixelFormatBGRA) {
    uint8_t* d = dst.baseAddress();
    const size_t dBpr = dst.bytesPerRow();
    for (const RectPx& r0 : region.rects()) {
      RectPx r = clipRect(r0, width_, height_);
      for (int32_t y = r.y; y < r.y + r.h; ++y)
        std::memcpy(d + size_t(y) * dBpr + 4 * size_t(r.x), s + size_t(y) * sBpr + 4 * size_t(r.x),
                    4 * size_t(r.w));
    }
    return;
  }
  const double frameArea = double(width_) * height_;
  if (region.area() > kWholePictureShare * frameArea) {
    if (!converter_) converter_ = media::Converter420::create();
    if (converter_ && converter_->convert(src, dst) == kStatusOK) return;
  }
  const auto range = format_ == media::kPixelFormat420f ? media::YCbCrRange::full : media::YCbCrRange::video;
  uint8_t* luma = dst.baseAddressOfPlane(0);
  uint8_t* chroma = dst.baseAddressOfPlane(1);
  const size_t lBpr = dst.bytesPerRowOfPlane(0), cBpr = dst.bytesPerRowOfPlane(1);
  for (const RectPx& r0 : region.rects()) {
    RectPx r = alignEven(clipRect(r0, width_, height_), width_, height_);
    if (r.isEmpty()) continue;
    media::BGRAView view{s + size_t(r.y) * sBpr + 4 * size_t(r.x), sBpr, size_t(r.w), size_t(r.h)};
    // x is even, so the chroma pair of column x starts at byte x of its row.
    media::BiPlanarView out{luma + size_t(r.y) * lBpr + size_t(r.x), lBpr,
                            chroma + size_t(r.y / 2) * cBpr + size_t(r.x), cBpr};
    media::convertBGRATo420Rows(view, out, range, 0, size_t(r.h));
  }
}

}  // namespace plat::cap
