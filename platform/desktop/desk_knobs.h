#pragma once

// The knob registry as the desktop reads it (internal). Reading a knob
// before this process has opened the desktop would look in the in-process
// store and miss knobs set by other processes, so these open it first.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/knob.h"
#include "platform/desktop/desktop_store.h"

namespace plat::desk::detail::dknob {

inline std::optional<std::string> take(std::string_view name) {
  Store::get();
  return knob::take(name);
}
inline std::optional<std::string> peek(std::string_view name) {
  Store::get();
  return knob::peek(name);
}
inline std::optional<int64_t> takeInt(std::string_view name) {
  Store::get();
  return knob::takeInt(name);
}
inline bool enabled(std::string_view name) {
  Store::get();
  return knob::enabled(name);
}
using knob::hangIfAsked;
using knob::isHang;

}  // namespace plat::desk::detail::dknob
