#include "session/window_lists.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "platform/core/geometry.h"
#include "platform/desktop/window.h"

namespace pelio {

namespace {

// Truncation toward zero. The window server's numbers are not bounded by
// anything here, so NaN reads as 0 and values past the 64-bit range stop at
// its ends instead of overflowing the conversion.
int64_t truncated(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLimit = 9.2e18;  // inside int64_t, exactly representable
  if (v >= kLimit) return static_cast<int64_t>(kLimit);
  if (v <= -kLimit) return -static_cast<int64_t>(kLimit);
  return static_cast<int64_t>(v);
}

int64_t intOr0(const plat::Value& entry, std::string_view key) {
  const plat::Value* v = entry.find(key);
  return v ? v->asInt().value_or(0) : 0;
}

plat::Array boundsOf(const plat::Value& entry) {
  const plat::Value* v = entry.find(plat::desk::kWindowBoundsKey);
  std::optional<plat::Rect> r = v ? plat::rectFromDict(*v) : std::nullopt;
  if (!r) return plat::Array{0, 0, 0, 0};
  // Width and height as a rectangle's width and height read: never negative,
  // whichever way the rectangle was written; the origin as written.
  return plat::Array{truncated(r->origin.x), truncated(r->origin.y), truncated(std::fabs(r->size.width)),
                     truncated(std::fabs(r->size.height))};
}

bool isIntList(const plat::Value* v) {
  if (!v || !v->isArray()) return false;
  for (const plat::Value& e : *v->asArray())
    if (!e.isInt()) return false;
  return true;
}

}  // namespace

plat::Array windowSnapshot() {
  std::optional<plat::Array> list = plat::desk::windowList(true);
  if (!list) return {};
  for (const plat::Value& w : *list)
    if (!w.isDict()) return {};

  plat::Array out;
  out.reserve(list->size());
  for (const plat::Value& w : *list) {
    const plat::Value* owner = w.find(plat::desk::kWindowOwnerNameKey);
    const std::string* ownerText = owner ? owner->asString() : nullptr;
    plat::Dict entry;
    entry["owner"] = ownerText ? *ownerText : std::string();
    entry["pid"] = intOr0(w, plat::desk::kWindowOwnerPIDKey);
    entry["number"] = intOr0(w, plat::desk::kWindowNumberKey);
    entry["layer"] = intOr0(w, plat::desk::kWindowLayerKey);
    entry["bounds"] = boundsOf(w);
    out.emplace_back(std::move(entry));
  }
  return out;
}

plat::Array movedWindows(const plat::Array& before, const plat::Array& after, const std::set<int64_t>& ourPids) {
  // Entries this module did not make (no integer "number", not a dictionary)
  // match nothing: they are passed over, not guessed at.
  std::map<int64_t, plat::Array> boundsBefore;
  for (const plat::Value& e : before) {
    const plat::Value* number = e.find("number");
    if (!number || !number->isInt()) continue;
    const plat::Value* bounds = e.find("bounds");
    if (isIntList(bounds))
      boundsBefore[*number->asInt()] = *bounds->asArray();
    else
      boundsBefore.erase(*number->asInt());
  }

  plat::Array moved;
  for (const plat::Value& e : after) {
    const plat::Value* number = e.find("number");
    if (!number || !number->isInt()) continue;
    const plat::Value* pid = e.find("pid");
    if (pid && pid->isInt() && ourPids.contains(*pid->asInt())) continue;
    auto was = boundsBefore.find(*number->asInt());
    if (was == boundsBefore.end()) continue;
    const plat::Value* bounds = e.find("bounds");
    if (isIntList(bounds) && *bounds->asArray() == was->second) continue;

    plat::Dict entry;
    const plat::Value* owner = e.find("owner");
    const plat::Value* layer = e.find("layer");
    entry["owner"] = owner ? *owner : plat::Value(std::string());
    entry["layer"] = layer ? *layer : plat::Value(0);
    entry["bounds"] = bounds ? *bounds : plat::Value(plat::Array{0, 0, 0, 0});
    moved.emplace_back(std::move(entry));
  }
  return moved;
}

}  // namespace pelio
