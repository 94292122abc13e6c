#include "agent/command_line.h"

#include <algorithm>
#include <fstream>
#include <iterator>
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
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
