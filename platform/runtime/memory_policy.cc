#include "platform/runtime/memory_policy.h"

#include <malloc.h>

namespace plat::rt {

namespace {
// glibc's own starting threshold; setting it explicitly turns off its
// dynamic rise.
constexpr int kMmapThresholdBytes = 128 * 1024;
}  // namespace

void returnLargeBlocksToSystem() { mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes); }

}  // namespace plat::rt
