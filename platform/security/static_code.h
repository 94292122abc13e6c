#pragma once

// Code as it lies on disk: a bundle directory (signed or not), or a bare
// executable file (always unsigned). The running program's code is its main
// bundle (Bundle::main()).

#include <filesystem>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace plat::sec {

class StaticCode {
 public:
  // The running program's code, in the original's two steps so a caller can
  // tell which failed: copySelf() fails under the knob sec.self=fail
  // (status -67065 then); staticSelf() gives nullopt under sec.staticSelf=none.
  static Status copySelf();
  static std::optional<StaticCode> staticSelf();
  // Both steps: nullopt when either fails.
  static std::optional<StaticCode> self();

  // nullopt when nothing exists at the path, with *error set to
  // "cannot open <path>". Symlinks at p itself are followed.
  static std::optional<StaticCode> fromPath(const std::filesystem::path& p,
                                            std::string* error = nullptr);

  const std::filesystem::path& path() const { return path_; }
  // True for a directory (a bundle), false for a single file.
  bool isBundle() const { return isBundle_; }

 private:
  StaticCode(std::filesystem::path path, bool isBundle) : path_(std::move(path)), isBundle_(isBundle) {}
  std::filesystem::path path_;
  bool isBundle_ = false;
};

}  // namespace plat::sec
