#pragma once

// The agent's opens for writing, which a planted symlink or FIFO can
// neither redirect nor block.

#include <filesystem>

#include "platform/core/file_io.h"
#include "platform/core/unique_fd.h"

namespace pelio {

// Opens `path` for writing, creating it (0644) when missing, with `flags`
// added (O_APPEND, O_TRUNC). A symlink at the path is refused, and so is
// anything but a regular file: a FIFO there must not block the caller.
plat::UniqueFd openFileForWriting(const std::filesystem::path& path, int flags);

}  // namespace pelio
