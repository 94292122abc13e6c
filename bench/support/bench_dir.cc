/*
 * Makes a benchmark's directory tree under /tmp and the environment that points into it, and
 * deletes the tree at the end.
 */
#include "bench/support/bench_dir.h"

#include <stdlib.h>

#include <system_error>
#include <vector>

namespace pelio::bench {

BenchDir::BenchDir(const std::string& name) {
  std::string pattern = "/tmp/" + name + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    error_ = "no temporary directory " + pattern;
    return;
  }
  path_ = buffer.data();
  setenv("PLAT_DESKTOP", (path_ / "desktop").c_str(), 1);
  unsetenv("PLAT_KNOBS");
  std::error_code ec;
  for (const auto& d : {logs(), support(), tmp()}) {
    // create_directories also returns false for a directory that already exists, so only a set ec
    // counts as a failure.
    if (!std::filesystem::create_directories(d, ec) && ec) error_ = "cannot create " + d.string();
  }
}

BenchDir::~BenchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace pelio::bench
