#include "display/display_awake.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "agent/log.h"
#include "agent/online_displays.h"
#include "agent/time_base.h"
#include "platform/desktop/power.h"
#include "platform/runtime/global_queue.h"

namespace pelio {

namespace {

constexpr char kAssertionReason[] = "Pelio virtual display lifetime";
constexpr char kActivityName[] = "Pelio virtual display";
constexpr uint32_t kLocalUserActivity = 0;
constexpr auto kRetirePoll = std::chrono::milliseconds(25);

// The process-wide count and activity declaration. The exit routine reads
// them from any thread while the process ends without running static
// destructors in order, so they are made once and never destroyed.
struct AwakeStatics {
  std::mutex lock;
  int64_t active = 0;  // guarded by lock
  std::mutex activityLock;
  uint32_t activity = 0;  // guarded by activityLock; filled in by the first declaration, never released
};

AwakeStatics& statics() {
  static AwakeStatics* const s = new AwakeStatics();
  return *s;
}

void adjustActive(int64_t by) {
  AwakeStatics& s = statics();
  std::lock_guard g(s.lock);
  s.active += by;
}

}  // namespace

bool isOnline(uint32_t displayID) {
  std::vector<uint32_t> ids = onlineDisplays();
  return std::find(ids.begin(), ids.end(), displayID) != ids.end();
}

std::shared_ptr<DisplayAwake> DisplayAwake::make() {
  auto result = plat::desk::createAssertion(plat::desk::kAssertionPreventUserIdleDisplaySleep,
                                            plat::desk::kAssertionLevelOn, kAssertionReason);
  if (result.status != plat::kStatusOK) {
    log("display sleep assertion failed: " + std::to_string(result.status));
    return nullptr;
  }
  // The constructor is private, so make_shared cannot reach it; the pointer
  // is owned from the line it is made.
  std::shared_ptr<DisplayAwake> awake(new DisplayAwake());
  awake->assertion_.store(result.id, std::memory_order_release);
  adjustActive(1);
  // Dropping the object releases the assertion again and logs that.
  if (!wake()) return nullptr;
  log("display sleep assertion held id=" + std::to_string(result.id));
  return awake;
}

DisplayAwake::~DisplayAwake() { release(); }

bool DisplayAwake::wake() {
  AwakeStatics& s = statics();
  plat::Status code;
  {
    std::lock_guard g(s.activityLock);
    code = plat::desk::declareUserActivity(kActivityName, kLocalUserActivity, s.activity);
  }
  if (code != plat::kStatusOK) log("display wake failed: " + std::to_string(code));
  return code == plat::kStatusOK;
}

void DisplayAwake::retire(uint32_t displayID) {
  // The task keeps the object alive until it has released the assertion, so
  // the display's owner may drop it at once.
  plat::rt::globalQueue(plat::rt::Qos::userInitiated).async([self = shared_from_this(), displayID] {
    const uint64_t deadline = now() + secondsToTicks(kRetireSeconds);
    // The on-line test comes first: a display already gone costs no sleep.
    while (isOnline(displayID) && now() < deadline) std::this_thread::sleep_for(kRetirePoll);
    log("display retirement id=" + std::to_string(displayID) + " gone=" + (isOnline(displayID) ? "false" : "true"));
    self->release();
  });
}

bool DisplayAwake::held() { return activeCount() > 0; }

int64_t DisplayAwake::activeCount() {
  AwakeStatics& s = statics();
  std::lock_guard g(s.lock);
  return s.active;
}

// Runs once per object: the exchange lets only one of retirement and
// destruction see the id. The count is lowered last, so the exit routine
// never sees nothing held while a release is under way.
void DisplayAwake::release() {
  const uint32_t id = assertion_.exchange(0, std::memory_order_acq_rel);
  if (id == 0) return;
  plat::desk::releaseAssertion(id);
  log("display sleep assertion released id=" + std::to_string(id));
  adjustActive(-1);
}

}  // namespace pelio
