#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelio {

// Creates the directory and every missing parent, each new one with
// permissions exactly 0700. An existing directory is left as it is; any
// failure is ignored.
void ensureDir(const std::filesystem::path& dir);

// Why `dir` is not a private directory of this user: not a real directory
// (a symlink, say), owned by another user, or writable by group or others.
// nullopt when it is private.
std::optional<std::string> privateDirProblem(const std::filesystem::path& dir);

}  // namespace pelio
