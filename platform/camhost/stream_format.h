#pragma once

// One format a stream offers: a video format description and the frame
// durations allowed with it.

#include <optional>
#include <vector>

#include "platform/clock/time_value.h"
#include "platform/media/format_description.h"

namespace plat::camhost {

struct StreamFormat {
  media::FormatDescriptionRef format;
  clock::TimeValue maxFrameDuration;
  clock::TimeValue minFrameDuration;
  // nullopt: no list of valid frame durations.
  std::optional<std::vector<clock::TimeValue>> validFrameDurations;
};

}  // namespace plat::camhost
