/*
 * Compares each text with the last accepted one under one lock; any_ lets an empty first text
 * count as new.
 */
#include "camera/repeat_filter.h"

namespace pelio::camera {

bool RepeatFilter::isNew(std::string_view text) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (any_ && last_ == text) return false;
  any_ = true;
  last_ = text;
  return true;
}

void RepeatFilter::forget() {
  std::lock_guard<std::mutex> guard(mutex_);
  any_ = false;
  last_.clear();
}

}  // namespace pelio::camera
