#pragma once

// Pictures, encode collectors and picture comparison for the codec tests.

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <chrono>
#include <vector>

#include "platform/clock/time_value.h"
#include "platform/media/compression_session.h"
#include "platform/media/decompression_session.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"

namespace codec_test {

using namespace plat;
using namespace plat::media;

// A textured picture that moves `frame` pixels per frame: smooth gradients
// plus a sharp-edged bar, so both motion and edges cost bits.
inline PixelBufferRef movingPicture(FourCC format, int w, int h, int frame) {
  auto made = PixelBuffer::create(format, size_t(w), size_t(h));
  if (!made) return nullptr;
  PixelBuffer& pb = *made.buffer;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = pb.baseAddressOfPlane(0) + size_t(y) * pb.bytesPerRowOfPlane(0);
    for (int x = 0; x < w; ++x) {
      int xs = x + 3 * frame;
      int v = 40 + ((xs * 3 + y * 2) % 160);
      if (((xs / 24) + (y / 24)) % 2 == 0) v = 235 - v / 4;
      if (xs % 128 < 8) v = 16;
      row[x] = static_cast<uint8_t>(v);
    }
  }
  size_t cw = pb.widthOfPlane(1), ch = pb.heightOfPlane(1);
  for (size_t y = 0; y < ch; ++y) {
    uint8_t* row = pb.baseAddressOfPlane(1) + y * pb.bytesPerRowOfPlane(1);
    for (size_t x = 0; x < cw; ++x) {
      row[2 * x] = static_cast<uint8_t>(96 + (x + size_t(frame)) % 64);
      row[2 * x + 1] = static_cast<uint8_t>(160 - (y % 64));
    }
  }
  pb.setBT709Attachments();
  return made.buffer;
}

// The moving picture with fresh faint noise over its lower half: motion
// search still finds the motion, and the noise costs bits in proportion to
// the QP, so every rate from a few hundred kbit/s to several Mbit/s at
// 640 × 360 and 60 frames/s can be spent (the moving picture alone costs
// too little at the lowest QP to fill such rates).
inline PixelBufferRef busyPicture(int w, int h, int frame) {
  auto pb = movingPicture(kPixelFormat420v, w, h, frame);
  if (!pb) return nullptr;
  uint32_t seed = 2654435761u * uint32_t(frame + 7);
  for (int y = h / 2; y < h; ++y) {
    uint8_t* row = pb->baseAddressOfPlane(0) + size_t(y) * pb->bytesPerRowOfPlane(0);
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      row[x] = static_cast<uint8_t>(std::clamp(int(row[x]) + int(seed >> 28) - 8, 0, 255));
    }
  }
  return pb;
}

// Fresh noise every frame: no encoder can make it cheap, so the output size
// is whatever the rate control allows.
inline PixelBufferRef noisePicture(int w, int h, int frame) {
  auto made = PixelBuffer::create(kPixelFormat420v, size_t(w), size_t(h));
  if (!made) return nullptr;
  PixelBuffer& pb = *made.buffer;
  uint32_t seed = 2654435761u * uint32_t(frame + 1);
  for (size_t p = 0; p < 2; ++p) {
    size_t rows = pb.heightOfPlane(p);
    size_t bytes = p == 0 ? pb.widthOfPlane(0) : 2 * pb.widthOfPlane(1);
    for (size_t y = 0; y < rows; ++y) {
      uint8_t* row = pb.baseAddressOfPlane(p) + y * pb.bytesPerRowOfPlane(p);
      for (size_t x = 0; x < bytes; ++x) {
        seed = seed * 1664525u + 1013904223u;
        row[x] = static_cast<uint8_t>(64 + (seed >> 25));
      }
    }
  }
  return made.buffer;
}

inline double psnrOf(double mse) { return mse <= 1e-10 ? 99.0 : 10 * std::log10(65025.0 / mse); }

// Luma PSNR of two 4:2:0 or 4:4:4 bi-planar buffers of the same size.
inline double lumaPSNR(const PixelBuffer& a, const PixelBuffer& b) {
  double sum = 0;
  size_t n = 0;
  for (size_t y = 0; y < a.height(); ++y) {
    const uint8_t* ra = a.baseAddressOfPlane(0) + y * a.bytesPerRowOfPlane(0);
    const uint8_t* rb = b.baseAddressOfPlane(0) + y * b.bytesPerRowOfPlane(0);
    for (size_t x = 0; x < a.width(); ++x) {
      double d = double(ra[x]) - double(rb[x]);
      sum += d * d;
      ++n;
    }
  }
  return psnrOf(sum / double(n));
}

// Chroma PSNR of a '420v' decode against a source whose chroma has the same
// layout.
inline double chromaPSNR(const PixelBuffer& a, const PixelBuffer& b) {
  double sum = 0;
  size_t n = 0;
  for (size_t y = 0; y < a.heightOfPlane(1); ++y) {
    const uint8_t* ra = a.baseAddressOfPlane(1) + y * a.bytesPerRowOfPlane(1);
    const uint8_t* rb = b.baseAddressOfPlane(1) + y * b.bytesPerRowOfPlane(1);
    for (size_t x = 0; x < 2 * a.widthOfPlane(1); ++x) {
      double d = double(ra[x]) - double(rb[x]);
      sum += d * d;
      ++n;
    }
  }
  return psnrOf(sum / double(n));
}

struct Output {
  Status status = 0;
  uint32_t flags = 0;
  SampleBufferRef sample;
  int64_t order = 0;  // the frame's submission number
};

// Collects handler calls; safe to feed from the output thread.
class Collector {
 public:
  EncodeOutputHandler handler(int64_t order) {
    return [this, order](Status s, uint32_t f, SampleBufferRef sample) {
      std::lock_guard lock(mutex_);
      outputs_.push_back({s, f, std::move(sample), order});
      threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
    };
  }
  bool waitFor(size_t n, int ms = 5000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return outputs_.size() >= n; });
  }
  std::vector<Output> outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Output> outputs_;
  std::vector<std::thread::id> threads_;
};

inline clock::TimeValue ptsOf(int frame) {
  return clock::TimeValue::make(int64_t(frame + 1) * 16'666'667, clock::kNanosecondTimescale);
}
inline clock::TimeValue frameDuration() {
  return clock::TimeValue::make(16'666'667, clock::kNanosecondTimescale);
}

inline CompressionSessionRef makeSession(FourCC codec, int w, int h, double bitrate = 4e6,
                                         bool main444 = false) {
  auto made = CompressionSession::create(w, h, codec, {true, true});
  if (!made) return nullptr;
  auto& s = *made.session;
  s.setProperty(kPropRealTime, true);
  s.setProperty(kPropAllowFrameReordering, false);
  s.setProperty(kPropAverageBitRate, bitrate);
  s.setProperty(kPropExpectedFrameRate, 60.0);
  if (main444) s.setProperty(kPropProfileLevel, kProfileHEVCMain444AutoLevel);
  if (s.prepare() != kStatusOK) return nullptr;
  return made.session;
}

// True when the sample carries NotSync = true.
inline bool notSync(const SampleBuffer& sample) {
  const std::vector<Dict>* att = sample.sampleAttachments();
  if (!att || att->empty()) return false;
  auto it = att->front().find(kSampleAttachmentNotSync);
  return it != att->front().end() && it->second.asBool().value_or(false);
}

inline std::optional<int64_t> ltrToken(const SampleBuffer& sample) {
  const std::vector<Dict>* att = sample.sampleAttachments();
  if (!att || att->empty()) return std::nullopt;
  auto it = att->front().find(kSampleAttachmentRequireLTRAcknowledgementToken);
  if (it == att->front().end()) return std::nullopt;
  return it->second.asInt();
}

// Decodes one sample synchronously; null on any failure.
inline PixelBufferRef decodeOne(DecompressionSession& d, const SampleBuffer& s, Status* st = nullptr) {
  PixelBufferRef image;
  Status handlerStatus = -1;
  Status call = d.decode(s, 0, [&](Status hs, PixelBufferRef img) {
    handlerStatus = hs;
    image = std::move(img);
  });
  if (st) *st = call != 0 ? call : handlerStatus;
  return image;
}

}  // namespace codec_test
