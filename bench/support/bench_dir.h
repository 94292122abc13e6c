#pragma once

// A benchmark's private directory: a fresh temporary directory with the
// agent's logs, support and tmp directories in it, and the desktop file
// this process and every child it starts use (PLAT_DESKTOP points into it;
// PLAT_KNOBS is cleared, so no fault set outside reaches the run). The
// directory goes when the object goes.
//
//   BenchDir dir("bench-session");   // first thing in main: it sets the environment
//   if (!dir.ok()) fail(dir.error());
//   spawn(agent, {"--logs", dir.logs(), "--support", dir.support(), "--tmp", dir.tmp()});
//
// Threads: made and destroyed on the main thread before any other thread
// starts (setenv is only safe then) and after every other has ended.

#include <filesystem>
#include <string>

namespace pelio::bench {

class BenchDir {
 public:
  // The directory is /tmp/`name`-XXXXXX.
  explicit BenchDir(const std::string& name);
  ~BenchDir();
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path logs() const { return path_ / "logs"; }
  std::filesystem::path support() const { return path_ / "support"; }
  std::filesystem::path tmp() const { return path_ / "tmp"; }

 private:
  std::filesystem::path path_;
  std::string error_;
};

}  // namespace pelio::bench
