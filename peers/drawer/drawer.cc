#include "peers/drawer/drawer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "peers/drawer/drawer_path.h"
#include "peers/drawer/own_window.h"
#include "peers/drawer/drawer_picture.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/window.h"
#include "platform/json/json_writer.h"

namespace pelio::peers {
namespace {

using Clock = std::chrono::steady_clock;
using plat::desk::DisplayId;
using plat::desk::WindowNumber;

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The drawer's window on `display`, removed when it goes.
plat::desk::WindowSpec windowSpec(DisplayId display, const plat::Rect& boundsPt) {
  plat::desk::WindowSpec spec;
  spec.ownerPID = static_cast<int32_t>(getpid());
  spec.ownerName = kDrawerOwnerName;
  spec.display = display;
  spec.boundsPt = boundsPt;
  return spec;
}

// The window's size on a display of these bounds: as asked, cut to the display.
plat::Size fitted(const DrawerOptions& o, const plat::Rect& display) {
  return {std::min<double>(o.width, display.size.width), std::min<double>(o.height, display.size.height)};
}

}  // namespace

std::string DrawerSummary::toJSON() const {
  plat::Array ids;
  for (DisplayId d : displays) ids.emplace_back(static_cast<int64_t>(d));
  plat::Dict dict;
  dict["displays"] = std::move(ids);
  dict["frames"] = static_cast<int64_t>(frames);
  dict["seconds"] = seconds;
  // Integers and a finite double only, so the writer always has a text.
  return plat::json::write(plat::Value(std::move(dict))).value_or("{}");
}

DrawerOutcome runDrawer(const DrawerOptions& o, const SleepUntil& sleepUntil) {
  DrawerOutcome out;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = o.seconds > 0 ? start + seconds(o.seconds) : Clock::time_point::max();
  // Every sleep ends at the end of the run too; false means "stop now".
  SleepUntil sleep = [&](Clock::time_point until) {
    if (!sleepUntil(std::min(until, end))) return false;
    return Clock::now() < end;
  };
  auto finish = [&](int status, std::string error) {
    out.exitStatus = status;
    out.error = std::move(error);
    out.summary.seconds = std::round(std::chrono::duration<double>(Clock::now() - start).count() * 1000) / 1000;
    return out;
  };

  FoundDisplay found = findDrawerDisplay(o.display, o.displayId, o.waitSeconds, sleep);
  if (found.stopped) return finish(0, {});
  if (!found.id) return finish(1, found.error);
  DisplayId display = *found.id;
  out.summary.displays.push_back(display);

  const Clock::duration period = seconds(1 / o.fps);
  std::optional<OwnWindow> window;
  plat::Size size;
  // The frame this window's surface last published; none after a new,
  // resized or failed surface, whose back buffer is then drawn whole.
  std::optional<uint64_t> published;
  uint64_t ownCommits = 0;  // the window's commit count after our last commit
  Clock::time_point next = start;
  for (;;) {
    if (!plat::desk::isOnline(display)) {
      window.reset();
      published.reset();
      if (o.display != DisplayChoice::pelio)
        return finish(1, "display " + std::to_string(display) + " went off line");
      found = findDrawerDisplay(DisplayChoice::pelio, 0, o.waitSeconds, sleep);
      if (found.stopped) return finish(0, {});
      if (!found.id) return finish(1, found.error);
      display = *found.id;
      out.summary.displays.push_back(display);
      next = Clock::now();
    }

    plat::Rect b = plat::desk::bounds(display);
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (!b.isEmpty()) {
      plat::Size wanted = fitted(o, b);
      plat::Rect place{pathOrigin(b, wanted, t), wanted};
      if (!window) {
        window.emplace(windowSpec(display, place));
        if (window->number() == 0)
          return finish(1, "cannot make a window on display " + std::to_string(display));
        size = wanted;
        published.reset();
      } else if (!plat::desk::setBounds(window->number(), place)) {
        // Removed behind our back (or no room for a resized surface): a new
        // window next frame.
        window.reset();
      } else if (wanted != size) {
        size = wanted;
        published.reset();  // the resized surface starts cleared
      }
    }
    if (window) {
      if (auto s = plat::desk::surface(window->number())) {
        // A resize reallocates the surface cleared and counts as a commit;
        // when the count is not the one our last commit left (another
        // process resized the window, even if our setBounds put its size
        // back), the surface is drawn whole.
        auto info = plat::desk::window(window->number());
        if (!info || info->commitCount != ownCommits) published.reset();
        auto dirty = drawFrame(*s, out.summary.frames, published);
        if (plat::desk::commit(window->number(), dirty)) {
          published = out.summary.frames++;
          ownCommits = info ? info->commitCount + 1 : 0;
        } else {
          published.reset();
        }
      } else {
        published.reset();
      }
    }

    next += period;
    // After a stall (a loaded machine, a long wait) the pace restarts from
    // now instead of drawing the missed frames in a burst.
    if (Clock::time_point now = Clock::now(); next + period < now) next = now;
    if (!sleep(next)) return finish(0, {});
  }
}

}  // namespace pelio::peers
