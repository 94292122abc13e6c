#pragma once

// The agent's opens for writing, which a planted symlink or FIFO can
// neither redirect nor block.

#include <filesystem>
#include <string_view>

#include "platform/core/file_io.h"
#include "platform/core/unique_fd.h"

namespace pelio {

// Opens `path` for writing, creating it (0644) when missing, with `flags`
// added (O_APPEND, O_TRUNC). A symlink at the path is refused, and so is
// anything but a regular file: a FIFO there must not block the caller.
plat::UniqueFd openFileForWriting(const std::filesystem::path& path, int flags);

// Writes `bytes` to `file` + ".tmp" (opened as above) and renames it over
// `file`, so a reader sees the old file or the new one whole and a planted
// symlink at either name is never written through. False on any failure; a
// short write leaves the older file in place.
bool writeFileReplacing(const std::filesystem::path& file, std::string_view bytes);

}  // namespace pelio
