#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelio {

// Creates the directory and every missing parent, each new one with
// permissions exactly 0700. An existing directory is left as it is; any
// failure is ignored.
void ensureDir(const std::filesystem::path& dir);

// Makes a real directory of this user that group or others can write
// private (0700), through a descriptor opened with O_DIRECTORY|O_NOFOLLOW so
// that a symlink swapped in is never followed. True when it changed the
// mode; a symlink, another user's directory or a private one is left alone.
bool tightenOwnDir(const std::filesystem::path& dir);

// Why `dir` is not a private directory of this user: not a real directory
// (a symlink, say), owned by another user, or writable by group or others.
// nullopt when it is private.
std::optional<std::string> privateDirProblem(const std::filesystem::path& dir);

}  // namespace pelio
