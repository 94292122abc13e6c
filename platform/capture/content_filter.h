#pragma once

// What a stream captures: one whole display. Excluded windows are kept for
// the caller's sake and read back, but the stand-in always composes the whole
// display (the system never excludes a window).

#include <cstdint>
#include <vector>

#include "platform/capture/shareable_content.h"

namespace plat::cap {

class ContentFilter {
 public:
  explicit ContentFilter(const ShareableDisplay& display, std::vector<ShareableWindow> excluding = {})
      : display_(display), excluded_(std::move(excluding)) {}

  uint32_t displayID() const { return display_.displayID; }
  const ShareableDisplay& display() const { return display_; }
  const std::vector<ShareableWindow>& excludedWindows() const { return excluded_; }

 private:
  ShareableDisplay display_;
  std::vector<ShareableWindow> excluded_;
};

}  // namespace plat::cap
