#include "peers/sender/still_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/core/unique_fd.h"

namespace pelio::peers {
namespace {

// Unmaps when the read is done, on every way out.
class ReadMapping {
 public:
  ReadMapping(int fd, size_t length) : length_(length) {
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) base_ = static_cast<const uint8_t*>(p);
  }
  ~ReadMapping() {
    if (base_) ::munmap(const_cast<uint8_t*>(base_), length_);
  }
  ReadMapping(const ReadMapping&) = delete;
  ReadMapping& operator=(const ReadMapping&) = delete;
  const uint8_t* base() const { return base_; }

 private:
  const uint8_t* base_ = nullptr;
  size_t length_;
};

StillRead failure(std::string why) {
  StillRead r;
  r.error = std::move(why);
  return r;
}

}  // namespace

StillRead readStill(const std::string& name, int64_t width, int64_t height) {
  if (name.empty()) return failure("no still buffer name (--still-buf)");
  if (width <= 0 || height <= 0) return failure("no picture size from a configuration");
  plat::UniqueFd fd(::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!fd) return failure("shm_open " + name + ": " + std::strerror(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failure(std::string("fstat: ") + std::strerror(errno));
  // Both sides are at most 16384 (the configuration's limit), so this fits.
  auto bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) < bytes) {
    return failure("still buffer of " + std::to_string(st.st_size) + " bytes is smaller than the picture");
  }
  ReadMapping map(fd.get(), bytes);
  if (!map.base()) return failure(std::string("mmap: ") + std::strerror(errno));
  uint64_t h = 1469598103934665603ull;
  for (uint64_t i = 0; i < bytes; ++i) {
    h ^= map.base()[i];
    h *= 1099511628211ull;
  }
  StillRead r;
  r.ok = true;
  r.digest = h;
  return r;
}

}  // namespace pelio::peers
