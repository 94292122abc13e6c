#pragma once

// A benchmark's one argument: how many seconds to measure.
//
//   int main(int argc, char** argv) {
//     auto seconds = secondsArgument(argc, argv, "bench_session");
//     if (!seconds) return 2;   // the usage line is on stderr
//
// Threads: any; it writes to stderr only.

#include <optional>

namespace pelio::bench {

// argv[1] as a number of seconds from 1 to 600, 10 without it; nullopt,
// with a usage line for `program` on stderr, for anything else.
std::optional<double> secondsArgument(int argc, char** argv, const char* program);

}  // namespace pelio::bench
