#pragma once

// What may be captured: the displays, windows and applications of the
// desktop, as one snapshot. Asking never prompts; without screen-capture
// permission the answer is an error (kErrUserDeclined, kTextNotPermitted).
//
// Knobs (test controls):
//   cap.content=error:<code>:<text>   the answer is that error
//   cap.content=delay:<ms>            the answer comes that much later
//   cap.content=hang | hang:<ms>      the answering thread blocks (until released)
//   cap.content.hide=<id>:<n>         display <id> is left out of the next n
//                                      answers (counted from when the knob was set)
//   cap.content.hide=<id>:never       ... of every answer
//   cap.content.empty                 no displays, windows or applications
//   cap.content.noMain                the main display is left out

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/geometry.h"

namespace plat::cap {

struct ShareableDisplay {
  uint32_t displayID = 0;
  int64_t width = 0;   // points, the current mode's
  int64_t height = 0;
  Rect frame;          // global points
};

struct RunningApplication {
  int32_t processID = 0;
  std::string applicationName;
};

struct ShareableWindow {
  uint32_t windowID = 0;
  RunningApplication owningApplication;
  Rect frame;          // global points
  int64_t windowLayer = 0;
  bool onScreen = false;
};

struct ShareableContent {
  std::vector<ShareableDisplay> displays;
  std::vector<ShareableWindow> windows;        // front to back
  std::vector<RunningApplication> applications;  // owners of those windows, once each

  // The display with that id, or nullopt.
  std::optional<ShareableDisplay> display(uint32_t displayID) const;
};

// Exactly one of the two is set.
using ShareableContentHandler =
    std::function<void(std::optional<ShareableContent> content, std::optional<Error> error)>;

// Gathers the content and answers on a thread of the capture framework
// ("capture.fw"), never on the caller's thread. excludeDesktopWindows leaves
// out windows below layer 0; onScreenOnly leaves out hidden windows.
void shareableContent(bool excludeDesktopWindows, bool onScreenOnly, ShareableContentHandler handler);

// The same, gathered on the calling thread without the delay and hang knobs;
// for tools and tests.
std::optional<ShareableContent> currentShareableContent(bool excludeDesktopWindows,
                                                        bool onScreenOnly, Error* error = nullptr);

}  // namespace plat::cap
