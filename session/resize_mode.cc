/*
 * Decodes a resize request from JSON bytes and builds from it the dictionary for a new display
 * configuration. The divisor drawn from scale fixes the size in points, which both the comparison
 * with the current configuration and the new dictionary use.
 */
#include "session/resize_mode.h"

#include <string_view>

#include "display/vd_config.h"
#include "platform/json/json_parser.h"
#include "session/session_args.h"

namespace pelio {

namespace {

// The largest picture the session's virtual display may ever be asked for,
// whatever a request says: 3840 x 2400.
constexpr int64_t kResizeMaxPixelsWide = 3840;
constexpr int64_t kResizeMaxPixelsHigh = 2400;

}  // namespace

std::optional<ResizeMode> ResizeMode::decode(const plat::Bytes& body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  plat::json::ParseResult parsed = plat::json::parse(text);
  if (!parsed) return std::nullopt;
  // This pointer and the member pointers below refer into parsed, which must outlive them until
  // the numbers are copied out.
  const plat::Dict* d = parsed.value->asDict();
  if (d == nullptr) return std::nullopt;
  auto member = [&](std::string_view key) -> const plat::Value* {
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
  };
  const plat::Value* w = member("width");
  const plat::Value* h = member("height");
  const plat::Value* s = member("scale");
  const plat::Value* r = member("hz");
  if (w == nullptr || h == nullptr || s == nullptr || r == nullptr) return std::nullopt;
  // Sizes must be whole: 1920.0 passes, 1920.5 rejects the body. Scale and hz may have fractions.
  auto width = integralNumber(*w);
  auto height = integralNumber(*h);
  auto scale = s->asNumber();
  auto hz = r->asNumber();
  if (!width || !height || !scale || !hz) return std::nullopt;
  return ResizeMode{.width = *width, .height = *height, .scale = *scale, .hz = *hz};
}

int64_t ResizeMode::divisor() const { return scale >= 1.5 ? 2 : 1; }

VDSize ResizeMode::points() const { return VDSize{width / divisor(), height / divisor()}; }

// Comparing points too catches a change of scale alone: 2880 x 1800 going from scale 2 to 1 keeps
// its pixels but moves from 1440 x 900 points to 2880 x 1800.
bool ResizeMode::unchanged(const VDConfig& current) const {
  return current.wantPixels == VDSize{width, height} && current.wantPoints == points() &&
         current.wantHz == hz;
}

plat::Dict ResizeMode::configDict() const {
  const VDSize p = points();
  // The mode is listed in points: 2880 x 1800 at scale 2 gives 1440 x 900.
  plat::Array mode;
  mode.emplace_back(static_cast<double>(p.width));
  mode.emplace_back(static_cast<double>(p.height));
  mode.emplace_back(hz);
  plat::Array modes;
  modes.emplace_back(std::move(mode));
  return plat::Dict{
      {"hiDPI", int64_t{divisor() == 2 ? 1 : 0}},
      {"modes", std::move(modes)},
      {"maxPixels", sizeJSON(kResizeMaxPixelsWide, kResizeMaxPixelsHigh)},
      {"wantPixels", sizeJSON(width, height)},
      {"wantPoints", sizeJSON(p.width, p.height)},
      {"wantHz", hz},
  };
}

}  // namespace pelio
