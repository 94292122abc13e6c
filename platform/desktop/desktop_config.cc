// The desktop a newcomer finds: PLAT_DESKTOP_CONFIG (JSON text, or "@path")
// or the built-in default. Bad configurations are refused with a text that
// names the offending entry; the file is then not made.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/clock/clock.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/reconfigure.h"
#include "platform/desktop/surface_arena.h"
#include "platform/json/json_parser.h"

namespace plat::desk {

namespace {

// A neutral identity: never this system's virtual-display numbers.
constexpr uint32_t kBuiltinVendor = 0x0DAE;
constexpr uint32_t kBuiltinProduct = 0xB017;

constexpr const char* kDefaultConfig = R"({
  "displays": [{
    "name": "Built-in", "builtin": true, "vendor": 3502, "product": 45079, "serial": 1,
    "origin": [0, 0],
    "modes": [
      {"points": [1512, 982], "pixels": [3024, 1964], "hz": 120},
      {"points": [1512, 982], "pixels": [3024, 1964], "hz": 60},
      {"points": [1512, 982], "pixels": [1512, 982], "hz": 120, "duplicate": true}
    ],
    "current": 0, "asleep": false, "wallpaper": 4281223784
  }],
  "windows": [
    {"owner": "Window Server", "pid": 1, "display": 1, "bounds": [0, 0, 1512, 24],
     "layer": 24, "alpha": 1.0, "opaque": true, "fill": 4293256677}
  ],
  "permission": true,
  "session": {"locked": false, "onConsole": true}
})";

static_assert(kBuiltinVendor == 3502 && kBuiltinProduct == 45079, "default JSON and constants agree");

std::optional<double> num(const Value* v) { return v ? v->asNumber() : std::nullopt; }

bool pair(const Value* v, double& a, double& b) {
  if (v == nullptr || !v->asArray() || v->asArray()->size() != 2) return false;
  auto x = (*v->asArray())[0].asNumber(), y = (*v->asArray())[1].asNumber();
  if (!x || !y) return false;
  a = *x;
  b = *y;
  return true;
}

std::optional<uint32_t> u32(const Value* v) {
  auto d = num(v);
  if (!d || *d < 0 || *d > 4294967295.0 || std::floor(*d) != *d) return std::nullopt;
  return static_cast<uint32_t>(*d);
}

uint32_t wallpaperFor(uint32_t id) {
  static const uint32_t colours[] = {0xFF2E4A68, 0xFF3B5E3A, 0xFF5E3B4F, 0xFF5A4E2C, 0xFF2C575A};
  return colours[id % 5];
}

std::string configText(std::string& error) {
  const char* env = std::getenv("PLAT_DESKTOP_CONFIG");
  if (env == nullptr || *env == '\0') return kDefaultConfig;
  if (env[0] != '@') return env;
  std::ifstream in(env + 1);
  if (!in) {
    error = std::string("cannot read PLAT_DESKTOP_CONFIG file ") + (env + 1);
    return {};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

namespace admin {

std::string defaultConfigJSON() { return kDefaultConfig; }

std::optional<DisplaySpec> displaySpecFromValue(const Value& v, std::string& error) {
  if (!v.isDict()) {
    error = "a display is not an object";
    return std::nullopt;
  }
  DisplaySpec s;
  if (auto* n = v.find("name")) {
    if (!n->asString()) {
      error = "display name is not a string";
      return std::nullopt;
    }
    s.name = *n->asString();
  }
  if (auto* b = v.find("builtin")) s.builtin = b->asBool().value_or(false);
  for (auto [key, field] : {std::pair{"vendor", &s.vendor}, {"product", &s.product}, {"serial", &s.serial}}) {
    if (auto* x = v.find(key)) {
      auto n = u32(x);
      if (!n) {
        error = std::string("display ") + key + " is not a 32-bit unsigned number";
        return std::nullopt;
      }
      *field = *n;
    }
  }
  if (auto* o = v.find("origin")) {
    Point p;
    if (!pair(o, p.x, p.y)) {
      error = "display origin is not [x, y]";
      return std::nullopt;
    }
    s.origin = p;
  }
  if (auto* w = v.find("wallpaper")) s.wallpaperBGRA = u32(w).value_or(0);
  if (auto* a = v.find("asleep")) s.asleep = a->asBool().value_or(false);
  const Value* modes = v.find("modes");
  if (modes == nullptr || !modes->asArray() || modes->asArray()->empty() ||
      modes->asArray()->size() > static_cast<size_t>(detail::kMaxModes)) {
    error = "display modes must be a list of 1 to 64 modes";
    return std::nullopt;
  }
  for (const auto& m : *modes->asArray()) {
    Mode mode;
    double pw, ph, xw, xh;
    if (!pair(m.find("points"), pw, ph) || pw < 1 || ph < 1 || pw > 32768 || ph > 32768) {
      error = "mode points must be [w, h] within 1...32768";
      return std::nullopt;
    }
    if (!m.find("pixels")) {
      xw = pw;
      xh = ph;
    } else if (!pair(m.find("pixels"), xw, xh) || xw < 1 || xh < 1 || xw > 32768 || xh > 32768) {
      error = "mode pixels must be [w, h] within 1...32768";
      return std::nullopt;
    }
    mode.pointWidth = static_cast<uint32_t>(pw);
    mode.pointHeight = static_cast<uint32_t>(ph);
    mode.pixelWidth = static_cast<uint32_t>(xw);
    mode.pixelHeight = static_cast<uint32_t>(xh);
    auto hz = num(m.find("hz"));
    mode.refreshHz = hz && *hz >= 0 && *hz <= 1000 ? *hz : 60;
    mode.ioFlags = u32(m.find("flags")).value_or(3);
    if (auto* g = m.find("gui")) mode.usableForGUI = g->asBool().value_or(true);
    if (auto* d = m.find("duplicate")) mode.duplicate = d->asBool().value_or(false);
    s.modes.push_back(mode);
  }
  if (auto* c = v.find("current")) {
    auto i = c->asInt();
    if (!i || *i < -1 || *i >= static_cast<int64_t>(s.modes.size())) {
      error = "display current must index its modes (or be -1)";
      return std::nullopt;
    }
    s.currentIndex = static_cast<int>(*i);
  }
  return s;
}

}  // namespace admin

namespace detail {

DisplayEntry* addDisplayLocked(Guard* g, DesktopFile& f, const admin::DisplaySpec& spec, uint64_t nowTicks) {
  DisplayEntry* d = nullptr;
  for (auto& e : f.displays) {
    if (e.id == 0) {
      d = &e;
      break;
    }
  }
  if (d == nullptr) return nullptr;
  uint32_t previousMain = mainDisplayLocked(f);
  *d = DisplayEntry{};
  d->id = f.nextDisplayId++;
  d->seq = f.nextSeq++;
  d->online = 1;
  d->active = 1;
  d->asleep = spec.asleep ? 1 : 0;
  d->builtin = spec.builtin ? 1 : 0;
  d->vendor = spec.vendor;
  d->product = spec.product;
  d->serial = spec.serial;
  copyText(d->name, spec.name);
  d->current = -1;
  d->pending = -1;
  d->removeDelayTicks = UINT64_MAX;
  d->wallpaper = spec.wallpaperBGRA != 0 ? spec.wallpaperBGRA : wallpaperFor(d->id);
  d->nextModeID = 1;
  for (const auto& m : spec.modes) {
    if (d->modeCount >= static_cast<uint32_t>(kMaxModes)) break;
    auto& e = d->modes[d->modeCount++];
    e.pointW = m.pointWidth;
    e.pointH = m.pointHeight;
    e.pixelW = m.pixelWidth;
    e.pixelH = m.pixelHeight;
    e.hz = m.refreshHz;
    e.ioFlags = m.ioFlags;
    e.gui = m.usableForGUI ? 1 : 0;
    e.duplicate = m.duplicate ? 1 : 0;
    e.ioModeID = m.ioModeID != 0 ? m.ioModeID : d->nextModeID;
    d->nextModeID = std::max(d->nextModeID, e.ioModeID) + 1;
  }
  if (spec.currentIndex >= 0 && spec.currentIndex < static_cast<int>(d->modeCount)) d->current = spec.currentIndex;
  if (spec.origin) {
    d->originX = spec.origin->x;
    d->originY = spec.origin->y;
  } else {
    double right = 0;
    bool any = false;
    for (auto& o : f.displays) {
      if (o.id == 0 || &o == d || !o.online) continue;
      double w = o.current >= 0 ? o.modes[o.current].pointW : 0;
      right = any ? std::max(right, o.originX + w) : o.originX + w;
      any = true;
    }
    d->originX = right;
    d->originY = 0;
  }
  setGridFor(*d, nowTicks);
  if (g != nullptr) {
    g->shuffleWindows(0);
    g->displayEvent(d->id, kReconfigureAdded);
    if (previousMain == 0 && mainDisplayLocked(f) != 0) g->displayEvent(mainDisplayLocked(f), kReconfigureMain);
  }
  return d;
}

std::optional<Error> buildFromConfig(DesktopFile& f, uint8_t* base, bool fresh, uint64_t nowTicks,
                                     std::vector<std::pair<uint32_t, uint32_t>>* fills) {
  std::string error;
  std::string text = configText(error);
  auto fail = [](const std::string& why) {
    return Error{"plat.desktop", kErrIllegalArgument, "PLAT_DESKTOP_CONFIG: " + why};
  };
  if (!error.empty()) return fail(error);
  auto parsed = json::parse(text);
  if (!parsed || !parsed.value->isDict()) return fail(parsed ? "not a JSON object" : parsed.error);
  const Value& cfg = *parsed.value;

  std::vector<admin::DisplaySpec> displays;
  if (auto* list = cfg.find("displays")) {
    if (!list->asArray() || list->asArray()->size() > static_cast<size_t>(kMaxDisplays))
      return fail("displays must be a list of at most 64 displays");
    for (const auto& d : *list->asArray()) {
      auto spec = admin::displaySpecFromValue(d, error);
      if (!spec) return fail(error);
      displays.push_back(*spec);
    }
  }

  // Tables start empty; counters keep counting across a reset so ids are never reused.
  uint32_t nextDisplay = fresh ? 1 : f.nextDisplayId;
  uint32_t nextWindow = fresh ? 1 : f.nextWindowNumber;
  uint32_t nextAssertion = fresh ? 1 : f.nextAssertionId;
  for (auto& w : f.windows)
    if (w.number != 0) freeWindowSurfaces(f, base, w);
  // Processes keep their slots across a reset: their mappings stay valid.
  if (fresh) std::memset(f.processes, 0, sizeof f.processes);
  std::memset(f.displays, 0, sizeof f.displays);
  std::memset(f.windows, 0, sizeof f.windows);
  if (f.cursor.imageOffset != 0) freeArena(f, base, f.cursor.imageOffset, f.cursor.imageGranules);
  std::memset(&f.cursor, 0, sizeof f.cursor);
  std::memset(f.assertions, 0, sizeof f.assertions);
  std::memset(f.undo, 0, sizeof f.undo);
  std::memset(f.granules, 0, sizeof f.granules);
  std::memset(f.retired, 0, sizeof f.retired);
  f.magic = fresh ? 0 : f.magic;
  f.createdTicks = nowTicks;
  f.nextDisplayId = nextDisplay;
  f.nextWindowNumber = nextWindow;
  f.nextAssertionId = nextAssertion;
  if (f.nextActivityId == 0) f.nextActivityId = 1;
  f.lastSweepTicks = nowTicks;

  // Windows name their display by its place in the list (1 = first), since
  // ids keep counting across resets.
  std::vector<uint32_t> assigned;
  for (auto& spec : displays) {
    auto* d = addDisplayLocked(nullptr, f, spec, nowTicks);
    if (d == nullptr) return fail("too many displays");
    assigned.push_back(d->id);
  }

  auto* perm = cfg.find("permission");
  f.permitted = perm ? (perm->asBool().value_or(true) ? 1 : 0) : 1;
  f.screenLocked = 0;
  f.onConsole = 1;
  if (auto* s = cfg.find("session")) {
    if (auto* l = s->find("locked")) f.screenLocked = l->asBool().value_or(false) ? 1 : 0;
    if (auto* c = s->find("onConsole")) f.onConsole = c->asBool().value_or(true) ? 1 : 0;
  }

  // The pointer starts at the centre of the main display, with the arrow.
  f.cursor.seed = 1;
  f.cursor.hasImage = 0;
  if (uint32_t main = mainDisplayLocked(f); main != 0) {
    auto* d = findDisplay(f, main);
    if (d->current >= 0) {
      f.cursor.x = d->originX + d->modes[d->current].pointW / 2.0;
      f.cursor.y = d->originY + d->modes[d->current].pointH / 2.0;
    }
  }

  if (auto* list = cfg.find("windows")) {
    if (!list->asArray()) return fail("windows must be a list");
    for (const auto& w : *list->asArray()) {
      WindowSpec spec;
      std::string owner = w.find("owner") && w.find("owner")->asString() ? *w.find("owner")->asString() : "";
      spec.ownerName = owner;
      spec.ownerPID = static_cast<int32_t>(num(w.find("pid")).value_or(0));
      uint32_t place = u32(w.find("display")).value_or(0);
      spec.display = place >= 1 && place <= assigned.size() ? assigned[place - 1] : 0;
      const Value* b = w.find("bounds");
      if (b == nullptr || !b->asArray() || b->asArray()->size() != 4) return fail("window bounds must be [x, y, w, h]");
      double r[4];
      for (int i = 0; i < 4; ++i) {
        auto x = (*b->asArray())[i].asNumber();
        if (!x) return fail("window bounds must be numbers");
        r[i] = *x;
      }
      spec.boundsPt = Rect{{r[0], r[1]}, {r[2], r[3]}};
      spec.layer = static_cast<int32_t>(num(w.find("layer")).value_or(0));
      spec.alpha = num(w.find("alpha")).value_or(1.0);
      spec.opaque = w.find("opaque") ? w.find("opaque")->asBool().value_or(true) : true;
      spec.persistent = true;
      auto* e = createWindowLocked(f, spec, Owner{});
      if (e == nullptr) return fail("a window does not fit (unknown display or no room)");
      if (fills) fills->emplace_back(e->number, u32(w.find("fill")).value_or(0xFFFFFFFF));
    }
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace plat::desk
