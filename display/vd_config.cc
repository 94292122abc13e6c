#include "display/vd_config.h"

#include <cmath>

namespace pelio {

namespace {

// A JSON number with no fractional part, as an integer: commands written by
// hand say 5 or 5.0 alike. Non-finite and out-of-range doubles are not whole
// numbers of any size the settings can hold.
std::optional<int64_t> wholeNumber(const plat::Value& v) {
  if (auto i = v.asInt()) return *i;
  auto d = v.asDouble();
  if (!d || !std::isfinite(*d) || std::floor(*d) != *d) return std::nullopt;
  // Far beyond every limit below; keeps the conversion defined.
  if (std::fabs(*d) > 9.0e15) return std::nullopt;
  return static_cast<int64_t>(*d);
}

std::optional<int64_t> sizeInRange(const plat::Value& v) {
  auto n = wholeNumber(v);
  if (!n || *n < 1 || *n > kVDMaxSize) return std::nullopt;
  return n;
}

bool rateInRange(double hz) { return std::isfinite(hz) && hz > 0 && hz <= kVDMaxHz; }

// A list of exactly two sizes from 1 to the limit; nullopt for anything else.
std::optional<VDSize> pair(const plat::Value& v) {
  const plat::Array* a = v.asArray();
  if (a == nullptr || a->size() != 2) return std::nullopt;
  auto w = sizeInRange((*a)[0]);
  auto h = sizeInRange((*a)[1]);
  if (!w || !h) return std::nullopt;
  return VDSize{*w, *h};
}

std::optional<std::vector<VDMode>> modeList(const plat::Value& v) {
  const plat::Array* a = v.asArray();
  if (a == nullptr || a->empty() || a->size() > kVDMaxModes) return std::nullopt;
  std::vector<VDMode> modes;
  for (const plat::Value& entry : *a) {
    const plat::Array* e = entry.asArray();
    if (e == nullptr || e->size() != 3) return std::nullopt;
    auto w = sizeInRange((*e)[0]);
    auto h = sizeInRange((*e)[1]);
    auto hz = (*e)[2].asNumber();
    if (!w || !h || !hz || !rateInRange(*hz)) return std::nullopt;
    modes.push_back({static_cast<uint32_t>(*w), static_cast<uint32_t>(*h), *hz});
  }
  return modes;
}

std::optional<std::pair<double, double>> physicalSize(const plat::Value& v) {
  const plat::Array* a = v.asArray();
  if (a == nullptr || a->size() != 2) return std::nullopt;
  auto w = (*a)[0].asNumber();
  auto h = (*a)[1].asNumber();
  auto fits = [](std::optional<double> mm) {
    return mm && std::isfinite(*mm) && *mm > 0 && *mm <= static_cast<double>(kVDMaxSize);
  };
  if (!fits(w) || !fits(h)) return std::nullopt;
  return std::pair{*w, *h};
}

// Lists built element by element: g++ 12 misreads initializer lists of
// values nested in a container as out-of-bounds writes (-Warray-bounds).
plat::Value listOf(std::initializer_list<double> numbers) {
  plat::Array a;
  a.reserve(numbers.size());
  for (double n : numbers) a.emplace_back(n);
  return a;
}

}  // namespace

// Built element by element, like listOf.
plat::Value sizeJSON(int64_t width, int64_t height) {
  plat::Array a;
  a.emplace_back(width);
  a.emplace_back(height);
  return a;
}

// Every key is read even after one was rejected, so that the configuration
// still carries what the command got right; `valid` alone says it must not
// be used.
VDConfig::VDConfig(const plat::Dict& json) {
  auto find = [&](std::string_view key) -> const plat::Value* {
    auto it = json.find(key);
    return it == json.end() ? nullptr : &it->second;
  };

  if (const plat::Value* v = find("name"))
    if (const std::string* s = v->asString()) name = *s;

  if (const plat::Value* v = find("hiDPI")) {
    auto n = wholeNumber(*v);
    if (n && (*n == 0 || *n == 1))
      hiDPI = static_cast<uint32_t>(*n);
    else
      valid = false;
  }

  if (const plat::Value* v = find("modes")) {
    if (auto m = modeList(*v))
      modes = std::move(*m);
    else
      valid = false;
  }

  if (const plat::Value* v = find("maxPixels")) {
    if (auto p = pair(*v)) {
      maxPixelsWide = static_cast<uint32_t>(p->width);
      maxPixelsHigh = static_cast<uint32_t>(p->height);
    } else {
      valid = false;
    }
  }

  if (const plat::Value* v = find("wantPixels")) {
    if (auto p = pair(*v))
      wantPixels = *p;
    else
      valid = false;
  }

  if (const plat::Value* v = find("wantPoints")) {
    if (auto p = pair(*v))
      wantPoints = *p;
    else
      valid = false;
  }

  // A deadline or rate given as something other than a number is ignored,
  // not refused: only a number can be out of range.
  if (const plat::Value* v = find("refreshDeadline")) {
    if (auto d = v->asNumber()) {
      if (std::isfinite(*d) && *d >= 0)
        refreshDeadline = *d;
      else
        valid = false;
    }
  }

  if (const plat::Value* v = find("wantHz")) {
    if (auto d = v->asNumber()) {
      if (rateInRange(*d))
        wantHz = *d;
      else
        valid = false;
    }
  }

  if (const plat::Value* v = find("sizeMM")) {
    if (auto s = physicalSize(*v)) {
      sizeMMWidth = s->first;
      sizeMMHeight = s->second;
    } else {
      valid = false;
    }
  }
}

plat::Dict VDConfig::json() const {
  plat::Array modeValues;
  for (const VDMode& m : modes)
    modeValues.push_back(listOf({static_cast<double>(m.width), static_cast<double>(m.height), m.hz}));
  plat::Dict d{
      {"name", name},
      {"hiDPI", int64_t{hiDPI}},
      {"modes", std::move(modeValues)},
      {"maxPixels", sizeJSON(maxPixelsWide, maxPixelsHigh)},
      {"wantPixels", sizeJSON(wantPixels.width, wantPixels.height)},
      {"wantPoints", sizeJSON(wantPoints.width, wantPoints.height)},
      {"wantHz", wantHz},
  };
  if (refreshDeadline) d["refreshDeadline"] = *refreshDeadline;
  return d;
}

}  // namespace pelio
