#pragma once

// The agent log: "<ISO-8601 time> [<pid>] <text>" lines in "agent.log" of
// the logs directory, each also written to standard error.

#include <chrono>
#include <string>
#include <string_view>

#include "agent/line_log.h"

namespace pelio {

// Appends one line to the agent log (asynchronously) and writes it to
// standard error (synchronously, before returning). Any thread.
void log(std::string_view message);

// The process-wide agent log, made on first use and never destroyed.
LineLog& agentLog();
// The agent log if something has logged yet, else null (for the exit
// routine's drain, which must not create it).
LineLog* agentLogIfMade();

// The agent's one time-stamp form (log lines, events): ISO-8601 in UTC with
// milliseconds, "2026-03-01T09:15:42.123Z". Stateless; any thread.
class IsoFormatter {
 public:
  std::string string(std::chrono::system_clock::time_point t) const;
};
const IsoFormatter& isoFormatter();

// isoFormatter() of the current wall-clock time.
std::string isoNow();

}  // namespace pelio
