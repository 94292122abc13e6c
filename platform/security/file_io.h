#pragma once

// Small file helpers for the signature files (internal). Nothing here
// follows a symlink at the final path component, and every descriptor is
// close-on-exec.

#include <filesystem>
#include <string_view>

#include "platform/core/file_io.h"

namespace plat::sec {

// The largest signature file read whole.
constexpr size_t kMaxSealFileBytes = 64u << 20;

// Replaces p with the bytes (mode 0644, or `mode`); false on any failure.
bool writeFile(const std::filesystem::path& p, std::string_view bytes, unsigned mode = 0644);

}  // namespace plat::sec
