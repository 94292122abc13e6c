// Convert-and-encode figures of the stream path: a moving 3024 × 1890
// desktop-like picture, converted BGRA → '420v' once per frame and encoded
// for 600 frames (a) by one H.264 session over the whole picture, (b) by two
// H.264 stripe sessions side by side (960 + 930 rows, as the stripe layout
// cuts 1890 rows) and (c) by two HEVC stripe sessions. One frame is in the
// encoders at a time, as in the pipeline; a frame's latency runs from the
// submission of its first stripe to the last stripe's output handler.
//
// Ends with: RESULT convms=<x> h264onep50ms=<a> h264twop50ms=<b>
// hevctwop50ms=<c> ratio=<b/a>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/compression_session.h"
#include "platform/media/converter420.h"
#include "platform/media/pixel_buffer.h"

namespace {

using namespace plat;
using namespace plat::media;
using Clock = std::chrono::steady_clock;

constexpr int kW = 3024, kH = 1890;
int kFrames = 600;  // the first argument may ask for fewer, for a quick look
constexpr double kTotalBitrate = 40e6;

double msSince(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// A desktop: a soft wallpaper, a static window full of "text", and a second
// window that slides 12 px per frame and scrolls its own text, so every
// frame has new content in a part of the screen as a real session does.
class Desktop {
 public:
  Desktop() : base_(size_t(kW) * kH * 4) {
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        uint8_t* p = &base_[(size_t(y) * kW + x) * 4];
        p[0] = uint8_t(120 + x * 80 / kW);
        p[1] = uint8_t(60 + y * 90 / kH);
        p[2] = uint8_t(40 + (x + y) * 60 / (kW + kH));
        p[3] = 255;
      }
    }
    drawWindow(base_.data(), 200, 150, 1300, 1500, 0);
  }

  void paint(PixelBuffer& pb, int frame) {
    uint8_t* dst = pb.baseAddress();
    size_t bpr = pb.bytesPerRow();
    for (int y = 0; y < kH; ++y) std::memcpy(dst + size_t(y) * bpr, &base_[size_t(y) * kW * 4], size_t(kW) * 4);
    int x = 1500 + (frame * 12) % 1200;
    drawWindowInto(dst, bpr, x, 400, 1100, 1200, frame * 3);
  }

 private:
  void drawWindow(uint8_t* p, int x0, int y0, int w, int h, int scroll) {
    drawWindowInto(p, size_t(kW) * 4, x0, y0, w, h, scroll);
  }

  static void drawWindowInto(uint8_t* base, size_t bpr, int x0, int y0, int w, int h, int scroll) {
    for (int y = y0; y < std::min(kH, y0 + h); ++y) {
      uint8_t* row = base + size_t(y) * bpr;
      int ty = y - y0 + scroll;
      bool titleBar = y - y0 < 40;
      for (int x = x0; x < std::min(kW, x0 + w); ++x) {
        uint8_t* px = row + size_t(x) * 4;
        int tx = x - x0;
        uint8_t v = 250;
        if (titleBar) {
          v = 215;
        } else if (ty % 28 < 16 && tx > 30 && tx < w - 40) {
          // Glyph-like marks: a deterministic hash of the cell.
          uint32_t cell = uint32_t(tx / 9) * 2654435761u ^ uint32_t(ty / 28) * 40503u;
          uint32_t bit = (cell >> ((tx % 9) + (ty % 16))) & 1u;
          v = bit ? 30 : 250;
        }
        px[0] = px[1] = px[2] = v;
        px[3] = 255;
      }
    }
  }

  std::vector<uint8_t> base_;
};

struct Stripe {
  int y, h;
};

struct Run {
  std::string name;
  std::vector<double> latencyMs;
  double seconds = 0;
  size_t bytes = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size())));
  return v[i];
}

CompressionSessionRef makeStripeSession(FourCC codec, int w, int h, double bitrate) {
  auto made = CompressionSession::create(w, h, codec, {true, true});
  if (!made) {
    std::fprintf(stderr, "session create failed %d\n", made.status);
    return nullptr;
  }
  auto& s = *made.session;
  s.setProperty(kPropRealTime, true);
  s.setProperty(kPropAllowFrameReordering, false);
  s.setProperty(kPropAverageBitRate, bitrate);
  s.setProperty(kPropEnableLTR, true);
  s.setProperty(kPropMaxKeyFrameInterval, 100000);
  s.setProperty(kPropExpectedFrameRate, 120.0);
  s.setProperty(kPropColorPrimaries, kColorBT709);
  s.setProperty(kPropTransferFunction, kColorBT709);
  s.setProperty(kPropYCbCrMatrix, kColorBT709);
  if (s.prepare() != 0) return nullptr;
  return made.session;
}

class Converted {
 public:
  Converted()
      : bgra_(PixelBuffer::create(kPixelFormatBGRA, kW, kH).buffer),
        nv12_(PixelBuffer::create(kPixelFormat420v, kW, kH).buffer),
        converter_(Converter420::create()) {
    nv12_->setBT709Attachments();
  }
  // Paints frame i and converts it; returns the conversion time.
  double next(int i) {
    desktop_.paint(*bgra_, i);
    auto t0 = Clock::now();
    converter_->convert(*bgra_, *nv12_);
    double ms = msSince(t0, Clock::now());
    convMs_.push_back(ms);
    return ms;
  }
  const PixelBufferRef& picture() const { return nv12_; }
  const std::vector<double>& convMs() const { return convMs_; }
  unsigned converterThreads() const { return converter_->threadCount(); }

 private:
  Desktop desktop_;
  PixelBufferRef bgra_;
  PixelBufferRef nv12_;
  std::unique_ptr<Converter420> converter_;
  std::vector<double> convMs_;
};

// A stripe of the converted picture as its own buffer, without copying.
PixelBufferRef wrap(const PixelBuffer& pb, const Stripe& s) {
  std::vector<PlaneSpec> planes = {
      {pb.baseAddressOfPlane(0) + size_t(s.y) * pb.bytesPerRowOfPlane(0), size_t(kW), size_t(s.h),
       pb.bytesPerRowOfPlane(0)},
      {pb.baseAddressOfPlane(1) + size_t(s.y / 2) * pb.bytesPerRowOfPlane(1), size_t(kW / 2),
       size_t(s.h / 2), pb.bytesPerRowOfPlane(1)},
  };
  auto made = PixelBuffer::createWithPlanarBytes(kPixelFormat420v, kW, size_t(s.h), planes);
  if (made) pb.propagateAttachments(*made.buffer);
  return made.buffer;
}

Run encodeRun(const char* name, FourCC codec, const std::vector<Stripe>& stripes, Converted& pictures) {
  Run run;
  run.name = name;
  std::vector<CompressionSessionRef> sessions;
  for (const Stripe& s : stripes) {
    sessions.push_back(makeStripeSession(codec, kW, s.h, kTotalBitrate * s.h / kH));
    if (!sessions.back()) return run;
  }
  std::mutex mutex;
  std::condition_variable cv;
  auto runStart = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    pictures.next(i);
    std::vector<PixelBufferRef> views;
    for (const Stripe& s : stripes) views.push_back(wrap(*pictures.picture(), s));
    size_t remaining = stripes.size();
    Clock::time_point lastOut;
    auto t0 = Clock::now();
    for (size_t k = 0; k < stripes.size(); ++k) {
      auto pts = clock::TimeValue::make(int64_t(i + 1) * 8'333'333, clock::kNanosecondTimescale);
      auto dur = clock::TimeValue::make(8'333'333, clock::kNanosecondTimescale);
      Status st = sessions[k]->encode(views[k], pts, dur, {},
                                      [&](Status, uint32_t, SampleBufferRef sample) {
                                        auto t = Clock::now();
                                        std::lock_guard lock(mutex);
                                        if (sample) run.bytes += sample->totalSampleSize();
                                        lastOut = t;
                                        --remaining;
                                        cv.notify_all();
                                      });
      if (st != 0) {
        std::lock_guard lock(mutex);
        --remaining;
      }
    }
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return remaining == 0; });
    run.latencyMs.push_back(msSince(t0, lastOut));
  }
  run.seconds = msSince(runStart, Clock::now()) / 1000;
  for (auto& s : sessions) {
    s->completeFrames();
    s->invalidate();
  }
  return run;
}

void print(const Run& r) {
  std::printf("%-22s encode p50 %7.2f ms  p99 %7.2f ms  mean %7.2f ms  %6.1f frames/s  %7.2f Mbit/s at 120 Hz\n",
              r.name.c_str(), percentile(r.latencyMs, 0.5), percentile(r.latencyMs, 0.99),
              [&] {
                double s = 0;
                for (double v : r.latencyMs) s += v;
                return r.latencyMs.empty() ? 0.0 : s / double(r.latencyMs.size());
              }(),
              r.seconds > 0 ? double(r.latencyMs.size()) / r.seconds : 0.0,
              r.latencyMs.empty() ? 0.0 : double(r.bytes) * 8 * 120 / double(r.latencyMs.size()) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kFrames = std::max(1, std::atoi(argv[1]));
  Converted pictures;
  std::printf("picture %dx%d, %d frames per run, %.0f Mbit/s total, converter threads %u\n", kW, kH,
              kFrames, kTotalBitrate / 1e6, pictures.converterThreads());
  Run one = encodeRun("h264 one session", kCodecH264, {{0, kH}}, pictures);
  Run two = encodeRun("h264 two stripes", kCodecH264, {{0, 960}, {960, kH - 960}}, pictures);
  Run hevc = encodeRun("hevc two stripes", kCodecHEVC, {{0, 960}, {960, kH - 960}}, pictures);
  double conv50 = percentile(pictures.convMs(), 0.5);
  std::printf("conversion BGRA->420v   p50 %7.2f ms  p99 %7.2f ms  %8.1f Mpx/s\n", conv50,
              percentile(pictures.convMs(), 0.99), double(kW) * kH / (conv50 * 1e-3) / 1e6);
  print(one);
  print(two);
  print(hevc);
  double a = percentile(one.latencyMs, 0.5);
  double b = percentile(two.latencyMs, 0.5);
  double c = percentile(hevc.latencyMs, 0.5);
  std::printf("RESULT convms=%.3f h264onep50ms=%.3f h264twop50ms=%.3f hevctwop50ms=%.3f ratio=%.3f\n",
              conv50, a, b, c, a > 0 ? b / a : 0.0);
  return 0;
}
