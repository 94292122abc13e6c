#pragma once

#include <string_view>

#include "platform/core/knob.h"

namespace plat::sec {

// True when the knob holds exactly `value`; only then is one use counted
// down, so a knob meant for another branch keeps its uses.
inline bool knobIs(std::string_view name, std::string_view value) {
  auto v = knob::peek(name);
  if (!v || *v != value) return false;
  knob::take(name);
  return true;
}

}  // namespace plat::sec
