#pragma once

// MotionApp: the agent's side of the motion helper PelioSpikeMotion for one
// diagnostic command. It creates the shared-memory file afresh, launches
// the helper from the agent's bundle on the display under test, waits for
// it to report ready, sets its control word, stops it and dumps its timing
// rings as "motion.csv" and "vsync.csv".
//
//   auto made = MotionApp::create(display, dir / "motion.log", false, total + 60, extra);
//   if (auto* error = std::get_if<plat::Error>(&made)) fail("motion app: " + error->text);
//   auto& helper = *std::get<std::unique_ptr<MotionApp>>(made);
//   bool ready = helper.waitReady();
//   helper.setControl(kPSControlMove); ... helper.setControl(kPSControlIdle);
//   helper.stop();
//   helper.dump(dir);
//
// The shared file's layout and publication order are in ps_shared.h.
//
// Threads: every call runs on the caller's thread, one caller at a time
// (the command's task); no lock. The only state shared with the helper is
// the mapped file. waitReady sleeps in steps of 50 ms, stop blocks for up
// to 2 s, and destruction for up to 1.5 s when the helper resists.
// Destruction: a helper still running gets SIGTERM and, if it is still
// there half a second later, SIGKILL, and is reaped; then the file is
// unmapped and its descriptor closed. The file stays on disk until the
// next creation replaces it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "diagnostics/ps_shared.h"
#include "platform/core/error.h"
#include "platform/core/unique_fd.h"
#include "platform/runtime/spawn.h"

namespace pelio {

// Where the helper lives inside the agent's application bundle.
inline constexpr char kMotionHelperInBundle[] =
    "Contents/Helpers/PelioSpikeMotion.app/Contents/MacOS/PelioSpikeMotion";
inline constexpr char kMotionCSV[] = "motion.csv";
inline constexpr char kVsyncCSV[] = "vsync.csv";
inline constexpr char kMotionCSVHeader[] = "counter,cb_start,commit,link_ts,link_target\n";
inline constexpr char kVsyncCSVHeader[] = "n,link_ts,arrive\n";
// The construction error when the shared-memory file cannot be made.
inline constexpr char kShmSetupFailed[] = "shm setup failed";
inline constexpr char kPelioErrorDomain[] = "pelio";
inline constexpr int64_t kShmSetupFailedCode = 1;

// How long the helper may take to quit on request before it is terminated.
inline constexpr double kMotionStopSeconds = 2.0;
// The helper's lifetime is bounded to a year on its command line, so any
// lifetime a caller computes has a whole-number text.
inline constexpr double kMaxMotionSeconds = 365.0 * 24 * 3600;

class MotionApp {
 public:
  using Made = std::variant<std::unique_ptr<MotionApp>, plat::Error>;

  // The files a MotionApp uses: the agent's Paths::shm() and its own bundle,
  // unless a caller (a test) names others.
  struct Places {
    std::filesystem::path shm;
    std::filesystem::path helper;
  };
  static Places agentPlaces();
  static std::filesystem::path helperIn(const std::filesystem::path& bundle);

  // Creates the shared-memory file and launches the helper. Errors: domain
  // "pelio", code 1, "shm setup failed" when the file cannot be made, sized
  // or mapped; the log file's or the launch's own error otherwise. On any
  // error nothing is left running, mapped or open.
  static Made create(uint32_t displayID, const std::filesystem::path& logPath, bool activate, double maxSeconds,
                     const std::vector<std::string>& extraArgs);
  static Made create(uint32_t displayID, const std::filesystem::path& logPath, bool activate, double maxSeconds,
                     const std::vector<std::string>& extraArgs, const Places& places);

  // The helper's command line after the executable: "--display" <id>
  // "--shm" <path> "--max-seconds" <whole seconds> ["--activate"] <extra...>.
  // maxSeconds loses its fraction; below 0 or NaN it is 0, above a year a year.
  static std::vector<std::string> arguments(uint32_t displayID, const std::filesystem::path& shm, bool activate,
                                            double maxSeconds, const std::vector<std::string>& extraArgs);

  ~MotionApp();
  MotionApp(const MotionApp&) = delete;
  MotionApp& operator=(const MotionApp&) = delete;

  // Whether the helper reported ready (ready word 1) within the timeout;
  // false at once for another non-zero word, and at the next poll once the
  // helper has ended.
  bool waitReady(double timeout = 10);

  uint32_t control();
  void setControl(uint32_t value);

  // Asks the helper to quit (control 3), waits up to 2 s, then sends
  // SIGTERM without waiting further.
  void stop();

  // Writes "motion.csv" and "vsync.csv" into the folder: the frame records
  // and refresh entries still present, ascending. Write errors are ignored.
  void dump(const std::filesystem::path& folder);

  // The mapped file, for the commands that read it (valid while this lives).
  PSShared* shm() const { return shm_; }
  pid_t pid() const { return process_.pid(); }
  bool isRunning() { return process_.isRunning(); }
  // The helper's end, when it has ended within the timeout.
  std::optional<plat::rt::ExitStatus> waitExit(double timeoutSeconds) { return process_.waitExit(timeoutSeconds); }

 private:
  // The unmapping of the shared file.
  struct Unmap {
    void operator()(PSShared* p) const;
  };
  MotionApp(std::unique_ptr<PSShared, Unmap> shm, plat::UniqueFd fd, plat::rt::Process process);

  std::unique_ptr<PSShared, Unmap> mapping_;
  PSShared* shm_ = nullptr;
  plat::rt::Process process_;
  plat::UniqueFd fd_;
};

// The two dumps' texts, for a count read before and a live writer as in
// readRefreshEntries (exposed for the tests of the slot rules).
std::string motionCSVText(PSShared& shm, uint64_t frameCount);
std::string vsyncCSVText(PSShared& shm, uint64_t vsyncCount, bool writerLive);

}  // namespace pelio
