// Encoder figures of the stream path on a moving 3024 × 1890 desktop-like
// picture, as the pipeline drives the encoders: every session is handed its
// stripe of the BGRA picture (a view, not a copy) and converts it on its own
// output thread, the stripes of a frame encode at the same time, and one
// frame is in the encoders at a time.
//
// A frame's latency runs from the submission of its first stripe to the
// last stripe's output handler, conversion included. Frames/s is frames over
// the sum of those spans: the painter is not in it. The painter works like
// a compositor beside the encoders: while frame i is being encoded it
// paints frame i + 1 into the other of two buffers (only the rows of the
// window that moved, copied on one core), and frame i + 1 is submitted once
// both are done.
//
// Runs: (a) one H.264 session over the whole picture, (b) two H.264 stripe
// sessions (960 + 930 rows, as the stripe layout cuts 1890 rows), (c) two
// HEVC stripe sessions, (d) run (b) paced at 120 Hz: frame i is due at
// start + i/120 s and is submitted then, or when the frame before it is done
// if that is later (the pipeline holds a frame back while one is in the
// encoders); it is late when its latency is above one frame interval
// (8.33 ms), and behind when it had to wait for the frame before it. Every
// session gets the properties the pipeline sets (real time, no reordering,
// the stripe's share of 40 Mbit/s with the data rate limit of 1.5 × that in
// any second, LTR, 120 frames/s, BT.709). After each run the stripes are
// decoded and compared with the source pictures (mean luma PSNR), so a
// speed-up that costs quality shows.
//
// Ends with: RESULT convms=<p50 of the converter over the whole picture>
// h264onep50ms=<a> h264twop50ms=<b> hevctwop50ms=<c> ratio=<b/a>
// h264onefps= h264twofps= hevctwofps= h264twop99ms= hevctwop99ms=
// late120=<late frames of run d> behind120=<frames of run d that waited>
// paced120p99ms= h264twopsnr= hevctwopsnr= h264twombps= hevctwombps=
// (Mbit/s of the output at 120 frames/s)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/compression_session.h"
#include "platform/media/converter420.h"
#include "platform/media/decompression_session.h"
#include "platform/media/pixel_buffer.h"

namespace {

using namespace plat;
using namespace plat::media;
using Clock = std::chrono::steady_clock;

constexpr int kW = 3024, kH = 1890;
constexpr double kTotalBitrate = 40e6;
constexpr double kFps = 120;
constexpr double kFrameMs = 1000.0 / kFps;
int kFrames = 600;  // the first argument may ask for fewer, for a quick look

double msSince(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// A desktop: a soft wallpaper, a static window full of "text", and a second
// window that slides 12 px per frame and scrolls its own text 3 px, so every
// frame has new content in a part of the screen as a real session does
// (every 100 frames the window jumps back to the left).
class Desktop {
 public:
  static constexpr int kWinW = 1100, kWinH = 1200, kWinY = 400, kScrollPeriod = 400;

  Desktop() : base_(size_t(kW) * kH * 4), page_(size_t(kWinW) * (kWinH + 3 * kScrollPeriod) * 4) {
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        uint8_t* p = &base_[(size_t(y) * kW + x) * 4];
        p[0] = uint8_t(120 + x * 80 / kW);
        p[1] = uint8_t(60 + y * 90 / kH);
        p[2] = uint8_t(40 + (x + y) * 60 / (kW + kH));
        p[3] = 255;
      }
    }
    drawStaticWindow(base_.data(), size_t(kW) * 4);
    // The sliding window's whole scroll range, drawn once: painting a frame
    // is then copying rows.
    uint8_t* page = page_.data();
    size_t pageBpr = size_t(kWinW) * 4;
    int pageH = kWinH + 3 * kScrollPeriod;
    for (int y = 0; y < pageH; ++y) {
      for (int x = 0; x < kWinW; ++x) {
        uint8_t v = glyph(x, y, kWinW);
        uint8_t* px = page + size_t(y) * pageBpr + size_t(x) * 4;
        px[0] = px[1] = px[2] = v;
        px[3] = 255;
      }
    }
  }

  static int windowX(int frame) { return 1500 + (frame * 12) % 1200; }
  static int scroll(int frame) { return (frame % kScrollPeriod) * 3; }

  // Paints frame `frame` into a buffer that holds frame `previous` (or
  // anything, when previous < 0): only the rows and columns the sliding
  // window covers in either are touched.
  void paint(PixelBuffer& pb, int frame, int previous) const {
    uint8_t* dst = pb.baseAddress();
    size_t bpr = pb.bytesPerRow();
    if (previous < 0) {
      for (int y = 0; y < kH; ++y) {
        std::memcpy(dst + size_t(y) * bpr, &base_[size_t(y) * kW * 4], size_t(kW) * 4);
      }
    } else {
      int x0 = windowX(previous);
      int w = std::min(kW, x0 + kWinW) - x0;
      for (int y = kWinY; y < std::min(kH, kWinY + kWinH); ++y) {
        std::memcpy(dst + size_t(y) * bpr + size_t(x0) * 4, &base_[(size_t(y) * kW + size_t(x0)) * 4],
                    size_t(w) * 4);
      }
    }
    int x0 = windowX(frame);
    int w = std::min(kW, x0 + kWinW) - x0;
    int top = scroll(frame);
    for (int y = 0; y < std::min(kWinH, kH - kWinY); ++y) {
      uint8_t* row = dst + size_t(kWinY + y) * bpr + size_t(x0) * 4;
      if (y < 40) {
        std::memset(row, 215, size_t(w) * 4);
      } else {
        std::memcpy(row, &page_[size_t(top + y) * kWinW * 4], size_t(w) * 4);
      }
    }
  }

 private:
  // Glyph-like marks: a deterministic hash of the cell.
  static uint8_t glyph(int tx, int ty, int w) {
    if (ty % 28 >= 16 || tx <= 30 || tx >= w - 40) return 250;
    uint32_t cell = uint32_t(tx / 9) * 2654435761u ^ uint32_t(ty / 28) * 40503u;
    uint32_t bit = (cell >> ((tx % 9) + (ty % 16))) & 1u;
    return bit ? 30 : 250;
  }

  static void drawStaticWindow(uint8_t* base, size_t bpr) {
    constexpr int x0 = 200, y0 = 150, w = 1300, h = 1500;
    for (int y = y0; y < y0 + h; ++y) {
      uint8_t* row = base + size_t(y) * bpr;
      for (int x = x0; x < x0 + w; ++x) {
        uint8_t* px = row + size_t(x) * 4;
        uint8_t v = y - y0 < 40 ? 215 : glyph(x - x0, y - y0, w);
        px[0] = px[1] = px[2] = v;
        px[3] = 255;
      }
    }
  }

  std::vector<uint8_t> base_;
  std::vector<uint8_t> page_;
};

// Two picture buffers, frame i in buffer i % 2, with a painter thread that
// paints the next frame while the current one is encoded.
class Pictures {
 public:
  Pictures() : painter_([this] { paintLoop(); }) {
    for (auto& b : bgra_) b = PixelBuffer::create(kPixelFormatBGRA, kW, kH).buffer;
  }
  ~Pictures() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    painter_.join();
  }

  // Starts a run with frames 0 and 1 in their buffers, once the painter
  // has finished what the last run asked of it.
  void restart() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ready_ >= asked_; });
    desktop_.paint(*bgra_[0], 0, -1);
    desktop_.paint(*bgra_[1], 1, -1);
    ready_ = 1;
    asked_ = 1;
  }
  // Frame i (painted by then); asks for frame i + 1 to be painted into the
  // other buffer, which frame i - 1 held.
  const PixelBuffer& frame(int i) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ready_ >= i; });
    if (asked_ < i + 1) {
      asked_ = i + 1;
      cv_.notify_all();
    }
    return *bgra_[size_t(i % 2)];
  }

 private:
  void paintLoop() {
    for (;;) {
      int next = 0;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || asked_ > ready_; });
        if (stopping_) return;
        next = ready_ + 1;
      }
      desktop_.paint(*bgra_[size_t(next % 2)], next, next - 2);
      {
        std::lock_guard lock(mutex_);
        ready_ = next;
      }
      cv_.notify_all();
    }
  }

  Desktop desktop_;
  PixelBufferRef bgra_[2];
  std::mutex mutex_;
  std::condition_variable cv_;
  int ready_ = -1;  // the highest frame painted
  int asked_ = -1;  // the highest frame asked for
  bool stopping_ = false;
  std::thread painter_;
};

struct Stripe {
  int y, h;
};

struct Run {
  std::string name;
  std::vector<double> latencyMs;
  double busyMs = 0;  // the sum of the frames' spans
  size_t bytes = 0;
  int late = 0;
  int behind = 0;
  double psnr = 0;
  bool paced = false;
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
  s.setProperty(kPropDataRateLimits, Array{int64_t(bitrate * 1.5 / 8), 1.0});
  s.setProperty(kPropEnableLTR, true);
  s.setProperty(kPropMaxKeyFrameInterval, 100000);
  s.setProperty(kPropExpectedFrameRate, kFps);
  s.setProperty(kPropColorPrimaries, kColorBT709);
  s.setProperty(kPropTransferFunction, kColorBT709);
  s.setProperty(kPropYCbCrMatrix, kColorBT709);
  if (s.prepare() != 0) return nullptr;
  return made.session;
}

// A stripe of a BGRA picture as its own buffer, without copying.
PixelBufferRef stripeOf(const PixelBuffer& pb, const Stripe& s) {
  uint8_t* base = pb.baseAddress() + size_t(s.y) * pb.bytesPerRow();
  return PixelBuffer::createWithBytes(kPixelFormatBGRA, kW, size_t(s.h), base, pb.bytesPerRow())
      .buffer;
}

// Mean luma PSNR of the decoded stripes against the pictures, painted and
// converted once more.
double decodedPSNR(const std::vector<Stripe>& stripes,
                   const std::vector<std::vector<SampleBufferRef>>& samples) {
  std::vector<DecompressionSessionRef> decoders;
  for (size_t k = 0; k < stripes.size(); ++k) {
    if (samples[k].empty() || !samples[k][0]) return 0;
    auto dec = DecompressionSession::create(samples[k][0]->formatDescription());
    if (!dec) return 0;
    decoders.push_back(dec.session);
  }
  Desktop desktop;
  auto bgra = PixelBuffer::create(kPixelFormatBGRA, kW, kH).buffer;
  auto reference = PixelBuffer::create(kPixelFormat420v, kW, kH).buffer;
  auto converter = Converter420::create();
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < samples[0].size(); ++i) {
    desktop.paint(*bgra, int(i), i == 0 ? -1 : int(i) - 1);
    converter->convert(*bgra, *reference);
    for (size_t k = 0; k < stripes.size(); ++k) {
      if (!samples[k][i]) continue;
      PixelBufferRef image;
      decoders[k]->decode(*samples[k][i], 0, [&](Status, PixelBufferRef img) { image = std::move(img); });
      if (!image) continue;
      double se = 0;
      for (int y = 0; y < stripes[k].h; ++y) {
        const uint8_t* a = image->baseAddressOfPlane(0) + size_t(y) * image->bytesPerRowOfPlane(0);
        const uint8_t* b =
            reference->baseAddressOfPlane(0) + size_t(stripes[k].y + y) * reference->bytesPerRowOfPlane(0);
        for (int x = 0; x < kW; ++x) {
          double d = double(a[x]) - double(b[x]);
          se += d * d;
        }
      }
      double mse = se / (double(kW) * stripes[k].h);
      sum += mse <= 1e-10 ? 99.0 : 10 * std::log10(65025.0 / mse);
      ++count;
    }
  }
  return count ? sum / double(count) : 0;
}

Run encodeRun(const char* name, FourCC codec, const std::vector<Stripe>& stripes, Pictures& pictures,
              bool paced) {
  Run run;
  run.name = name;
  run.paced = paced;
  std::vector<CompressionSessionRef> sessions;
  for (const Stripe& s : stripes) {
    sessions.push_back(makeStripeSession(codec, kW, s.h, std::round(kTotalBitrate * s.h / kH)));
    if (!sessions.back()) return run;
  }
  std::vector<std::vector<SampleBufferRef>> samples(stripes.size(),
                                                    std::vector<SampleBufferRef>(size_t(kFrames)));
  std::mutex mutex;
  std::condition_variable cv;
  auto frameTime = std::chrono::nanoseconds(int64_t(1e9 / kFps));
  pictures.restart();
  auto runStart = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    const PixelBuffer& picture = pictures.frame(i);
    Clock::time_point due = runStart + i * frameTime;
    if (paced) {
      if (Clock::now() > due + std::chrono::milliseconds(1)) ++run.behind;
      std::this_thread::sleep_until(due);
    }
    std::vector<PixelBufferRef> views;
    for (const Stripe& s : stripes) views.push_back(stripeOf(picture, s));
    size_t remaining = stripes.size();
    Clock::time_point lastOut;
    auto pts = clock::TimeValue::make(int64_t(i + 1) * 8'333'333, clock::kNanosecondTimescale);
    auto dur = clock::TimeValue::make(8'333'333, clock::kNanosecondTimescale);
    auto t0 = Clock::now();
    for (size_t k = 0; k < stripes.size(); ++k) {
      Status st = sessions[k]->encode(views[k], pts, dur, {},
                                      [&, k, i](Status, uint32_t, SampleBufferRef sample) {
                                        auto t = Clock::now();
                                        std::lock_guard lock(mutex);
                                        if (sample) run.bytes += sample->totalSampleSize();
                                        samples[k][size_t(i)] = std::move(sample);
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
    double span = msSince(t0, lastOut);
    run.latencyMs.push_back(span);
    run.busyMs += span;
    if (paced && span > kFrameMs) ++run.late;
  }
  for (auto& s : sessions) {
    s->completeFrames();
    s->invalidate();
  }
  run.psnr = decodedPSNR(stripes, samples);
  return run;
}

double fpsOf(const Run& r) { return r.busyMs > 0 ? double(r.latencyMs.size()) * 1000 / r.busyMs : 0.0; }

double mbpsOf(const Run& r) {
  return r.latencyMs.empty() ? 0.0 : double(r.bytes) * 8 * kFps / double(r.latencyMs.size()) / 1e6;
}

void print(const Run& r) {
  double mean = 0;
  for (double v : r.latencyMs) mean += v;
  if (!r.latencyMs.empty()) mean /= double(r.latencyMs.size());
  std::printf("%-20s p50 %6.2f ms  p99 %6.2f ms  mean %6.2f ms  ", r.name.c_str(),
              percentile(r.latencyMs, 0.5), percentile(r.latencyMs, 0.99), mean);
  if (r.paced) {
    std::printf("late %3d behind %3d   ", r.late, r.behind);
  } else {
    std::printf("%6.1f frames/s  ", fpsOf(r));
  }
  std::printf("%6.2f Mbit/s at 120 Hz  PSNR %5.2f dB\n", mbpsOf(r), r.psnr);
}

// The converter on its own over the whole picture, for convms.
std::vector<double> conversionTimes() {
  Desktop desktop;
  auto bgra = PixelBuffer::create(kPixelFormatBGRA, kW, kH).buffer;
  auto nv12 = PixelBuffer::create(kPixelFormat420v, kW, kH).buffer;
  auto converter = Converter420::create();
  std::vector<double> ms;
  for (int i = 0; i < 60; ++i) {
    desktop.paint(*bgra, i, i == 0 ? -1 : i - 1);
    auto t0 = Clock::now();
    converter->convert(*bgra, *nv12);
    ms.push_back(msSince(t0, Clock::now()));
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kFrames = std::max(1, std::atoi(argv[1]));
  std::printf("picture %dx%d, %d frames per run, %.0f Mbit/s total, %u cores\n", kW, kH, kFrames,
              kTotalBitrate / 1e6, std::thread::hardware_concurrency());
  std::vector<double> conv = conversionTimes();
  Pictures pictures;
  const std::vector<Stripe> whole = {{0, kH}};
  const std::vector<Stripe> two = {{0, 960}, {960, kH - 960}};
  Run one = encodeRun("h264 one session", kCodecH264, whole, pictures, false);
  Run h264 = encodeRun("h264 two stripes", kCodecH264, two, pictures, false);
  Run hevc = encodeRun("hevc two stripes", kCodecHEVC, two, pictures, false);
  Run paced = encodeRun("h264 two at 120 Hz", kCodecH264, two, pictures, true);
  double conv50 = percentile(conv, 0.5);
  std::printf("converter BGRA->420v, whole picture: p50 %6.2f ms  p99 %6.2f ms\n", conv50,
              percentile(conv, 0.99));
  std::printf("latency: first stripe submitted to last stripe out, conversion in the sessions\n");
  print(one);
  print(h264);
  print(hevc);
  print(paced);
  double a = percentile(one.latencyMs, 0.5);
  double b = percentile(h264.latencyMs, 0.5);
  double c = percentile(hevc.latencyMs, 0.5);
  std::printf(
      "RESULT convms=%.3f h264onep50ms=%.3f h264twop50ms=%.3f hevctwop50ms=%.3f ratio=%.3f "
      "h264onefps=%.1f h264twofps=%.1f hevctwofps=%.1f h264twop99ms=%.3f hevctwop99ms=%.3f "
      "late120=%d behind120=%d paced120p99ms=%.3f h264twopsnr=%.2f hevctwopsnr=%.2f h264twombps=%.2f "
      "hevctwombps=%.2f\n",
      conv50, a, b, c, a > 0 ? b / a : 0.0, fpsOf(one), fpsOf(h264), fpsOf(hevc),
      percentile(h264.latencyMs, 0.99), percentile(hevc.latencyMs, 0.99), paced.late, paced.behind,
      percentile(paced.latencyMs, 0.99), h264.psnr, hevc.psnr, mbpsOf(h264), mbpsOf(hevc));
  return 0;
}
