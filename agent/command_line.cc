#include "agent/command_line.h"

#include <algorithm>
#include <mutex>

#include "agent/file_io.h"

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
  // Far above any argument list the kernel accepts.
  std::string all = plat::readSmallFile("/proc/self/cmdline", size_t{1} << 26).value_or("");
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
