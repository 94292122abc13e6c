/*
 * Reads a configuration message into a LinkConfig. The body must parse as a JSON object; then each
 * known member is checked in turn, and the first bad one ends the parse with its reason in *error.
 * An absent member is no error and leaves its field at the default, so callers must expect a width
 * of 0 or an unset scale.
 */
#include "peers/sender/link_config.h"

#include <cmath>
#include <string_view>

#include "platform/json/json_parser.h"

namespace pelio::peers {
namespace {

std::optional<LinkConfig> refuse(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return std::nullopt;
}

}  // namespace

std::optional<LinkConfig> parseLinkConfig(std::span<const uint8_t> body, std::string* error) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto parsed = plat::json::parse(text);
  if (!parsed) return refuse(error, "configuration is not JSON: " + parsed.error);
  if (!parsed.value->isDict()) return refuse(error, "configuration is not a JSON object");
  LinkConfig config;
  const plat::Value& v = *parsed.value;
  // The pairs tie each name to its target field, so both sides share one range check.
  for (auto [key, field] : {std::pair{"width", &config.width}, std::pair{"height", &config.height}}) {
    if (const plat::Value* member = v.find(key)) {
      auto n = member->asInt();
      if (!n || *n <= 0 || *n > kMaxConfigSide) {
        return refuse(error, std::string("configuration \"") + key + "\" is not an integer from 1 to 16384");
      }
      *field = *n;
    }
  }
  if (const plat::Value* member = v.find("scale")) {
    auto s = member->asNumber();
    if (!s || !std::isfinite(*s) || *s <= 0) return refuse(error, "configuration \"scale\" is not a positive number");
    config.scale = *s;
  }
  if (const plat::Value* member = v.find("codec")) {
    const std::string* codec = member->asString();
    if (!codec) return refuse(error, "configuration \"codec\" is not a text");
    // Three outcomes: "hevc" gives true, any other text gives false, and an absent codec leaves
    // the field unset.
    config.hevc = *codec == "hevc";
  }
  if (const plat::Value* member = v.find("stripes")) {
    const plat::Array* list = member->asArray();
    if (!list || list->size() > kMaxStripes) {
      return refuse(error, "configuration \"stripes\" is not a list of at most 256 stripes");
    }
    for (const plat::Value& entry : *list) {
      const plat::Value* y = entry.find("y");
      const plat::Value* h = entry.find("h");
      auto yi = y ? y->asInt() : std::nullopt;
      auto hi = h ? h->asInt() : std::nullopt;
      // A stripe may start at row 0 but must have at least one row.
      if (!yi || !hi || *yi < 0 || *hi <= 0) {
        return refuse(error, "configuration stripe is not {\"y\" >= 0, \"h\" > 0}");
      }
      // List order is kept, so an entry's position is its index here.
      config.stripes.push_back({*yi, *hi});
    }
  }
  // Moved last, because v and the member pointers above refer into this value.
  config.json = std::move(*parsed.value);
  return config;
}

}  // namespace pelio::peers
