#include "diagnostics/motion_app.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "agent/ensure_dir.h"
#include "agent/file_io.h"
#include "agent/log.h"
#include "agent/paths.h"
#include "agent/time_base.h"
#include "platform/core/file_io.h"
#include "platform/security/bundle.h"

namespace pelio {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How long a helper that ignored SIGTERM gets before SIGKILL when the
// MotionApp goes, and how long the reaping after SIGKILL may take.
constexpr double kTermGraceSeconds = 0.5;
constexpr double kKillReapSeconds = 1.0;
constexpr double kReadyPollSeconds = 0.05;
constexpr auto kStopPoll = std::chrono::milliseconds(20);

plat::Error shmSetupFailed() { return plat::Error{kPelioErrorDomain, kShmSetupFailedCode, kShmSetupFailed}; }

// A fresh file of this user at `path`, never an object planted there: the
// old one is unlinked first, and O_EXCL|O_NOFOLLOW refuse anything that
// appears in between, symlinks included.
plat::UniqueFd createShmFile(const fs::path& path) {
  ::unlink(path.c_str());
  plat::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  if (::ftruncate(fd.get(), static_cast<off_t>(kPSFileBytes)) != 0) return {};
  return fd;
}

}  // namespace

void MotionApp::Unmap::operator()(PSShared* p) const { ::munmap(p, kPSFileBytes); }

fs::path MotionApp::helperIn(const fs::path& bundle) { return bundle / kMotionHelperInBundle; }

MotionApp::Places MotionApp::agentPlaces() { return {Paths::shm(), helperIn(plat::sec::Bundle::main().path())}; }

std::vector<std::string> MotionApp::arguments(uint32_t displayID, const fs::path& shm, bool activate,
                                              double maxSeconds, const std::vector<std::string>& extraArgs) {
  // A double beyond the integer range cannot be converted; the bound keeps
  // the text a whole number for any input.
  double seconds = maxSeconds >= 0 ? std::min(std::trunc(maxSeconds), kMaxMotionSeconds) : 0;
  std::vector<std::string> args{"--display", std::to_string(displayID), "--shm", shm.string(), "--max-seconds",
                                std::to_string(static_cast<int64_t>(seconds))};
  if (activate) args.emplace_back("--activate");
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return args;
}

MotionApp::Made MotionApp::create(uint32_t displayID, const fs::path& logPath, bool activate, double maxSeconds,
                                  const std::vector<std::string>& extraArgs) {
  return create(displayID, logPath, activate, maxSeconds, extraArgs, agentPlaces());
}

MotionApp::Made MotionApp::create(uint32_t displayID, const fs::path& logPath, bool activate, double maxSeconds,
                                  const std::vector<std::string>& extraArgs, const Places& places) {
  ensureDir(places.shm.parent_path());
  plat::UniqueFd fd = createShmFile(places.shm);
  if (!fd) return shmSetupFailed();
  void* base = ::mmap(nullptr, kPSFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return shmSetupFailed();
  std::unique_ptr<PSShared, Unmap> mapping(static_cast<PSShared*>(base));
  // Nobody else has the file yet, so plain writes are safe; the helper
  // sees them through its own open and map after the launch.
  std::memset(static_cast<std::byte*>(base) + 8, 0, kPSFileBytes - 8);
  initialiseShared(*mapping);

  // Emptied when it exists, and never a file a symlink points to.
  errno = 0;
  plat::UniqueFd logFd = openFileForWriting(logPath, O_TRUNC);
  if (!logFd) {
    int err = errno != 0 ? errno : EINVAL;
    return plat::Error{"posix", err, std::strerror(err)};
  }
  auto spawned = plat::rt::spawn(places.helper.string(),
                                 arguments(displayID, places.shm, activate, maxSeconds, extraArgs), logFd.get(),
                                 logFd.get());
  if (auto* error = std::get_if<plat::Error>(&spawned)) return *error;
  auto& process = std::get<plat::rt::Process>(spawned);
  log("motion app pid " + std::to_string(process.pid()) + " on display " + std::to_string(displayID));
  return std::unique_ptr<MotionApp>(new MotionApp(std::move(mapping), std::move(fd), std::move(process)));
}

MotionApp::MotionApp(std::unique_ptr<PSShared, Unmap> shm, plat::UniqueFd fd, plat::rt::Process process)
    : mapping_(std::move(shm)), shm_(mapping_.get()), process_(std::move(process)), fd_(std::move(fd)) {}

MotionApp::~MotionApp() {
  if (process_.isRunning()) {
    process_.terminate();
    // A helper that ignores SIGTERM must not outlive the command that
    // started it (it would keep drawing on the next command's display).
    if (!process_.waitExit(kTermGraceSeconds)) {
      process_.kill();
      process_.waitExit(kKillReapSeconds);
    }
  }
}

bool MotionApp::waitReady(double timeout) {
  const auto start = Clock::now();
  while (loadReady(*shm_) == 0) {
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    if (!(waited < timeout) || !process_.isRunning()) break;
    sleepSeconds(kReadyPollSeconds);
  }
  return loadReady(*shm_) == 1;
}

uint32_t MotionApp::control() { return loadControl(*shm_); }

void MotionApp::setControl(uint32_t value) { storeControl(*shm_, value); }

void MotionApp::stop() {
  storeControl(*shm_, kPSControlQuit);
  const auto deadline = Clock::now() + std::chrono::duration<double>(kMotionStopSeconds);
  while (process_.isRunning() && Clock::now() < deadline) std::this_thread::sleep_for(kStopPoll);
  if (process_.isRunning()) process_.terminate();
}

std::string motionCSVText(PSShared& shm, uint64_t frameCount) {
  std::string text = kMotionCSVHeader;
  if (frameCount == 0) return text;
  text.reserve(text.size() + (frameCount - firstPresentCounter(frameCount) + 1) * 64);
  // Counted up to frameCount inclusive without comparing past it: the
  // helper writes the count, and at the top of the range `c <= frameCount`
  // would hold for ever once c wrapped.
  for (uint64_t c = firstPresentCounter(frameCount);; ++c) {
    if (auto r = readFrameRecord(shm, c)) {
      text += std::to_string(r->counter) + ',' + std::to_string(r->cbStart) + ',' + std::to_string(r->commit) +
              ',' + std::to_string(r->linkTs) + ',' + std::to_string(r->linkTarget) + '\n';
    }
    if (c == frameCount) break;
  }
  return text;
}

std::string vsyncCSVText(PSShared& shm, uint64_t vsyncCount, bool writerLive) {
  std::string text = kVsyncCSVHeader;
  auto entries = readRefreshEntries(shm, vsyncCount, writerLive);
  text.reserve(text.size() + entries.size() * 48);
  for (const auto& e : entries)
    text += std::to_string(e.n) + ',' + std::to_string(e.linkTs) + ',' + std::to_string(e.arrive) + '\n';
  return text;
}

void MotionApp::dump(const fs::path& folder) {
  // A dump is best effort: a folder that cannot take it loses only the dump.
  writeFileReplacing(folder / kMotionCSV, motionCSVText(*shm_, loadFrameCount(*shm_)));
  const uint64_t v = loadVsyncCount(*shm_);
  writeFileReplacing(folder / kVsyncCSV, vsyncCSVText(*shm_, v, process_.isRunning()));
}

}  // namespace pelio
