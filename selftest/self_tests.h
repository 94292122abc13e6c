#pragma once

// The self-tests the process entry runs for its "--selftest-" switches.
// Each owns the process from its call: it prints its lines, ends through the
// runtime's one exit with 0 (pass), 1 (a failed check, named in one line on
// standard error) or 70 (its own watchdog expired), and never returns.
// `arguments` are the command-line arguments after the switch.

#include <string>
#include <vector>

namespace pelio {

[[noreturn]] void selfTestLink(const std::string& socketPath);
[[noreturn]] void selfTestVideo();
[[noreturn]] void selfTestCaptureStart();
[[noreturn]] void selfTestSessionWatchdog();
[[noreturn]] void selfTestIdleWatchdog();
[[noreturn]] void selfTestBitrateStress();
[[noreturn]] void selfTestBitrate(const std::vector<std::string>& arguments);
[[noreturn]] void selfTestStream(const std::vector<std::string>& arguments);
[[noreturn]] void selfTestSharpen(const std::vector<std::string>& arguments);
[[noreturn]] void selfTestEncoder(const std::vector<std::string>& arguments);

}  // namespace pelio
