#include "agent/json_output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/json/json_writer.h"

namespace pelio {

std::string jsonString(const plat::Value& value) {
  if (auto text = plat::json::write(value, plat::json::Form::compact)) return *text;
  return value.description();
}

void writeJSON(const plat::Value& value, const std::filesystem::path& file) {
  std::string bytes;
  if (auto text = plat::json::write(value, plat::json::Form::pretty))
    bytes = std::move(*text);
  else
    bytes = value.description();
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  bool ok = true;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  // A short write must not replace a complete older file.
  if (!ok) return;
  // rename(2) replaces the target atomically, or puts the file there when
  // none exists: both of the original's steps in one.
  ::rename(tmp.c_str(), file.c_str());
}

}  // namespace pelio
