// Conversion throughput of a moving 3024 × 1890 desktop-like picture:
// BGRA → '420v' through the parallel converter, BGRA → '444v', and a 1920 ×
// 1080 letterboxed pixel transfer as the camera uses it. Prints per-frame
// times (p50, p99) and the pixel rate against the 120 Hz target.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/media/converter420.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/pixel_transfer.h"

namespace {

using plat::media::PixelBuffer;
using plat::media::PixelBufferRef;

constexpr size_t kW = 3024, kH = 1890;

// The casts keep the low eight bits, so values wrap at 256 and every frame number gives a
// different picture: the first pixel is 0, 0, 0 in frame 0 and 7, 1, 3 in frame 1. Rows are
// stepped by bytesPerRow, which may be more than width × 4.
void paint(PixelBuffer& pb, int frame) {
  uint8_t* base = pb.baseAddress();
  for (size_t y = 0; y < pb.height(); ++y) {
    uint8_t* row = base + y * pb.bytesPerRow();
    for (size_t x = 0; x < pb.width(); ++x) {
      row[4 * x] = uint8_t(x + frame * 7);
      row[4 * x + 1] = uint8_t(y * 3 + frame);
      row[4 * x + 2] = uint8_t((x ^ y) + frame * 3);
      row[4 * x + 3] = 255;
    }
  }
}

struct Figures {
  double p50, p99, mean;
};

// Only the call to fn lies between the two clock readings; storing the time comes after, into
// space reserved up front so that no growth of the vector falls between frames.
template <typename Fn>
Figures measure(int frames, Fn fn) {
  std::vector<double> ms;
  ms.reserve(frames);
  for (int i = 0; i < frames; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn(i);
    auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  double sum = 0;
  for (double v : ms) sum += v;
  std::sort(ms.begin(), ms.end());
  // Both indexes round down: 600 runs take the sorted times 300 and 594, while 10 runs take 5 and
  // 9, so in a short measurement p99 is simply the slowest run.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], sum / ms.size()};
}

void print(const char* name, const Figures& f, double pixels) {
  std::printf("%-28s p50 %7.3f ms  p99 %7.3f ms  mean %7.3f ms  %8.1f Mpx/s\n", name, f.p50, f.p99, f.mean,
              pixels / (f.mean * 1e-3) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  // Painted before any timing, so the cost of painting is in no figure. Cycling through four
  // pictures keeps successive runs from reading the same source.
  std::vector<PixelBufferRef> sources;
  for (int i = 0; i < 4; ++i) {
    auto r = PixelBuffer::create(plat::media::kPixelFormatBGRA, kW, kH);
    if (!r) return 1;
    paint(*r.buffer, i);
    sources.push_back(r.buffer);
  }
  auto nv12 = PixelBuffer::create(plat::media::kPixelFormat420v, kW, kH).buffer;
  auto yuv444 = PixelBuffer::create(plat::media::kPixelFormat444v, kW, kH).buffer;
  auto cam = PixelBuffer::create(plat::media::kPixelFormat420v, 1920, 1080).buffer;
  auto conv = plat::media::Converter420::create();
  auto xfer = plat::media::PixelTransfer::create();
  if (!nv12 || !yuv444 || !cam || !conv || !xfer) return 1;
  // The source is 1.6 times as wide as high and the camera picture 1.78 times, so at full height
  // it covers 1728 of the 1920 columns.
  xfer->setLetterbox();

  const double px = double(kW) * kH;
  std::printf("converter threads: %u, frames: %d, picture %zux%zu\n", conv->threadCount(), frames, kW, kH);
  auto f420 = measure(frames, [&](int i) { conv->convert(*sources[i % 4], *nv12); });
  print("BGRA->420v (parallel)", f420, px);
  auto f444 = measure(frames, [&](int i) { conv->convert(*sources[i % 4], *yuv444); });
  print("BGRA->444v (parallel)", f444, px);
  // A tenth of the frames, but never under ten: 600 gives 60, and 50 gives 10. One call covers
  // rows 0 to kH and bypasses the converter object.
  auto fone = measure(std::max(frames / 10, 10), [&](int i) {
    const auto& s = *sources[i % 4];
    plat::media::convertBGRATo420Rows({s.baseAddress(), s.bytesPerRow(), kW, kH},
                                      {nv12->baseAddressOfPlane(0), nv12->bytesPerRowOfPlane(0),
                                       nv12->baseAddressOfPlane(1), nv12->bytesPerRowOfPlane(1)},
                                      plat::media::YCbCrRange::video, 0, kH);
  });
  print("BGRA->420v (one thread)", fone, px);
  auto fx = measure(std::max(frames / 10, 10), [&](int i) { xfer->transfer(*sources[i % 4], *cam); });
  print("transfer BGRA->1080p 420v", fx, px);
  // Reads the picture the conversions above left in nv12, so it has to run after them.
  auto fy = measure(std::max(frames / 10, 10), [&](int) { xfer->transfer(*nv12, *cam); });
  print("transfer 420v->1080p 420v", fy, px);
  // The camera's cases: host pictures at 30 Hz into the selected format.
  auto y420 = PixelBuffer::create(plat::media::kPixelFormatY420, 1280, 720).buffer;
  auto hd = PixelBuffer::create(plat::media::kPixelFormat420v, 1920, 1080).buffer;
  auto hd720 = PixelBuffer::create(plat::media::kPixelFormat420v, 1280, 720).buffer;
  auto hd2 = PixelBuffer::create(plat::media::kPixelFormat420v, 1920, 1080).buffer;
  if (!y420 || !hd || !hd720 || !hd2) return 1;
  // Fills hd, which the next two measurements use as their source. The camera rows count
  // destination pixels, unlike the two transfers above, which count the desktop picture's.
  auto fc1 = measure(std::max(frames / 10, 10), [&](int) { xfer->transfer(*y420, *hd); });
  print("camera y420 720p->1080p", fc1, 1920.0 * 1080);
  auto fc2 = measure(std::max(frames / 10, 10), [&](int) { xfer->transfer(*hd, *hd720); });
  print("camera 420v 1080p->720p", fc2, 1280.0 * 720);
  auto fc3 = measure(std::max(frames / 10, 10), [&](int) { xfer->transfer(*hd, *hd2); });
  print("camera 420v 1080p same size", fc3, 1920.0 * 1080);
  // 5,715,360 pixels 120 times a second make 685.8 Mpx/s, with 8.333 ms for each frame.
  std::printf("target 120 Hz: %.1f Mpx/s (%.3f ms per frame)\n", px * 120 / 1e6, 1000.0 / 120);
  std::printf("RESULT convms=%.3f conv444ms=%.3f onethreadms=%.3f\n", f420.p50, f444.p50, fone.p50);
  return 0;
}
