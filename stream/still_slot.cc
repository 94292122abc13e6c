/*
 * Creates, sizes and maps a named shared-memory object and ties its lifetime to the returned
 * StillSlot. The name and length are checked before any system call, and once the object exists a
 * failed step unlinks it again. The destructor unmaps the buffer and removes the name.
 */
#include "stream/still_slot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "platform/core/unique_fd.h"

namespace pelio {

bool validStillSlotName(std::string_view name) {
  return name.size() >= 2 && name.size() <= NAME_MAX && name.front() == '/' &&
         name.find('/', 1) == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::shared_ptr<StillSlot> StillSlot::create(const std::string& name, int64_t length) {
  if (!validStillSlotName(name) || length <= 0) return nullptr;
  // Exclusive: a name that exists belongs to someone else and is not ours to size or unlink.
  plat::UniqueFd fd(::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) return nullptr;
  void* base = MAP_FAILED;
  // A new object has length 0, so it is sized before mapping; touching pages beyond its end would
  // raise SIGBUS.
  if (::ftruncate(fd.get(), static_cast<off_t>(length)) == 0) {
    base = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  }
  if (base == MAP_FAILED) {
    ::shm_unlink(name.c_str());
    return nullptr;
  }
  // The descriptor closes on return; the mapping stays valid without it.
  return std::make_shared<StillSlot>(Key{}, name, static_cast<uint8_t*>(base), length);
}

StillSlot::StillSlot(Key, std::string name, uint8_t* base, int64_t length)
    : name_(std::move(name)), base_(base), length_(length) {}

StillSlot::~StillSlot() {
  ::munmap(base_, static_cast<size_t>(length_));
  ::shm_unlink(name_.c_str());
}

}  // namespace pelio
