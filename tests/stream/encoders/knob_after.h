#pragma once

// A knob that takes effect only after a number of reads: the platform's
// knobs fire from their first read, but a test of "the second stripe's
// session fails" must let the first stripe's reads pass. Installs a knob
// store of its own on first use (for the rest of the test process).

#include <string_view>

namespace pelio::test {

// The knob `name` reads as absent for its next `skippedReads` consuming
// reads, then as `value` until cleared.
void setKnobAfter(std::string_view name, std::string_view value, int skippedReads);

}  // namespace pelio::test
