#include "agent/runtime_self_test.h"

#include <cstdint>
#include <memory>

#include "agent/online_displays.h"
#include "agent/time_base.h"
#include "diagnostics/display_probe.h"
#include "platform/desktop/cursor.h"
#include "platform/runtime/application.h"
#include "platform/runtime/main_loop.h"
#include "session/cursor_watch.h"
#include "stream/stream_link.h"

namespace pelio {

namespace {

bool cursorReadable() {
  auto cursor = plat::desk::currentCursor();
  if (!cursor) return false;
  auto image = cursor->image();
  return image && image->width > 0;
}

// Every online display is described as the capture monitor would describe
// it, which proves the probe answers for each; only the count is reported.
// The probe reads the application's screens, which belong to the main thread.
int64_t describedScreens() {
  plat::Array descriptions;
  for (uint32_t id : onlineDisplays()) descriptions.emplace_back(displayProbe(id));
  return static_cast<int64_t>(descriptions.size());
}

// Main thread.
plat::Dict runtimeTable(const CursorWatch& watch) {
  // Read before anything below could make the application object.
  const bool created = plat::rt::Application::exists();
  const plat::rt::Application& app = plat::rt::Application::shared();
  return {
      {"applicationCreated", created},
      {"screens", describedScreens()},
      {"cursorReadable", cursorReadable()},
      {"cursorRenders", watch.sent()},
      {"mainThread", plat::rt::isMainThread()},
      {"activationPolicy", static_cast<int64_t>(app.activationPolicy())},
      {"windows", static_cast<int64_t>(app.windowsCount())},
      {"mainMenu", app.hasMainMenu()},
  };
}

}  // namespace

plat::Dict cmdSelfTestRuntime() {
  // The socketless link: the watch renders and counts, nothing is written.
  std::shared_ptr<CursorWatch> watch = CursorWatch::make(std::make_shared<StreamLink>());
  plat::rt::onMain([&] { watch->start(); });
  sleepSeconds(kRuntimeWatchSeconds);
  plat::Dict result;
  plat::rt::onMain([&] {
    watch->stop();
    result = runtimeTable(*watch);
  });
  return result;
}

}  // namespace pelio
