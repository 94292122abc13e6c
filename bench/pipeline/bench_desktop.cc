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

// A page of text: a light background with lines of dark glyph-sized marks
// in words, a title bar and a coloured block; what a desktop window mostly
// holds (fine detail in small areas, flat colour around it).
void paintTexture(plat::desk::WindowNumber window) {
  auto s = plat::desk::surface(window);
  if (!s) return;
  auto hash = [](uint32_t x, uint32_t y) {
    uint32_t h = x * 374761393u + y * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
  };
  for (uint32_t y = 0; y < s->height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(s->pixels + size_t(y) * s->bytesPerRow);
    for (uint32_t x = 0; x < s->width; ++x) {
      uint32_t px = 0xFFF4F4F0u;
      if (y < 44) {
        px = 0xFFD8D8DCu;  // title bar
      } else if (x > s->width * 2 / 3 && y > 120 && y < 420) {
        px = 0xFF3070C0u;  // a picture
      } else {
        const uint32_t line = (y - 44) / 28, inLine = (y - 44) % 28;
        const uint32_t word = x / 64, inWord = x % 64;
        const bool ink = inLine >= 8 && inLine < 22 && x >= 24 && inWord < 52 && (hash(word, line) & 3) != 0 &&
                         (hash(x / 2, y / 2) & 7) < 3;
        if (ink) px = 0xFF202020u;
      }
      row[x] = px;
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
