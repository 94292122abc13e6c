#pragma once

// Moving content in process, for benchmarks and tests that measure against
// the refresh: a display of width × height pixels (2 pixels per point) at
// 120 Hz on this process's desktop, with a painted window a quarter of its
// area that moves by a few pixels half a period after every refresh, so
// every refresh has new content, nearly always in every stripe.
//
//   MovingDisplay moving(3024, 1890, {"Bench", "bench"}, paintPage);
//   if (!moving.ok()) fail(moving.error());
//   ... capture moving.id() ...
//
// Threads: made and destroyed by one thread; the mover runs on the display
// link's thread until stopMoving() or destruction.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/display_link.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/window.h"

namespace pelio::peers {

class MovingDisplay {
 public:
  struct Names {
    std::string display;  // the display's name
    std::string owner;    // the window's owner name
  };
  // Paints the window's surface once (and commits it).
  using Painter = std::function<void(plat::desk::WindowNumber)>;

  MovingDisplay(int64_t width, int64_t height, const Names& names, const Painter& paint);
  ~MovingDisplay();  // stops the mover
  MovingDisplay(const MovingDisplay&) = delete;
  MovingDisplay& operator=(const MovingDisplay&) = delete;

  bool ok() const { return error_.empty(); }
  // "no display", "no window" or "no display link"; empty when ok().
  const std::string& error() const { return error_; }
  plat::desk::DisplayId id() const { return id_; }
  void stopMoving();

 private:
  std::string error_;
  plat::desk::DisplayId id_ = 0;
  plat::desk::WindowNumber window_ = 0;
  std::unique_ptr<plat::desk::DisplayLink> link_;
};

}  // namespace pelio::peers
