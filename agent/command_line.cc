#include "agent/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace pelio {

namespace {

// Never destroyed: exit may come from any thread while others still read it.
std::vector<std::string>*& storage() {
  static std::vector<std::string>* args = nullptr;
  return args;
}

std::once_flag& loaded() {
  static std::once_flag flag;
  return flag;
}

std::vector<std::string> readProcCmdline() {
  std::string all;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace

void setCommandLine(std::vector<std::string> args) {
  std::call_once(loaded(), [&] { storage() = new std::vector<std::string>(std::move(args)); });
}

const std::vector<std::string>& commandLine() {
  std::call_once(loaded(), [] { storage() = new std::vector<std::string>(readProcCmdline()); });
  return *storage();
}

bool hasArgument(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

}  // namespace pelio
