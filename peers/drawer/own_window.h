#pragma once

// A window of this process on the shared desktop, removed when its owner
// goes: whichever way a peer's run ends, its window does not stay behind.
//
//   OwnWindow window(spec);              // spec.ownerPID = getpid(), ...
//   if (window.number() == 0) fail();    // no such display, or no room
//
// Threads: made and destroyed by one thread; number() from any.

#include "platform/desktop/window.h"

namespace pelio::peers {

class OwnWindow {
 public:
  explicit OwnWindow(const plat::desk::WindowSpec& spec);
  ~OwnWindow();
  OwnWindow(const OwnWindow&) = delete;
  OwnWindow& operator=(const OwnWindow&) = delete;

  // 0 when the window could not be made.
  plat::desk::WindowNumber number() const { return number_; }

 private:
  plat::desk::WindowNumber number_ = 0;
};

}  // namespace pelio::peers
