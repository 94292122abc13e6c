// Helpers over the display and window tables, shared by the services.

#include <cmath>

#include "platform/clock/clock.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/reconfigure.h"

namespace plat::desk::detail {

DisplayEntry* findDisplay(DesktopFile& f, uint32_t id) {
  if (id == 0) return nullptr;
  for (auto& d : f.displays)
    if (d.id == id) return &d;
  return nullptr;
}

WindowEntry* findWindow(DesktopFile& f, uint32_t number) {
  if (number == 0) return nullptr;
  for (auto& w : f.windows)
    if (w.number == number) return &w;
  return nullptr;
}

double displayScale(const DisplayEntry& d) {
  if (d.current < 0) return 1;
  const auto& m = d.modes[d.current];
  if (m.pointW == 0) return 1;
  return static_cast<double>(m.pixelW) / static_cast<double>(m.pointW);
}

void setGridFor(DisplayEntry& d, uint64_t nowTicks) {
  double hz = d.current >= 0 ? d.modes[d.current].hz : 0;
  d.gridEpoch = nowTicks;
  d.gridPeriod = hz > 0 ? clock::nsToTicks(static_cast<uint64_t>(std::llround(1e9 / hz))) : 0;
}

uint32_t mainDisplayLocked(DesktopFile& f) {
  const DisplayEntry* best = nullptr;
  for (auto& d : f.displays) {
    if (d.id == 0 || !d.online || d.originX != 0 || d.originY != 0) continue;
    if (best == nullptr || d.seq < best->seq) best = &d;
  }
  return best ? best->id : 0;
}

void keepMainAtOrigin(Guard& g, uint32_t previousMain) {
  auto& f = g.file();
  uint32_t nowMain = mainDisplayLocked(f);
  if (nowMain == 0) {
    const DisplayEntry* anchor = findDisplay(f, previousMain);
    if (anchor == nullptr || !anchor->online) {
      anchor = nullptr;
      for (auto& d : f.displays)
        if (d.id != 0 && d.online && (anchor == nullptr || d.seq < anchor->seq)) anchor = &d;
    }
    if (anchor == nullptr) return;
    double dx = anchor->originX, dy = anchor->originY;
    for (auto& d : f.displays) {
      if (d.id == 0) continue;
      d.originX -= dx;
      d.originY -= dy;
      g.displayEvent(d.id, kReconfigureMoved);
    }
    nowMain = mainDisplayLocked(f);
  }
  if (nowMain != previousMain) {
    const DisplayEntry* m = findDisplay(f, nowMain);
    g.shuffleWindows(m ? m->owner.pid : 0);
    if (nowMain != 0) g.displayEvent(nowMain, kReconfigureMain);
    if (previousMain != 0 && findDisplay(f, previousMain)) g.displayEvent(previousMain, kReconfigureMain);
  }
}

void dropDisplayLocked(Guard& g, DisplayEntry& d) {
  auto& f = g.file();
  uint32_t id = d.id;
  int32_t owner = d.owner.pid;
  d = DisplayEntry{};
  g.shuffleWindows(owner);
  for (auto& o : f.displays)
    if (o.id != 0 && o.mirrorOf == id) o.mirrorOf = 0;
  // Windows stay (their owners may still draw into them) but show nowhere.
  for (auto& w : f.windows)
    if (w.number != 0 && w.display == id) w.display = 0;
  // Nothing is left to undo on a display that has gone, and its records
  // would otherwise hold their slots for as long as their process lives:
  // an agent that makes and drops many virtual displays would fill the
  // table, and its later app-only changes would no longer be undone.
  for (auto& u : f.undo)
    if (u.owner.pid != 0 && u.display == id) u = UndoEntry{};
  g.displayEvent(id, kReconfigureRemoved);
}

void removeDisplayLocked(Guard& g, DisplayEntry& d) {
  uint32_t id = d.id;
  uint32_t previousMain = mainDisplayLocked(g.file());
  dropDisplayLocked(g, d);
  keepMainAtOrigin(g, previousMain == id ? 0 : previousMain);
}

}  // namespace plat::desk::detail
