/*
 * Holds the process's private root and hands out numbered directories below it; setPrivateRoot()
 * has to come first, or the paths are relative to the working directory.
 */
#include "tests/support/test_env.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace pelio::test {

namespace {
std::filesystem::path& rootStorage() {
  // Never deleted, so it is still usable while other statics are destroyed.
  static auto* root = new std::filesystem::path();
  return *root;
}
}  // namespace

void setPrivateRoot(const std::filesystem::path& root) { rootStorage() = root; }

const std::filesystem::path& privateRoot() { return rootStorage(); }

std::filesystem::path makeTempDir(std::string_view name) {
  static std::atomic<int> counter{0};
  auto dir = privateRoot() / (std::string(name) + "-" + std::to_string(counter.fetch_add(1)));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace pelio::test
