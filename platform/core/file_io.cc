/*
 * Whole-buffer writes and size-capped reads on raw descriptors.
 */
#include "platform/core/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/core/unique_fd.h"

namespace plat {

bool writeAll(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as failure too, so the loop cannot spin without progress.
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO planted at the path must not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The check runs on the open descriptor, so it describes the very file that is read below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    // Checked before appending, so a file that grows during the read still stops at maxBytes.
    if (bytes.size() + static_cast<size_t>(n) > maxBytes) return std::nullopt;
    bytes.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace plat
