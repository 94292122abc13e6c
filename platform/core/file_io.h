#pragma once

// The few whole-file operations every module needs, safe against what may
// be planted at a path: nothing here follows a symlink at the last path
// component or blocks on a FIFO, and every descriptor is close-on-exec.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// Writes all of `bytes`, going on after signals and short writes; false
// when a write fails.
bool writeAll(int fd, std::string_view bytes);

// The whole text of the regular file at `path`, if it is at most
// `maxBytes` long; nullopt otherwise or when it cannot be read.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t maxBytes);

}  // namespace plat
