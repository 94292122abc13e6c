#include "agent/line_log.h"

#include <fcntl.h>

#include "agent/ensure_dir.h"
#include "platform/runtime/semaphore.h"

namespace pelio {

struct LineLog::File {
  plat::UniqueFd fd;
};

LineLog::LineLog(std::filesystem::path url) : url_(std::move(url)), q_("log") {
  ensureDir(url_.parent_path());
  // O_APPEND puts every write at the end of the file, whoever else appends.
  if (plat::UniqueFd fd = openFileForWriting(url_, O_APPEND)) file_ = std::make_shared<const File>(File{std::move(fd)});
}

void LineLog::write(std::string line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (file_ == nullptr) return;
  q_.async([file = file_, line = std::move(line)] { plat::writeAll(file->fd.get(), line); });
}

bool LineLog::drain(double seconds) const {
  plat::rt::Semaphore done(0);
  q_.async([done] { done.signal(); });
  return done.wait(seconds);
}

}  // namespace pelio
