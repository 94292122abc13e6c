#include "display/virtual_display.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "agent/json_output.h"
#include "agent/log.h"
#include "agent/number_text.h"
#include "agent/online_displays.h"
#include "agent/time_base.h"
#include "display/vd_registry.h"

namespace pelio {

namespace {

// Serial 1 is the identity a viewer knows; 2..4 only cover the moments
// when an earlier display with serial 1 has not gone yet.
constexpr uint32_t kSerialPool[] = {1, 2, 3, 4};
// How long creation waits for serial 1 before it takes a reserve: about
// what the window server needs to take a released display off line.
constexpr double kLeaseSeconds = 0.5;
constexpr auto kLeaseStep = std::chrono::milliseconds(25);

// The settings handed to the window server for `config`; nullopt when the
// platform makes no mode object for any entry. An entry it refuses (all
// have passed the configuration's limits, so this is the platform's own
// objection) is left out rather than failing the whole configuration.
std::optional<plat::desk::VirtualDisplaySettings> settingsFor(const VDConfig& config) {
  plat::desk::VirtualDisplaySettings s;
  s.hiDPI = config.hiDPI != 0;
  for (const VDMode& m : config.modes) {
    if (auto mode = plat::desk::VirtualDisplayMode::make(m.width, m.height, m.hz)) s.modes.push_back(*mode);
  }
  if (s.modes.empty()) return std::nullopt;
  if (config.refreshDeadline) s.refreshDeadline = *config.refreshDeadline;
  return s;
}

bool apply(plat::desk::VirtualDisplay& display, const VDConfig& config) {
  auto s = settingsFor(config);
  return s && display.applySettings(*s);
}

}  // namespace

VDRegistry& vdRegistry() {
  // Never destroyed: the exit routine may destroy the live display from
  // another thread while static destructors run.
  static VDRegistry* registry = new VDRegistry();
  return *registry;
}

VirtualDisplay::VirtualDisplay(const VDConfig& config) : config_(config), created_(now()) {}

VirtualDisplay::~VirtualDisplay() { destroy(); }

std::shared_ptr<VirtualDisplay> VirtualDisplay::create(const VDConfig& config) {
  std::shared_ptr<VirtualDisplay> vd(new VirtualDisplay(config));  // private constructor
  if (!config.valid) {
    log("invalid virtual display configuration");
    return nullptr;
  }
  std::shared_ptr<DisplayAwake> awake = DisplayAwake::make();
  if (!awake) return nullptr;

  if (!waitForForeignDisplays().empty()) {
    log("refusing virtual display creation: foreign Pelio screens remain online after wake");
    return nullptr;
  }

  VDRegistry& registry = vdRegistry();
  uint64_t leaseDeadline = now() + secondsToTicks(kLeaseSeconds);
  std::optional<uint32_t> serial;
  while (true) {
    std::set<uint32_t> online;
    for (uint32_t id : onlineDisplays())
      if (isPelio(id)) online.insert(plat::desk::serialNumber(id));
    {
      std::lock_guard lock(registry.serialLock);
      bool reserves = now() >= leaseDeadline;
      serial = availableSerial(online, registry.leasedSerials, reserves);
      if (serial) registry.leasedSerials.insert(*serial);
    }
    if (serial) break;
    if (now() >= leaseDeadline) {
      log("all fixed virtual display identities are still online or retiring");
      return nullptr;
    }
    std::this_thread::sleep_for(kLeaseStep);
  }
  vd->serial_ = *serial;
  {
    std::lock_guard lock(vd->releaseLock_);
    vd->awake_ = std::move(awake);
  }

  plat::desk::VirtualDisplayDescriptor desc;
  desc.name = config.name;
  desc.maxPixelsWide = config.maxPixelsWide;
  desc.maxPixelsHigh = config.maxPixelsHigh;
  desc.sizeInMillimeters = plat::Size{config.sizeMMWidth, config.sizeMMHeight};
  desc.vendorID = kPelioVendor;
  desc.productID = kPelioProduct;
  desc.serialNum = *serial;
  if (desc.hasSerialNumberSetter()) desc.setSerialNumber(desc.serialNum);
  vd->queue_ = plat::rt::SerialQueue("vd");
  desc.queue = vd->queue_;
  // Only the log: the owner finds out from settling and capture, and the
  // handler must not keep the object alive or touch it on its own queue.
  desc.terminationHandler = [s = *serial](const std::optional<plat::Value>&, const std::optional<plat::Value>&) {
    log("virtual display terminationHandler fired serial=" + std::to_string(s));
  };

  std::shared_ptr<plat::desk::VirtualDisplay> display = plat::desk::VirtualDisplay::create(desc);
  if (!display) {
    log("CGVirtualDisplay init returned nil");
    {
      std::lock_guard lock(registry.serialLock);
      registry.leasedSerials.erase(*serial);
    }
    std::lock_guard lock(vd->releaseLock_);
    vd->awake_.reset();
    return nullptr;
  }
  uint32_t id = display->displayID();
  {
    std::lock_guard lock(registry.serialLock);
    registry.ownedIDs.insert(id);
  }

  double defaultRefreshDeadline = plat::desk::VirtualDisplaySettings{}.refreshDeadline;
  vd->applied_ = apply(*display, config);
  {
    std::lock_guard lock(vd->releaseLock_);
    vd->display_ = display;
  }
  // The one reference to the platform display is the member: destroy()
  // takes the display off line by dropping it.
  display.reset();

  if (!vd->applied_) {
    vd->destroy();
    log("virtual display applySettings failed");
    return nullptr;
  }
  {
    std::lock_guard lock(registry.liveLock);
    registry.live = vd;
  }
  log("virtual display " + std::to_string(id) + " created serial=" + std::to_string(desc.serialNum) +
      ", applySettings=true, cfg=" + jsonString(config.json()) +
      ", default refreshDeadline=" + numberText(defaultRefreshDeadline));
  return vd;
}

void VirtualDisplay::destroy() {
  std::lock_guard lock(releaseLock_);
  if (!display_) return;
  uint32_t id = display_->displayID();
  display_.reset();
  {
    VDRegistry& registry = vdRegistry();
    std::lock_guard serialLock(registry.serialLock);
    registry.leasedSerials.erase(serial_);
  }
  if (awake_) {
    awake_->retire(id);
    awake_.reset();
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(hostNs(now() - created_)) / 1e9);
  log("virtual display " + std::to_string(id) + " released after " + seconds + " s");
}

std::shared_ptr<plat::desk::VirtualDisplay> VirtualDisplay::platformDisplay() const {
  std::lock_guard lock(releaseLock_);
  return display_;
}

uint32_t VirtualDisplay::id() const {
  std::lock_guard lock(releaseLock_);
  return display_ ? display_->displayID() : 0;
}

VDConfig VirtualDisplay::config() const {
  std::lock_guard lock(releaseLock_);
  return config_;
}

bool VirtualDisplay::resize(const VDConfig& config) {
  if (!config.valid) return false;
  // A copy, so the exit routine's destroy() cannot free the display while
  // its settings are applied; it goes off line when this copy drops.
  std::shared_ptr<plat::desk::VirtualDisplay> display = platformDisplay();
  if (!display || !apply(*display, config)) return false;
  std::lock_guard lock(releaseLock_);
  config_ = config;
  return true;
}

bool VirtualDisplay::matchesWanted(const plat::desk::Mode& mode) const {
  VDConfig c = config();
  return int64_t{mode.pixelWidth} == c.wantPixels.width && int64_t{mode.pixelHeight} == c.wantPixels.height &&
         int64_t{mode.pointWidth} == c.wantPoints.width && int64_t{mode.pointHeight} == c.wantPoints.height &&
         std::fabs(mode.refreshHz - c.wantHz) < 0.5;
}

std::shared_ptr<VirtualDisplay> VirtualDisplay::live() {
  VDRegistry& registry = vdRegistry();
  std::lock_guard lock(registry.liveLock);
  return registry.live.lock();
}

std::optional<uint32_t> VirtualDisplay::availableSerial(const std::set<uint32_t>& online,
                                                        const std::set<uint32_t>& retiring, bool reserves) {
  for (uint32_t serial : kSerialPool) {
    if (!online.contains(serial) && !retiring.contains(serial)) return serial;
    if (!reserves) break;
  }
  return std::nullopt;
}

bool VirtualDisplay::isPelio(uint32_t displayID) {
  return plat::desk::vendorNumber(displayID) == kPelioVendor && plat::desk::modelNumber(displayID) == kPelioProduct;
}

}  // namespace pelio
