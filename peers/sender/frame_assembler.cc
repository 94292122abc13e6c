/*
 * Joins two streams of events, frame closings and stripe results, in pending_ under the key of
 * generation and frame. Each arrival calls judgeIfReady, which waits until the closing and a
 * result for each stripe it names are there. judge then counts the frame, records latency and
 * codes, and may hand the stripes to writePng. The entry is erased afterwards.
 */
#include "peers/sender/frame_assembler.h"

#include <algorithm>
#include <cstring>

#include "platform/media/image.h"
#include "platform/media/image_from_pixel_buffer.h"
#include "platform/media/png.h"

namespace pelio::peers {

namespace media = plat::media;

void FrameAssembler::frameClosed(const ClosedFrame& frame) {
  std::lock_guard lock(mutex_);
  Key key{frame.generation, frame.frame};
  pending_[key].closed = frame;
  judgeIfReady(key);
}

void FrameAssembler::stripeDecoded(DecodedStripe stripe) {
  std::lock_guard lock(mutex_);
  // Counted before the assemble test, so faults of stripes outside any frame are included.
  if (!stripe.fault.empty()) {
    ++counts_.decodeErrors;
    ++counts_.decodeFaults[std::string(stripe.fault)];
  }
  if (!stripe.assemble) return;
  Key key{stripe.generation, stripe.frame};
  uint8_t index = stripe.stripe;
  // emplace keeps the first result if an index comes twice.
  pending_[key].stripes.emplace(index, std::move(stripe));
  judgeIfReady(key);
}

void FrameAssembler::judgeIfReady(Key key) {
  auto it = pending_.find(key);
  if (it == pending_.end() || !it->second.closed) return;
  const ClosedFrame& f = *it->second.closed;
  for (size_t i = 0; i < f.stripes.size(); ++i) {
    // With bits 0 and 2 set and only stripe 0 decoded, the frame goes on waiting for 2.
    if (f.stripes.test(i) && !it->second.stripes.count(static_cast<uint8_t>(i))) return;
  }
  judge(f, it->second.stripes);
  // Erased last, since f and the stripes passed to judge live inside this entry.
  pending_.erase(it);
}

void FrameAssembler::judge(const ClosedFrame& f, std::map<uint8_t, DecodedStripe>& stripes) {
  // Three stripes arrived out of four expected make the frame incomplete, even if all three
  // decoded. A single fault does the same.
  bool complete = f.stripes.count() == f.expected;
  for (auto& [index, s] : stripes) {
    if (!s.fault.empty()) complete = false;
  }
  if (!complete) {
    ++counts_.incompleteFrames;
    return;
  }
  ++counts_.frames;
  if (f.captureNs > 0) {
    // Nanoseconds to milliseconds: a difference of 16,700,000 is stored as 16.7.
    counts_.latenciesMs.push_back(
        static_cast<double>(static_cast<int64_t>(f.lastArrivalNs - f.captureNs)) / 1e6);
  }
  for (auto& [index, s] : stripes) {
    if (!s.heldCodeRow || !s.code) continue;
    ++counts_.codes;
    counts_.lastCode = s.code;
    // A negative counter means there is nothing to compare the code with.
    if (f.counter >= 0 && uint32_t(f.counter) != *s.code) ++counts_.codeMismatches;
  }
  // Only the frame number is compared, so a match may come from any generation. A failed write
  // leaves pngWritten false, and a later match tries again.
  if (settings_.pngFrame && *settings_.pngFrame == f.frame && !counts_.pngWritten) writePng(stripes);
}

void FrameAssembler::writePng(const std::map<uint8_t, DecodedStripe>& stripes) {
  // Stripes stack at the rows the configuration gives, else one under the
  // other in index order.
  bool placed = std::all_of(stripes.begin(), stripes.end(), [](auto& e) { return e.second.top >= 0; });
  std::vector<std::pair<int64_t, media::ImageRef>> parts;
  int64_t y = 0;
  size_t width = 0, height = 0;
  for (auto& [index, s] : stripes) {
    if (!s.picture) {
      counts_.pngError = "the frame's pictures were not kept";
      return;
    }
    media::ImageRef image = media::imageFromPixelBuffer(*s.picture);
    if (!image) {
      counts_.pngError = "a stripe picture could not be converted";
      return;
    }
    int64_t top = placed ? s.top : y;
    // The bottom edge of this stripe. Unplaced stripes 100 and 60 rows high get tops 0 and 100,
    // and a canvas 160 rows high.
    y = top + int64_t(image->height());
    width = std::max(width, image->width());
    height = std::max(height, size_t(y));
    parts.emplace_back(top, std::move(image));
  }
  // Zero-filled, so areas no stripe covers stay black.
  plat::Bytes pixels(width * height * 3, 0);
  for (auto& [top, image] : parts) {
    for (size_t r = 0; r < image->height(); ++r) {
      // The target steps by the canvas width, the copy by the stripe's own, so a narrower stripe
      // sits at the left.
      std::memcpy(pixels.data() + (size_t(top) + r) * width * 3, image->row(r), image->width() * 3);
    }
  }
  media::ImageRef whole = media::Image::make(media::ImageLayout::rgb, width, height, std::move(pixels));
  if (!whole) {
    counts_.pngError = "empty picture";
    return;
  }
  plat::Status status = media::pngWriteFile(*whole, media::PngChannels::rgb, settings_.pngFile);
  if (status != plat::kStatusOK) {
    counts_.pngError = "writing the PNG failed with status " + std::to_string(status);
    return;
  }
  counts_.pngWritten = true;
}

FrameAssembler::Counts FrameAssembler::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace pelio::peers
