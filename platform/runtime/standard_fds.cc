#include "platform/runtime/standard_fds.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace plat::rt {

int openMissingStandardFds() {
  int opened = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, since the ones below it are
    // open by now; dup2 covers a number taken in between by another thread.
    int got = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY));
    if (got < 0) return -1;
    if (got != fd) {
      int placed = ::dup2(got, fd);
      ::close(got);
      if (placed != fd) return -1;
    }
    ++opened;
  }
  return opened;
}

}  // namespace plat::rt
