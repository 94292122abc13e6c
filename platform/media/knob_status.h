#pragma once

// Reading the media layer's fault knobs: "fail" means the call's usual
// failure status, a number means that status.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/knob.h"

namespace plat::media {

// nullopt when the knob is not set (or set to "0"); otherwise the status to
// fail with. Counts down one use of the knob.
inline std::optional<Status> knobFailure(std::string_view name, Status usual) {
  auto value = knob::take(name);
  if (!value || *value == "0") return std::nullopt;
  Status parsed = 0;
  const char* first = value->data();
  const char* last = first + value->size();
  auto [end, ec] = std::from_chars(first, last, parsed);
  if (ec == std::errc() && end == last && parsed != 0) return parsed;
  return usual;
}

}  // namespace plat::media
