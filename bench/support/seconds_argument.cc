/*
 * Checks a benchmark's optional running time.
 */
#include "bench/support/seconds_argument.h"

#include <cstdio>
#include <cstdlib>

namespace pelio::bench {

std::optional<double> secondsArgument(int argc, char** argv, const char* program) {
  if (argc <= 1) return 10.0;
  char* end = nullptr;
  const double seconds = std::strtod(argv[1], &end);
  // strtod stops at the first bad character, so "5x" leaves end on 'x'; the negated range also
  // turns away "nan".
  if (end == argv[1] || *end != '\0' || !(seconds >= 1 && seconds <= 600)) {
    std::fprintf(stderr, "usage: %s [seconds]   (1 to 600, default 10)\n", program);
    return std::nullopt;
  }
  return seconds;
}

}  // namespace pelio::bench
