#include "agent/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "agent/file_io.h"
#include "agent/paths.h"

namespace pelio {

namespace {

std::atomic<LineLog*> madeLog{nullptr};

}  // namespace

std::string IsoFormatter::string(std::chrono::system_clock::time_point t) const {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  tm parts{};
  gmtime_r(&secs, &parts);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
           parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, milli);
  return buf;
}

const IsoFormatter& isoFormatter() {
  static const IsoFormatter formatter;
  return formatter;
}

std::string isoNow() { return isoFormatter().string(std::chrono::system_clock::now()); }

LineLog& agentLog() {
  // Never destroyed: any thread may log while the process exits.
  static LineLog* log = [] {
    auto* l = new LineLog(Paths::logs() / "agent.log");
    madeLog.store(l, std::memory_order_release);
    return l;
  }();
  return *log;
}

LineLog* agentLogIfMade() { return madeLog.load(std::memory_order_acquire); }

void log(std::string_view message) {
  std::string line = isoNow() + " [" + std::to_string(::getpid()) + "] " + std::string(message);
  agentLog().write(line);
  line.push_back('\n');
  plat::writeAll(STDERR_FILENO, line);
}

}  // namespace pelio
