/*
 * Builds a display, a window and a display link in that order, then lets the link's callback move
 * the window. The first step that fails sets the error text and ends construction, leaving no
 * link, so stopping does nothing. The mover touches only its captured copies and a shared step
 * counter.
 */
#include "peers/drawer/moving_display.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/desktop/desktop_admin.h"

namespace pelio::peers {

MovingDisplay::MovingDisplay(int64_t width, int64_t height, const Names& names, const Painter& paint) {
  plat::desk::admin::DisplaySpec spec;
  spec.name = names.display;
  plat::desk::Mode mode;
  mode.pointWidth = uint32_t(width / 2);
  mode.pointHeight = uint32_t(height / 2);
  mode.pixelWidth = uint32_t(width);
  mode.pixelHeight = uint32_t(height);
  mode.refreshHz = 120;
  spec.modes = {mode};
  spec.wallpaperBGRA = 0xFF404040u;
  id_ = plat::desk::admin::addDisplay(spec);
  if (id_ == 0) {
    error_ = "no display";
    return;
  }
  // Half the display each way (in points), so the window's moves change every stripe.
  const plat::Rect bounds = plat::desk::bounds(id_);
  // Points are half the pixels, so a quarter of the pixel width is half the display's width: 3024
  // px give 1512 points and a 756-point window.
  const double w = double(width / 4), h = double(height / 4);
  window_ = plat::desk::admin::addWindow(getpid(), names.owner, id_, plat::Rect{bounds.origin, {w, h}}, 0, 1.0,
                                         true, 0xFF3070C0u);
  if (window_ == 0) {
    error_ = "no window";
    return;
  }
  if (paint) paint(window_);
  auto made = plat::desk::DisplayLink::create(id_);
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
    // A refresh at 120 Hz takes about 8.33 ms, so 4 ms is just under half of it.
    std::this_thread::sleep_for(std::chrono::microseconds(4000));
    ++*step;
    auto bounce = [](int64_t v, int64_t span) {
      // Triangle wave over 2 * span steps: with span 756, v = 760 gives 1512 - 760 = 752, already
      // on the way back. A span of at least 1 keeps the modulo from dividing by zero.
      const int64_t m = v % (2 * span);
      return double(m < span ? m : 2 * span - m);
    };
    plat::desk::setBounds(
        window, plat::Rect{{bounds.origin.x + bounce(*step * 3, spanX), bounds.origin.y + bounce(*step, spanY)}, {w, h}});
  });
}

MovingDisplay::~MovingDisplay() { stopMoving(); }

void MovingDisplay::stopMoving() {
  if (link_) link_->stop();
}

}  // namespace pelio::peers
