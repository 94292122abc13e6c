/*
 * Collects what the system reports about one display into a dictionary for diagnostic output. The
 * display's current mode, nominal link period and screen entry are looked up separately, and a
 * lookup that finds nothing leaves its key out instead of failing the probe.
 */
#include "diagnostics/display_probe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "agent/online_displays.h"
#include "display/display_descriptions.h"
#include "diagnostics/cv_link_recorder.h"
#include "display/display_text.h"
#include "platform/desktop/display_link.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/screen.h"

namespace pelio {

namespace {

namespace desk = plat::desk;

// The screen number as its unsigned 32-bit value, the way the original's
// number object gives one: integers wrap modulo 2^32, real numbers are
// truncated first; a number with no such value (not finite, out of the
// 64-bit range) is unreadable, as is anything that is not a number.
std::optional<uint32_t> screenNumber(const desk::Screen& screen) {
  const plat::Value* v = screen.deviceDescription.find(desk::kScreenNumberKey);
  if (!v) return std::nullopt;
  // Integers are tried first, and the cast keeps the low 32 bits: -1 becomes 4294967295.
  if (std::optional<int64_t> i = v->asInt()) return static_cast<uint32_t>(*i);
  if (std::optional<double> d = v->asDouble()) {
    // Just under 2^63 (about 9.223e18), so the conversion to a 64-bit integer below is defined;
    // converting a larger double would not be. A value of 3.7 becomes 3.
    constexpr double kLimit = 9.2e18;
    if (!std::isfinite(*d) || std::fabs(*d) >= kLimit) return std::nullopt;
    return static_cast<uint32_t>(static_cast<int64_t>(*d));
  }
  return std::nullopt;
}

plat::Dict screenJSON(const desk::Screen& s) {
  return {
      {"maximumFramesPerSecond", s.maximumFramesPerSecond},
      {"minimumRefreshIntervalS", s.minimumRefreshInterval},
      {"maximumRefreshIntervalS", s.maximumRefreshInterval},
      {"displayUpdateGranularityS", s.displayUpdateGranularity},
      {"frame", rectText(s.frame)},
      {"backingScale", s.backingScaleFactor},
  };
}

}  // namespace

// The keys from vdAsleep on, and the two about offered modes, are present even when the display
// has no current mode.
plat::Dict displayProbe(uint32_t id) {
  plat::Dict out;
  if (std::optional<desk::Mode> mode = desk::currentMode(id)) {
    out["mode"] = modeJSON(*mode);
    out["refreshRate"] = mode->refreshHz;
  }

  const std::vector<desk::Mode> modes = allModes(id);
  std::vector<double> rates;
  for (const desk::Mode& m : modes) rates.push_back(m.refreshHz);
  // std::unique drops only neighbouring duplicates, hence the sort. Modes at 60, 120 and 60 Hz
  // give the rates 60 and 120, while modesOffered still says 3.
  std::sort(rates.begin(), rates.end());
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  out["modesOffered"] = static_cast<int64_t>(modes.size());
  out["refreshRatesOffered"] = plat::Array(rates.begin(), rates.end());

  // Made just to read its nominal period; it is never started and goes when the function returns.
  desk::DisplayLink::CreateResult link = desk::DisplayLink::create(id);
  if (link.status == plat::kStatusOK && link.link) {
    if (std::optional<double> ms = nominalPeriodMs(*link.link)) out["cvNominalPeriodMs"] = *ms;
  }

  for (const desk::Screen& screen : desk::screens()) {
    // An unreadable screen number is an empty optional, which equals no id, not even 0.
    if (screenNumber(screen) == id) {
      out["screen"] = screenJSON(screen);
      break;
    }
  }

  out["vdAsleep"] = desk::isAsleep(id);
  out["vdActive"] = desk::isActive(id);
  out["mainAsleep"] = desk::isAsleep(desk::mainDisplay());
  out["onlineDisplays"] = static_cast<int64_t>(onlineDisplays().size());
  return out;
}

}  // namespace pelio
