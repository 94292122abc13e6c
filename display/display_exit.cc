#include "display/display_exit.h"

#include <chrono>
#include <thread>

#include "agent/time_base.h"
#include "display/display_awake.h"
#include "display/virtual_display.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/semaphore.h"

namespace pelio {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(10);

}  // namespace

void retireLiveDisplayForExit() {
  if (!DisplayAwake::held()) return;
  // The work runs on a global queue so that a caller which is itself the
  // main thread or a timer queue (a watchdog) cannot stall the retirement;
  // the semaphore is shared with the block, so a caller that stops waiting
  // leaves nothing dangling.
  plat::rt::Semaphore done;
  plat::rt::globalQueue(plat::rt::Qos::userInitiated).async([done] {
    DisplayAwake::wake();
    if (std::shared_ptr<VirtualDisplay> vd = VirtualDisplay::live()) vd->destroy();
    const uint64_t deadline = now() + secondsToTicks(kExitRetirePollSeconds);
    while (DisplayAwake::held() && now() < deadline) std::this_thread::sleep_for(kPoll);
    done.signal();
  });
  done.wait(kExitRetireWaitSeconds);
}

}  // namespace pelio
