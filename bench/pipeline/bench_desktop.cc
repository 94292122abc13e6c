#include "bench/pipeline/bench_desktop.h"

#include "agent/command_line.h"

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

BenchDesktop::BenchDesktop(int64_t width, int64_t height)
    : width_(width), height_(height), dir_("bench-pipeline") {
  if (!dir_.ok()) {
    error_ = dir_.error();
    return;
  }
  // Before any thread starts: the command line is only safe to set then.
  setCommandLine({"bench_pipeline", "--logs", dir_.logs().string(), "--support", dir_.support().string(), "--tmp",
                  dir_.tmp().string()});
  if (auto e = plat::desk::openDesktop()) {
    error_ = "desktop: " + e->description();
    return;
  }
  moving_ = std::make_unique<peers::MovingDisplay>(width, height, peers::MovingDisplay::Names{"Bench", "bench"},
                                                   paintTexture);
  if (!moving_->ok()) error_ = moving_->error();
}

// The mover goes before the directory its desktop lives in.
BenchDesktop::~BenchDesktop() { moving_.reset(); }

}  // namespace pelio::bench
