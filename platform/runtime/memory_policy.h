#pragma once

// How the process's allocator treats large blocks.
//
//   plat::rt::returnLargeBlocksToSystem();   // once, first thing in main
//
// The platform these programs were written for gives a large freed block
// straight back to the system. glibc instead raises its mmap threshold to
// the size of the first large block freed, so every later picture or
// encoder plane of that size comes from a per-thread arena and stays there,
// freed but resident, after the stream that used it is gone: a long-lived
// agent would grow by a hundred megabytes after a few encoded runs.
// Fixing the threshold keeps large blocks mapped and unmapped as they come
// and go; the picture pools reuse theirs, so the cost is rare page faults.
//
// Threads: call before other threads allocate.

namespace plat::rt {

void returnLargeBlocksToSystem();

}  // namespace plat::rt
