#include "bench/pipeline/bench_desktop.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/command_line.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"

namespace pelio::bench {

namespace {

// 4-pixel checks over colour ramps with a diagonal every 16 pixels: edges
// in every macroblock, in luma and chroma, as text and window borders give.
void paintTexture(plat::desk::WindowNumber window) {
  auto s = plat::desk::surface(window);
  if (!s) return;
  for (uint32_t y = 0; y < s->height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(s->pixels + size_t(y) * s->bytesPerRow);
    for (uint32_t x = 0; x < s->width; ++x) {
      const uint32_t check = ((x >> 2) ^ (y >> 2)) & 1 ? 0x60 : 0;
      const uint32_t b = (x * 255 / std::max(1u, s->width) + check) & 0xFF;
      const uint32_t g = (y * 255 / std::max(1u, s->height) + check) & 0xFF;
      const uint32_t r = ((x + y) % 16 == 0) ? 0xFF : (0x80 + check) & 0xFF;
      row[x] = 0xFF000000u | (r << 16) | (g << 8) | b;
    }
  }
  const plat::desk::RectPx whole[] = {{0, 0, int32_t(s->width), int32_t(s->height)}};
  plat::desk::commit(window, whole);
}

}  // namespace

BenchDesktop::BenchDesktop(int64_t width, int64_t height) : width_(width), height_(height) {
  char pattern[] = "/tmp/bench-pipeline-XXXXXX";
  if (!mkdtemp(pattern)) {
    error_ = "no temporary directory";
    return;
  }
  dir_ = pattern;
  // Before any thread starts: setenv and the command line are only safe then.
  setenv("PLAT_DESKTOP", (dir_ / "desktop").c_str(), 1);
  unsetenv("PLAT_KNOBS");
  for (const char* d : {"logs", "support", "tmp"}) std::filesystem::create_directories(dir_ / d);
  setCommandLine({"bench_pipeline", "--logs", (dir_ / "logs").string(), "--support", (dir_ / "support").string(),
                  "--tmp", (dir_ / "tmp").string()});
  if (auto e = plat::desk::openDesktop()) {
    error_ = "desktop: " + e->description();
    return;
  }
  plat::desk::admin::DisplaySpec spec;
  spec.name = "Bench";
  plat::desk::Mode mode;
  mode.pointWidth = uint32_t(width / 2);
  mode.pointHeight = uint32_t(height / 2);
  mode.pixelWidth = uint32_t(width);
  mode.pixelHeight = uint32_t(height);
  mode.refreshHz = 120;
  spec.modes = {mode};
  spec.wallpaperBGRA = 0xFF404040u;
  display_ = plat::desk::admin::addDisplay(spec);
  if (display_ == 0) {
    error_ = "no display";
    return;
  }
  // Half the display each way, so the window's moves change both stripes.
  const plat::Rect bounds = plat::desk::bounds(display_);
  const double w = double(width / 4), h = double(height / 4);
  window_ = plat::desk::admin::addWindow(getpid(), "bench", display_, plat::Rect{bounds.origin, {w, h}}, 0, 1.0,
                                         true, 0xFF3070C0u);
  if (window_ == 0) {
    error_ = "no window";
    return;
  }
  paintTexture(window_);
  auto made = plat::desk::DisplayLink::create(display_);
  if (!made.link) {
    error_ = "no display link";
    return;
  }
  link_ = std::move(made.link);
  // Moved half a period after each refresh, so each refresh sees exactly
  // one new position; bouncing inside the display.
  const plat::desk::WindowNumber window = window_;
  const int64_t spanX = std::max<int64_t>(1, int64_t(double(width / 2) - w));
  const int64_t spanY = std::max<int64_t>(1, int64_t(double(height / 2) - h));
  auto step = std::make_shared<int64_t>(0);
  link_->start([window, bounds, w, h, spanX, spanY, step](uint64_t, uint64_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(4000));
    ++*step;
    auto bounce = [](int64_t v, int64_t span) {
      const int64_t m = v % (2 * span);
      return double(m < span ? m : 2 * span - m);
    };
    plat::desk::setBounds(
        window, plat::Rect{{bounds.origin.x + bounce(*step * 3, spanX), bounds.origin.y + bounce(*step, spanY)}, {w, h}});
  });
}

BenchDesktop::~BenchDesktop() {
  if (link_) link_->stop();
  link_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace pelio::bench
