#include "agent/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

namespace pelio {

namespace {

bool isRegular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// O_NONBLOCK only matters for the open of a FIFO or device; it is cleared
// again so that writes to the regular file behave as usual.
void clearNonBlock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

}  // namespace

plat::UniqueFd openFileForWriting(const std::filesystem::path& path, int flags) {
  plat::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0644));
  if (!fd || !isRegular(fd.get())) return {};
  clearNonBlock(fd.get());
  return fd;
}

bool writeFileReplacing(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  plat::UniqueFd fd = openFileForWriting(tmp, O_TRUNC);
  if (!fd) return false;
  bool whole = plat::writeAll(fd.get(), bytes);
  fd.reset();
  if (!whole) return false;
  // rename(2) replaces the target atomically, or puts the file there when
  // none exists yet: the replace and the move in one step.
  return ::rename(tmp.c_str(), file.c_str()) == 0;
}

}  // namespace pelio
