#pragma once

// Reads a still picture out of the agent's shared still buffer: a named
// POSIX shared-memory object holding tightly packed BGRA rows from byte 0,
// width x 4 bytes per row. The sender only ever maps it read-only, and only
// between the agent's "picture ready" message and its own answer.
//
//   auto still = readStill("/pelio-still", 1280, 800);
//   if (still.ok) digest = still.digest;
//
// Threads: any thread; every call opens, maps and unmaps on its own.

#include <cstdint>
#include <string>

namespace pelio::peers {

struct StillRead {
  bool ok = false;
  std::string error;    // why not, when !ok
  uint64_t digest = 0;  // FNV-1a over the width x height x 4 picture bytes
};

StillRead readStill(const std::string& name, int64_t width, int64_t height);

}  // namespace pelio::peers
