#pragma once

// The benchmark's private world: a temporary directory with its own desktop
// (PLAT_DESKTOP) and the agent's log, support and tmp directories, one
// 120 Hz display at 2 pixels per point, and a window of text that moves by
// a few pixels half a period after every refresh, so every refresh has new
// content, nearly always in both stripes. The directory goes when the
// object goes.
//
//   BenchDesktop desk(3024, 1890);   // first thing in main: it sets the environment
//   if (!desk.ok()) fail(desk.error());
//   ... capture desk.display() ...
//
// Threads: made and destroyed on the main thread before any other thread
// starts and after every other has ended; the mover runs on the display
// link's thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/bench_dir.h"
#include "peers/drawer/moving_display.h"
#include "platform/desktop/desktop.h"

namespace pelio::bench {

class BenchDesktop {
 public:
  BenchDesktop(int64_t width, int64_t height);
  ~BenchDesktop();
  BenchDesktop(const BenchDesktop&) = delete;
  BenchDesktop& operator=(const BenchDesktop&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  plat::desk::DisplayId display() const { return moving_ ? moving_->id() : 0; }
  int64_t width() const { return width_; }
  int64_t height() const { return height_; }

 private:
  const int64_t width_, height_;
  BenchDir dir_;
  std::string error_;
  std::unique_ptr<peers::MovingDisplay> moving_;
};

}  // namespace pelio::bench
