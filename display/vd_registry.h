#pragma once

// The process-wide state behind VirtualDisplay (internal to display/): the
// serials leased by displays of this process, every display id it has
// created, and the weak reference to the last display created. One object,
// made on first use and never destroyed, so the exit routine may reach it
// from any thread until the process ends.
//
//   auto& r = vdRegistry();
//   std::lock_guard lock(r.serialLock);
//   r.leasedSerials.insert(serial);
//
// Threads: any. serialLock guards leasedSerials and ownedIDs; liveLock
// guards live. A virtual display's releaseLock_ is taken before serialLock,
// never after it; liveLock is never held while another lock is taken.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace pelio {

class VirtualDisplay;

struct VDRegistry {
  std::mutex serialLock;
  std::set<uint32_t> leasedSerials;  // guarded by serialLock: leased, not yet destroyed
  std::set<uint32_t> ownedIDs;       // guarded by serialLock: never shrinks
  std::mutex liveLock;
  std::weak_ptr<VirtualDisplay> live;  // guarded by liveLock
};

VDRegistry& vdRegistry();

}  // namespace pelio
