#include "agent/stderr_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace pelio {

StderrCopy::StderrCopy(int fd) : fd_(fd) {
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

uint64_t StderrCopy::write(std::string_view line) {
  std::lock_guard g(lock_);
  std::string joined;
  if (torn_) {
    joined.reserve(line.size() + 1);
    joined.push_back('\n');
    joined.append(line);
    line = joined;
  }
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN (nobody reads), EPIPE (nobody will) or a closed descriptor:
    // the line is lost to stderr, never waited for.
    break;
  }
  size_t skipped = torn_ ? 1 : 0;
  if (done == line.size()) {
    torn_ = false;
    uint64_t missed = dropped_;
    dropped_ = 0;
    return missed;
  }
  // Part of this line got out, or the earlier torn line still lacks its end.
  torn_ = done > skipped || (torn_ && done == 0);
  ++dropped_;
  return 0;
}

uint64_t StderrCopy::dropped() const {
  std::lock_guard g(lock_);
  return dropped_;
}

}  // namespace pelio
