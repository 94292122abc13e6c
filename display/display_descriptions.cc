#include "display/display_descriptions.h"

#include <algorithm>

#include "agent/json_output.h"
#include "agent/online_displays.h"
#include "display/display_awake.h"
#include "display/display_text.h"

namespace pelio {

namespace desk = plat::desk;

plat::Dict modeJSON(const desk::Mode& mode) {
  return {
      {"w", mode.pointWidth},
      {"h", mode.pointHeight},
      {"pw", mode.pixelWidth},
      {"ph", mode.pixelHeight},
      {"hz", mode.refreshHz},
      {"flags", mode.ioFlags},
      {"gui", mode.usableForGUI},
      {"id", mode.ioModeID},
  };
}

std::vector<desk::Mode> allModes(uint32_t displayID) {
  return desk::allModes(displayID, /*withDuplicates=*/true).value_or(std::vector<desk::Mode>{});
}

plat::Dict displayJSON(uint32_t displayID) {
  plat::Dict d{
      {"id", displayID},
      {"vendor", desk::vendorNumber(displayID)},
      {"model", desk::modelNumber(displayID)},
      {"serial", desk::serialNumber(displayID)},
      {"online", isOnline(displayID)},
      {"bounds", rectText(desk::bounds(displayID))},
      {"pixelsWide", desk::pixelsWide(displayID)},
      {"pixelsHigh", desk::pixelsHigh(displayID)},
      {"mirrorOf", desk::mirrorOf(displayID)},
      {"asleep", desk::isAsleep(displayID)},
  };
  if (auto current = desk::currentMode(displayID)) d["current"] = modeJSON(*current);
  plat::Array modes;
  for (const desk::Mode& m : allModes(displayID)) modes.push_back(modeJSON(m));
  d["modes"] = std::move(modes);
  return d;
}

// The size is the current mode's pixel size: the display's own width and
// height are in points, so a HiDPI mode and its low-resolution duplicate
// would otherwise describe the same layout.
std::vector<std::string> displayLayout() {
  const desk::DisplayId main = desk::mainDisplay();
  std::vector<std::string> entries;
  for (uint32_t id : onlineDisplays()) {
    auto current = desk::currentMode(id);
    plat::Dict entry{
        {"vendor", desk::vendorNumber(id)},
        {"model", desk::modelNumber(id)},
        {"serial", desk::serialNumber(id)},
        {"bounds", rectText(desk::bounds(id))},
        {"main", id == main},
        {"width", current ? current->pixelWidth : desk::pixelsWide(id)},
        {"height", current ? current->pixelHeight : desk::pixelsHigh(id)},
    };
    entries.push_back(jsonString(entry));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace pelio
