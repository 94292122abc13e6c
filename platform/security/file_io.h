#pragma once

// Small file helpers for the signature files (internal). Nothing here
// follows a symlink at the final path component, and every descriptor is
// close-on-exec.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plat::sec {

// The whole file, or nullopt when it cannot be read or exceeds maxBytes.
std::optional<std::string> readSmallFile(const std::filesystem::path& p, size_t maxBytes = 64u << 20);

// Replaces p with the bytes (mode 0644, or `mode`); false on any failure.
bool writeFile(const std::filesystem::path& p, std::string_view bytes, unsigned mode = 0644);

}  // namespace plat::sec
