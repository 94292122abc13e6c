#include "agent/line_log.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "agent/ensure_dir.h"
#include "platform/runtime/semaphore.h"

namespace pelio {

struct LineLog::File {
  explicit File(int fd) : fd(fd) {}
  ~File() { ::close(fd); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd;
};

LineLog::LineLog(std::filesystem::path url) : url_(std::move(url)), q_("log") {
  ensureDir(url_.parent_path());
  // O_APPEND puts every write at the end of the file; O_NOFOLLOW refuses a
  // symlink planted at the log's path.
  int fd = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) file_ = std::make_shared<const File>(fd);
}

void LineLog::write(std::string line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (file_ == nullptr) return;
  q_.async([file = file_, line = std::move(line)] {
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(file->fd, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
}

bool LineLog::drain(double seconds) const {
  plat::rt::Semaphore done(0);
  q_.async([done] { done.signal(); });
  return done.wait(seconds);
}

}  // namespace pelio
