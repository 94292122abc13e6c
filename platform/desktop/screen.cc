/*
 * Builds the screen list in two phases. Under the desktop lock it copies the numbers of each
 * usable display into plain rows; after releasing the lock it sorts the rows, looks up the
 * per-display knobs and fills in the Screen values. The knob lookups come second because the
 * shared knob store takes the same desktop lock.
 */
#include "platform/desktop/screen.h"

#include <algorithm>

#include "platform/desktop/desk_knobs.h"
#include "platform/desktop/desktop_store.h"

namespace plat::desk {

using namespace detail;

std::vector<Screen> screens() {
  struct Row {
    uint64_t seq;
    uint32_t id;
    double x, y, w, h, scale, hz;
  };
  std::vector<Row> rows;
  double mainHeight = 0;
  {
    Guard g;
    uint32_t main = mainDisplayLocked(g.file());
    for (auto& d : g->displays) {
      if (d.id == 0 || !d.online || d.current < 0) continue;
      const auto& m = d.modes[d.current];
      rows.push_back(Row{d.seq, d.id, d.originX, d.originY, double(m.pointW), double(m.pointH), displayScale(d), m.hz});
      // Found in the same locked pass as the rows, so the flip matches them: with a main height of
      // 1080, an 800-point-high display at y = 0 gets frame y 280.
      if (d.id == main) mainHeight = m.pointH;
    }
  }
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
  std::vector<Screen> out;
  for (const auto& r : rows) {
    auto form = dknob::peek("desk.screen." + std::to_string(r.id));
    if (form && *form == "absent") continue;
    Screen s;
    Dict desc;
    if (!form || (*form != "numberMissing" && *form != "numberNotNumber"))
      desc[std::string(kScreenNumberKey)] = Value(int64_t{r.id});
    else if (*form == "numberNotNumber")
      desc[std::string(kScreenNumberKey)] = Value(std::to_string(r.id));
    desc["NSDeviceSize"] = rectToDict(Rect{{0, 0}, {r.w, r.h}});
    s.deviceDescription = Value(std::move(desc));
    // Rounds to the nearest whole rate: 59.94 + 0.5 = 60.44 gives 60. An unknown rate of 0 reports
    // 60 too.
    s.maximumFramesPerSecond = static_cast<int64_t>(r.hz > 0 ? r.hz + 0.5 : 60);
    s.minimumRefreshInterval = r.hz > 0 ? 1.0 / r.hz : 1.0 / 60;
    s.maximumRefreshInterval = s.minimumRefreshInterval;
    s.displayUpdateGranularity = 0;
    // y up: the main display's bottom edge is y = 0.
    s.frame = Rect{{r.x, mainHeight - (r.y + r.h)}, {r.w, r.h}};
    s.backingScaleFactor = r.scale;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace plat::desk
