#pragma once

// Standard descriptors that are there. A process started with fd 0, 1 or 2
// closed hands that number to the first file it opens, so a log file would
// receive whatever is later written to "standard error". Call this first
// thing in main, before anything opens a file:
//
//   int main(int argc, char** argv) { plat::rt::openMissingStandardFds(); ... }
//
// Threads: meant for the single-threaded start of main; not synchronised.

namespace plat::rt {

// Opens /dev/null onto each of fds 0 to 2 that is closed (read-only for 0,
// write-only for 1 and 2); open ones are left alone. Returns how many it
// opened, or -1 when /dev/null could not be opened onto one of them.
int openMissingStandardFds();

}  // namespace plat::rt
