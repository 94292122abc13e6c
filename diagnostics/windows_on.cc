#include "diagnostics/windows_on.h"

#include <cmath>
#include <optional>

#include "agent/number_text.h"
#include "diagnostics/truncated_int.h"
#include "platform/desktop/window.h"

namespace pelio {

namespace {

namespace desk = plat::desk;

// The window server writes layers as integers; a whole-valued real number
// is the same layer, anything else is unreadable.
int64_t layerOf(const plat::Value& w) {
  const plat::Value* v = w.find(desk::kWindowLayerKey);
  if (!v) return 0;
  if (std::optional<int64_t> i = v->asInt()) return *i;
  if (std::optional<double> d = v->asDouble(); d && std::isfinite(*d) && std::trunc(*d) == *d) return truncatedInt(*d);
  return 0;
}

double alphaOf(const plat::Value& w) {
  const plat::Value* v = w.find(desk::kWindowAlphaKey);
  std::optional<double> a = v ? v->asNumber() : std::nullopt;
  return a.value_or(1.0);
}

std::string ownerOf(const plat::Value& w) {
  const plat::Value* v = w.find(desk::kWindowOwnerNameKey);
  const std::string* s = v ? v->asString() : nullptr;
  return s ? *s : std::string();
}

plat::Rect boundsOf(const plat::Value& w) {
  const plat::Value* v = w.find(desk::kWindowBoundsKey);
  std::optional<plat::Rect> r = v ? plat::rectFromDict(*v) : std::nullopt;
  return r.value_or(plat::Rect{});
}

}  // namespace

std::vector<std::string> windowsOn(const plat::Rect& rect) {
  std::optional<plat::Array> list = desk::windowList(true);
  if (!list) return {};
  for (const plat::Value& w : *list)
    if (!w.isDict()) return {};

  std::vector<std::string> out;
  for (const plat::Value& w : *list) {
    const plat::Rect b = boundsOf(w);
    if (!plat::intersection(b, rect)) continue;
    out.push_back(ownerOf(w) + "|" + std::to_string(layerOf(w)) + "|" +
                  std::to_string(truncatedInt(b.origin.x - rect.minX())) + "," +
                  std::to_string(truncatedInt(b.origin.y - rect.minY())) + "," +
                  std::to_string(truncatedInt(b.size.width)) + "," + std::to_string(truncatedInt(b.size.height)) +
                  "|" + numberText(alphaOf(w)));
  }
  return out;
}

}  // namespace pelio
