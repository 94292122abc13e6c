#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/bounded_queue.h"
#include "agent/ensure_dir.h"
#include "agent/log.h"
#include "agent/paths.h"
#include "agent/time_base.h"
#include "platform/core/unique_fd.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/serial_queue.h"
#include "selftest/self_test_end.h"
#include "selftest/self_test_text.h"
#include "selftest/self_tests.h"
#include "session/session_watchdog.h"
#include "stream/session_progress.h"
#include "stream/stream_link.h"

namespace pelio {

namespace {

constexpr char kName[] = "session watchdog selftest: ";
constexpr double kBlockedWaitSeconds = 0.05;
constexpr double kBlockedWaitLimitMs = 200;
constexpr double kFastLimitSeconds = 0.05;
constexpr double kRestoreWaitSeconds = 1;
constexpr double kLateWaitSeconds = 0.2;
constexpr double kFinishLimitMs = 600;

double msSince(uint64_t t) { return ticksToNs(now() - t) / 1e6; }

void logMeasured(const std::string& what, double ms, double limitMs) {
  log(kName + what + " " + fixedDecimals(ms, 1) + " ms (limit " + fixedDecimals(limitMs, 0) + " ms)");
}

// ---- Checks 1-3: the staleness rule of the liveness mark. ----

void checkStaleness() {
  SessionProgress progress;
  const uint64_t b = now();
  progress.mark(b);
  require(!progress.stale(15, b + secondsToTicks(14)), std::string(kName) + "check 1 failed: stale after 14 s");
  require(progress.stale(15, b + secondsToTicks(15)),
          std::string(kName) + "check 2 failed: not stale after exactly 15 s (the limit is inclusive)");
  progress.mark(b + secondsToTicks(16));
  require(!progress.stale(15, b + secondsToTicks(20)),
          std::string(kName) + "check 3 failed: stale 4 s after a new mark");
}

// ---- Check 7's link: a socket of the test's own. ----

// A connected link with its far end, so that finish() has a socket to close:
// on the socketless link it has nothing to do and passes without any bound.
struct ConnectedLink {
  plat::UniqueFd listener;
  plat::UniqueFd peer;
  std::shared_ptr<StreamLink> link;
};

// A private directory for the listening socket, removed with the socket
// file once the link is connected (the connection outlives the name).
class SocketDir {
 public:
  SocketDir() {
    // The agent's tmp directory unless its path leaves no room in a socket
    // address; then the system's.
    std::filesystem::path base = Paths::tmp();
    if (base.string().size() + std::strlen("/wd-XXXXXX/link.sock") > kMaxLinkPathBytes) base = "/tmp";
    ensureDir(base);
    std::string pattern = (base / "wd-XXXXXX").string();
    if (::mkdtemp(pattern.data())) dir_ = pattern;
  }
  ~SocketDir() {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  SocketDir(const SocketDir&) = delete;
  SocketDir& operator=(const SocketDir&) = delete;

  std::optional<std::string> socketPath() const {
    if (dir_.empty()) return std::nullopt;
    return (dir_ / "link.sock").string();
  }

 private:
  std::filesystem::path dir_;
};

plat::UniqueFd listenOn(const std::string& path) {
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  if (::listen(fd.get(), 1) != 0) return {};
  return fd;
}

ConnectedLink connectToOwnListener() {
  ConnectedLink c;
  std::string failure;
  {
    // A failure ends the process, which runs no destructor: the directory
    // goes before the verdict.
    SocketDir dir;
    const std::optional<std::string> path = dir.socketPath();
    if (!path) {
      failure = "no directory for the test's own socket";
    } else if (c.listener = listenOn(*path); !c.listener) {
      failure = "cannot listen on " + *path;
    } else if (c.link = StreamLink::connect(*path, 1.0); !c.link) {
      failure = "no link to the test's own socket " + *path;
    } else {
      c.peer = plat::UniqueFd(::accept4(c.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
  }
  require(failure.empty(), kName + failure);
  return c;
}

// ---- Checks 4-7. ----

void checkBlockedQueue(const plat::rt::Queue& wedged, const plat::rt::Semaphore& s1) {
  wedged.async([s1] { s1.wait(); });
  const uint64_t t = now();
  const std::optional<int> value = boundedQueue<int>(wedged, kBlockedWaitSeconds, [] { return 7; });
  const double ms = msSince(t);
  logMeasured("bounded wait on a blocked queue returned after", ms, kBlockedWaitLimitMs);
  require(!value.has_value(), std::string(kName) + "check 4 failed: a blocked queue gave a value");
  require(ms < kBlockedWaitLimitMs,
          std::string(kName) + "check 4 failed: the bounded wait took " + fixedDecimals(ms, 1) + " ms");
}

// Gives the fired watchdog back: its 2 s emergency deadline stays armed
// while it lives, so the rest of the test must end the process in time.
std::shared_ptr<SessionWatchdog> checkIndependentRestore(const plat::rt::Semaphore& s1) {
  auto progress = std::make_shared<SessionProgress>();
  plat::rt::Semaphore s2;
  auto watchdog = SessionWatchdog::make(progress, kFastLimitSeconds, [s2] { s2.signal(); });
  const uint64_t t = now();
  const bool restored = s2.wait(kRestoreWaitSeconds);
  logMeasured("restore of a 0.05 s watchdog came after", msSince(t), kRestoreWaitSeconds * 1000);
  require(restored, std::string(kName) + "check 5 failed: no restore within 1 s");
  require(watchdog->expired().isSet(), std::string(kName) + "check 5 failed: restored without setting expired");
  watchdog->cancel();
  s1.signal();
  return watchdog;
}

void checkLateQueueCompletion(const plat::rt::Queue& wedged) {
  const std::optional<int> value = boundedQueue<int>(wedged, kLateWaitSeconds, [] { return 8; });
  require(value == 8, std::string(kName) + "check 6 failed: the freed queue did not give 8 within 0.2 s");
}

void checkBoundedFinish(StreamLink& link, const plat::rt::Semaphore& s1) {
  link.wq().async([s1] { s1.wait(); });
  const uint64_t t = now();
  link.finish();
  const double ms = msSince(t);
  logMeasured("finish of a link with a blocked write queue took", ms, kFinishLimitMs);
  require(ms < kFinishLimitMs, std::string(kName) + "check 7 failed: finish took " + fixedDecimals(ms, 1) + " ms");
  s1.signal();
}

}  // namespace

void selfTestSessionWatchdog() {
  checkStaleness();
  // Before check 5: once a watchdog fired, its 2 s emergency deadline runs.
  ConnectedLink connected = connectToOwnListener();
  plat::rt::SerialQueue wedged("selftest.wedged");
  plat::rt::Semaphore s1;
  checkBlockedQueue(wedged, s1);
  const std::shared_ptr<SessionWatchdog> fired = checkIndependentRestore(s1);
  checkLateQueueCompletion(wedged);
  checkBoundedFinish(*connected.link, s1);
  sayLine(
      "session watchdog selftest: 7 checks passed (deadline, progress, blocked queue, independent restore, late "
      "queue completion, bounded link finish)");
  endSelfTest(0);
}

}  // namespace pelio
