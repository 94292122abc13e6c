#pragma once

// The agent log: "<ISO-8601 time> [<pid>] <text>" lines in "agent.log" of
// the logs directory, each also written to standard error. Control
// characters in the text are escaped, so that an id or file name a host
// chose cannot end a line and forge the next one.

#include <chrono>
#include <string>
#include <string_view>

#include "agent/line_log.h"

namespace pelio {

// Appends one line to the agent log (asynchronously) and copies it to
// standard error without ever waiting for a reader: a line stderr cannot
// take at once is dropped there and counted, and the count goes into the
// agent log once stderr takes lines again (StderrCopy). Any thread.
void log(std::string_view message);

// The agent log's line after stderr missed lines, followed by their count.
inline constexpr char kStderrDroppedLine[] = "standard error was not read; log lines dropped there: ";

// `text` with every control character (below 0x20, and 0x7f) written as an
// escape: backslash-n, -r, -t for the three common ones, else a backslash,
// "u" and four hex digits (0x01 becomes backslash-u0001).
std::string escapeLogText(std::string_view text);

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
