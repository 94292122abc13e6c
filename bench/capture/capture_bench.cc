// Capture at full size: a 3024 × 1890 display at 120 Hz with one window that
// moves at every refresh, captured in 420v for a while, then the same display
// with nothing moving. Prints frames per second, the compose-and-convert time
// per frame, the CPU per frame, and the idle CPU.
//
//   bench_capture [seconds]   (default 10 per phase)

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/capture_stream.h"
#include "platform/capture/shareable_content.h"
#include "platform/clock/clock.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/display_link.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/window.h"
#include "platform/runtime/serial_queue.h"

using namespace plat;

namespace {

// User plus system time of all threads of this process, so a phase's figure includes the window
// mover and the bench's own polling, not just the capture.
double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Takes microseconds, returns milliseconds. The vector comes by value because it is sorted here.
// The rank is rounded to the nearest index: with 4 values and p = 0.5, 0.5 × 3 + 0.5 = 2 picks the
// third smallest.
double percentile(std::vector<uint32_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i] / 1000.0;
}

// What one phase added: the counts and CPU time are differences between its end and its start, not
// running totals.
struct Phase {
  double seconds = 0;
  int64_t complete = 0, idle = 0, dropped = 0;
  double cpuSeconds = 0;
  std::vector<uint32_t> workUs;
};

// Measures one phase on a stream that is already running. The stream's and the handler's counters
// run on across phases, so each is read at both ends and subtracted.
Phase run(cap::CaptureStream& stream, std::atomic<int64_t>& complete, std::atomic<int64_t>& idle,
          double seconds) {
  // The result is thrown away on purpose: work times from warm-up or an earlier phase must not
  // enter this phase's percentiles.
  stream.takeFrameWorkTimes();
  const auto before = stream.stats();
  const int64_t c0 = complete.load(), i0 = idle.load();
  const double cpu0 = processCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  Phase p;
  // The time is checked once per 200 ms nap, so a phase can overrun by about one nap.
  while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto more = stream.takeFrameWorkTimes();
    p.workUs.insert(p.workUs.end(), more.begin(), more.end());
  }
  // The measured length, not the requested one, is what the rates are divided by, which keeps the
  // overrun out of them.
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  p.cpuSeconds = processCpuSeconds() - cpu0;
  p.complete = complete.load() - c0;
  p.idle = idle.load() - i0;
  const auto after = stream.stats();
  p.dropped = (after.droppedNoBuffer - before.droppedNoBuffer) + (after.droppedQueueFull - before.droppedQueueFull);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one second: an argument that is not a number parses as 0 and becomes 1.
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
  // A private desktop, so the benchmark never disturbs a real one.
  char dir[] = "/tmp/bench-capture-XXXXXX";
  if (!mkdtemp(dir)) return 2;
  setenv("PLAT_DESKTOP", (std::string(dir) + "/desktop").c_str(), 1);
  if (auto e = desk::openDesktop()) {
    std::fprintf(stderr, "desktop: %s\n", e->description().c_str());
    return 2;
  }
  desk::admin::DisplaySpec spec;
  spec.name = "Bench";
  desk::Mode mode;
  // Two pixels per point: 1512 × 945 points make 3024 × 1890 pixels. The window below is placed in
  // points, while the stream is sized in pixels.
  mode.pointWidth = 1512;
  mode.pointHeight = 945;
  mode.pixelWidth = 3024;
  mode.pixelHeight = 1890;
  mode.refreshHz = 120;
  spec.modes = {mode};
  const desk::DisplayId display = desk::admin::addDisplay(spec);
  const Rect bounds = desk::bounds(display);
  const desk::WindowNumber window = desk::admin::addWindow(
      getpid(), "bench", display, Rect{{bounds.origin.x + 100, bounds.origin.y + 100}, {400, 300}}, 0, 1.0, true,
      0xFF3070C0u);
  // Zero is the failure value of both calls, so one check covers them.
  if (display == 0 || window == 0) {
    std::fprintf(stderr, "could not make the display or the window\n");
    return 2;
  }

  Error error;
  auto content = cap::currentShareableContent(false, true, &error);
  auto shareable = content ? content->display(display) : std::nullopt;
  if (!shareable) {
    std::fprintf(stderr, "display not shareable: %s\n", error.description().c_str());
    return 2;
  }
  cap::StreamConfiguration config;
  config.width = 3024;
  config.height = 1890;
  config.pixelFormat = cap::kFormat420v;
  config.colorMatrix = std::string(cap::kColorMatrixITU_R_709_2);
  config.minimumFrameInterval = clock::TimeValue::make(1, 120);
  config.queueDepth = 3;
  config.showsCursor = false;

  // Atomic because the handler adds to them on the sample queue while run() reads them on the main
  // thread.
  std::atomic<int64_t> complete{0}, idle{0};
  // The counters and the queue are declared before the stream, so they are destroyed after it; the
  // handler refers to the counters by reference.
  rt::SerialQueue samples("bench.frames", rt::Qos::userInteractive);
  cap::CaptureStream stream(cap::ContentFilter(*shareable), config);
  // A sample that carries an image counts as a complete frame, one without as idle.
  stream.addOutput(
      cap::OutputType::screen,
      [&](uint64_t, const media::SampleBufferRef& sample, cap::OutputType) {
        (sample->imageBuffer() ? complete : idle).fetch_add(1);
      },
      samples);
  std::atomic<bool> started{false};
  stream.startCapture([&](std::optional<Error> e) {
    if (e) std::fprintf(stderr, "start: %s\n", e->description().c_str());
    started = !e;
  });
  // Waits up to 200 × 10 ms = 2 s. A failed start leaves the flag false, so an error and a timeout
  // both end in the exit below.
  for (int i = 0; i < 200 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!started) return 1;

  // The window moves at every refresh, on the display's own grid, half a
  // period after the refresh: each frame then sees exactly one move.
  auto link = desk::DisplayLink::create(display);
  if (!link.link) return 2;
  // Once the link runs, only its callback touches this, so it needs no lock.
  int step = 0;
  link.link->start([&](uint64_t, uint64_t) {
    // The period at 120 Hz is about 8.3 ms, so 4 ms lands near its middle.
    std::this_thread::sleep_for(std::chrono::microseconds(4000));
    // Wrapping at 400 keeps the window wholly on the display: at step 399 its right edge is at 100
    // + 798 + 400 = 1298 of 1512 points and its bottom edge at 100 + 399 + 300 = 799 of 945.
    step = (step + 1) % 400;
    desk::setBounds(window, Rect{{bounds.origin.x + 100 + step * 2, bounds.origin.y + 100 + step}, {400, 300}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // first full frame and pool warm-up
  Phase moving = run(stream, complete, idle, seconds);
  link.link->stop();
  // Gives frames from the last moves time to pass, so they don't count in the still phase.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Phase still = run(stream, complete, idle, seconds);
  stream.stopCapture([](std::optional<Error>) {});

  const double fps = moving.complete / moving.seconds;
  const double p50 = percentile(moving.workUs, 0.50), p99 = percentile(moving.workUs, 0.99);
  // Without a complete frame there is nothing to divide by, and 0 is printed.
  const double cpuPerFrameMs = moving.complete ? moving.cpuSeconds * 1000 / double(moving.complete) : 0;
  // Percent of one core: 0.2 CPU seconds over 10 s gives 2.
  const double idleCpu = still.cpuSeconds / still.seconds * 100;
  std::printf("moving: %.1f s, %lld complete frames (%.1f/s), %lld idle, %lld dropped\n", moving.seconds,
              (long long)moving.complete, fps, (long long)moving.idle, (long long)moving.dropped);
  std::printf("moving: compose+convert per frame p50 %.3f ms, p99 %.3f ms; CPU %.3f ms per frame (%.1f%% of a core)\n",
              p50, p99, cpuPerFrameMs, moving.cpuSeconds / moving.seconds * 100);
  std::printf("still: %.1f s, %lld complete, %lld idle frames (%.1f/s); CPU %.2f%% of a core\n", still.seconds,
              (long long)still.complete, (long long)still.idle, still.idle / still.seconds, idleCpu);
  std::printf("RESULT fps=%.1f composep50ms=%.3f composep99ms=%.3f idlecpu=%.2f\n", fps, p50, p99, idleCpu);
  std::error_code ec;
  // The error_code form doesn't throw on a filesystem error, so a failed cleanup leaves the
  // printed result and the exit status as they are.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
