#include "agent/agent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "agent/build_id.h"
#include "agent/command_file.h"
#include "agent/command_line.h"
#include "agent/ensure_dir.h"
#include "agent/exit.h"
#include "agent/file_io.h"
#include "agent/json_output.h"
#include "agent/log.h"
#include "agent/paths.h"
#include "agent/self_tests.h"
#include "agent/signing_info.h"
#include "display/arrangement.h"
#include "platform/desktop/permission.h"
#include "platform/runtime/activity.h"
#include "platform/runtime/file_manager.h"
#include "platform/runtime/main_loop.h"
#include "platform/runtime/process_info.h"
#include "platform/runtime/task.h"
#include "platform/security/bundle.h"

namespace pelio {

namespace {

std::atomic<Agent*> theAgent{nullptr};

// Process activities of the long commands: user-initiated with idle system
// sleep and sudden/automatic termination disabled, latency-critical; the
// session's also keeps the display awake.
constexpr uint64_t kTestActivity = plat::rt::kActivityUserInitiated | plat::rt::kActivityLatencyCritical;
constexpr uint64_t kSessionActivity = kTestActivity | plat::rt::kActivityIdleDisplaySleepDisabled;
constexpr char kTestReason[] = "pelio spike test";
constexpr char kSessionReason[] = "pelio viewer session";

// A command file larger than this is refused as bad rather than read whole.
constexpr size_t kMaxCommandFileBytes = 16 << 20;

// The command-file names among the entries of `dir`, hidden ones included;
// nullopt when it cannot be listed. Only those names are kept: a control
// directory holds mostly claimed and result files.
std::optional<std::vector<std::string>> listCommandFiles(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (isCommandFileName(n)) names.emplace_back(n);
  }
  return names;
}

// Claims the first command file in command order and gives its name. A
// file whose claimed name is already there (the host used an id again) is
// never run, but it is passed over: taken first at every poll, it would
// otherwise hold back every command behind it for good. Any other failed
// claim (the host took the file back) ends this poll; the next lists again.
std::optional<std::string> claimFirst(std::vector<std::string> names) {
  while (std::optional<size_t> first = firstCommandName(names)) {
    std::string name = std::move(names[*first]);
    std::optional<plat::Error> failed = plat::rt::moveItem(Paths::ctl() / name, Paths::ctl() / claimedName(name));
    if (!failed) return name;
    if (failed->domain != "posix" || failed->code != EEXIST) return std::nullopt;
    names.erase(names.begin() + static_cast<std::ptrdiff_t>(*first));
  }
  return std::nullopt;
}

// "2026-03-01 09:15:42 +0000": the default text form of a date.
std::string dateText() {
  time_t t = ::time(nullptr);
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return buf;
}

void writeSoakFlag(const std::filesystem::path& path) {
  if (plat::UniqueFd fd = openFileForWriting(path, O_TRUNC)) plat::writeAll(fd.get(), "enabled " + dateText() + "\n");
}

// A process activity held for as long as its owner lives, so that a handler
// that throws still ends it.
class ActivityScope {
 public:
  ActivityScope(uint64_t options, std::string reason)
      : token_(plat::rt::beginActivity(options, std::move(reason))) {}
  ~ActivityScope() { plat::rt::endActivity(token_); }
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

 private:
  plat::rt::ActivityToken token_;
};

}  // namespace

Agent::IdleListing Agent::IdleListing::of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

bool Agent::IdleListing::matches(const struct stat& st) const {
  return st.st_dev == dev && st.st_ino == ino && st.st_mtim.tv_sec == mtimeSec && st.st_mtim.tv_nsec == mtimeNsec;
}

// A file system stamps changes from a coarse clock (a tick on Linux, up to
// 2 s on some), so an entry added just after the listing can leave the
// modification time as it was. Only a time that lies well before the
// listing began proves that nothing changed since.
bool Agent::IdleListing::settled(const struct stat& st, const timespec& listedAt) {
  return st.st_mtim.tv_sec + kSettledSeconds < listedAt.tv_sec;
}

Agent* agent() { return theAgent.load(std::memory_order_acquire); }
void setAgent(Agent* a) { theAgent.store(a, std::memory_order_release); }

plat::Dict notAvailable(const std::string& cmd) {
  return {{"error", "command " + cmd + " is not available in this build"}};
}

Agent::Agent(CommandHandlers handlers)
    : started_(std::chrono::system_clock::now()),
      exitWithParent_(hasArgument(commandLine(), "--exit-with-parent")),
      parentAtStart_(plat::rt::parentPid()),
      handlers_(std::move(handlers)) {}

Agent::~Agent() = default;

void Agent::didFinishLaunching() {
  // The display-notification test runs inside the started agent in place of
  // its launch steps: no directories, no start line, no command files.
  if (hasArgument(commandLine(), kDisplayNotificationsSwitch)) {
    plat::rt::mainQueue().async([] { runDisplayNotificationsTest(); });
    return;
  }
  start();
}

void Agent::start() {
  ensureDir(Paths::logs());
  ensureDir(Paths::support());
  ensureDir(Paths::ctl());
  ensureDir(Paths::results());
  log("agent start build=" + buildID() + " bundle=" + plat::sec::Bundle::main().path().string() +
      " preflight=" + (plat::desk::capturePermitted() ? "true" : "false") +
      " signing=" + jsonString(plat::Value(signingInfo())));
  checkDirectories();
  // A saved arrangement in a support directory others could write would
  // let them move the displays; it is left alone like the soak flag.
  if (useSupport_) {
    restoreArrangementAfterCrash(
        [this](std::string_view kind, plat::Dict fields) { soak_.emit(kind, std::move(fields)); });
  }
  // The error_code form: a flag file that cannot be looked at (a support
  // directory without search permission) counts as absent instead of throwing.
  std::error_code ec;
  if (useSupport_ && std::filesystem::exists(Paths::soakFlag(), ec)) soak_.start();
  pollTimer_ = std::make_unique<plat::rt::RunLoopTimer>(kPollInterval, true, [this] { poll(); });
}

// Another user who can write into the tmp, control or support directory
// could plant or swap the files the agent acts on, so each is checked once
// before use and left alone when it is not this user's private directory.
// A directory of our own that a umask or a host left open is made private
// rather than refused: refusing it would leave the host without answers.
void Agent::checkDirectories() {
  for (const auto* dir : {&Paths::tmp(), &Paths::ctl(), &Paths::support()})
    if (tightenOwnDir(*dir)) log("directory " + dir->string() + kTightenedDir);
  for (const auto* dir : {&Paths::tmp(), &Paths::ctl()}) {
    if (auto problem = privateDirProblem(*dir); problem && readCommands_) {
      log("directory " + dir->string() + " " + *problem + "; no command files are read");
      readCommands_ = false;
    }
  }
  if (auto problem = privateDirProblem(Paths::support())) {
    log("directory " + Paths::support().string() + " " + *problem +
        "; the soak flag file and the saved display arrangement are not used");
    useSupport_ = false;
  }
}

bool Agent::parentHasExited() const {
  if (stopping_.isSet()) return true;
  if (!exitWithParent_) return false;
  pid_t parent = plat::rt::parentPid();
  return parent == 1 || parent != parentAtStart_;
}

void Agent::poll() {
  if (parentHasExited() && !busy_) {
    leave();
    return;
  }
  if (busy_) return;
  // A claimed command would be killed by the scheduled exit with no result
  // and never retried: leave the rest for the next agent.
  if (exitScheduled_.isSet() || !readCommands_) return;
  ensureDir(Paths::ctl());
  struct stat dirState {};
  bool stated = ::stat(Paths::ctl().c_str(), &dirState) == 0;
  if (stated && idleListing_ && idleListing_->matches(dirState)) return;
  idleListing_.reset();
  timespec listedAt{};
  clock_gettime(CLOCK_REALTIME, &listedAt);
  auto listed = listCommandFiles(Paths::ctl());
  if (!listed) return;
  if (listed->empty()) {
    if (stated && IdleListing::settled(dirState, listedAt)) idleListing_ = IdleListing::of(dirState);
    return;
  }
  std::optional<std::string> taken = claimFirst(*listed);
  if (!taken) return;
  const std::string& name = *taken;
  std::filesystem::path claimed = Paths::ctl() / claimedName(name);
  std::optional<CommandFile> command;
  // A FIFO or a symlink planted as a command file must not block the main
  // thread or lead it elsewhere: only a regular file of bounded size is read.
  if (auto text = plat::readSmallFile(claimed, kMaxCommandFileBytes)) command = parseCommandFile(name, *text);
  if (!command) {
    log(kBadCommandFile + name);
    return;
  }
  busy_ = true;
  log("command " + command->id + ": " + command->cmd + " " + jsonString(plat::Value(command->args)));
  plat::rt::Task::detach([this, c = std::move(*command)]() mutable {
    runCommandTask(std::move(c.cmd), std::move(c.args), std::move(c.id));
  });
}

void Agent::runCommandTask(std::string cmd, plat::Dict args, std::string id) {
  auto began = std::chrono::steady_clock::now();
  auto secondsSince = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
  plat::Dict result;
  // A handler that throws must not take the process (and the desktop it
  // may have changed) down with it: its failure becomes the result.
  try {
    result = run(cmd, args, id);
  } catch (const std::exception& e) {
    result = {{"error", std::string("command failed: ") + e.what()}};
  } catch (...) {
    result = {{"error", "command failed"}};
  }
  result["id"] = id;
  result["cmd"] = cmd;
  result["elapsedS"] = secondsSince();
  writeJSON(plat::Value(std::move(result)), Paths::ctl() / resultName(id));
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.1f", secondsSince());
  log("command " + id + " done in " + seconds + " s");
  plat::rt::onMain([this] {
    busy_ = false;
    poll();
  });
}

plat::Dict Agent::run(const std::string& cmd, const plat::Dict& args, const std::string& id) {
  auto call = [&](const CommandHandler& h) { return h ? h(args, id) : notAvailable(cmd); };
  if (cmd == "status") return call(handlers_.status);
  if (cmd == "selftest-runtime") return call(handlers_.selftestRuntime);
  if (cmd == "request-access") return call(handlers_.requestAccess);
  if (cmd == "update") return call(handlers_.update);
  if (cmd == "soak-start") {
    if (useSupport_) writeSoakFlag(Paths::soakFlag());
    soak_.start();
    return {{"soak", "started"}};
  }
  if (cmd == "soak-stop") {
    // Removed as the platform removes an item, so that a directory planted
    // at the flag's path goes too and the soak does not resume at the next
    // start.
    if (useSupport_) plat::rt::removeItem(Paths::soakFlag());
    soak_.stop("command");
    return {{"soak", "stopped"}};
  }
  if (cmd == "modes") return runLong(cmd, handlers_.modes, args, id);
  if (cmd == "run") return runLong(cmd, handlers_.run, args, id);
  if (cmd == "cursor") return runLong(cmd, handlers_.cursor, args, id);
  if (cmd == "stream") return runLong(cmd, handlers_.stream, args, id);
  if (cmd == "session") return runLong(cmd, handlers_.session, args, id);
  if (cmd == "quit") {
    scheduleExit(kQuitDelay, 0);
    return {{"quit", true}};
  }
  return {{"error", kUnknownCommand + cmd}};
}

// The long commands run under a process activity that keeps the machine
// awake, with the soak test paused around them so that its capture does not
// compete with theirs.
plat::Dict Agent::runLong(const std::string& cmd, const CommandHandler& handler, const plat::Dict& args,
                          const std::string& id) {
  if (!handler) return notAvailable(cmd);
  bool session = cmd == "session";
  ActivityScope activity(session ? kSessionActivity : kTestActivity, session ? kSessionReason : kTestReason);
  bool soakWasActive = soak_.active();
  if (soakWasActive) soak_.stop((session ? "viewer session " : "test ") + id);
  plat::Dict result = handler(args, id);
  if (soakWasActive && !parentHasExited()) soak_.start();
  return result;
}

void Agent::scheduleExit(double seconds, int32_t status) {
  exitScheduled_.set();
  plat::rt::mainQueue().asyncAfter(seconds, [status] { exitCaptureAgent(status); });
}

void Agent::shutdown() {
  stopping_.set();
  if (!shutdownDeadline_) shutdownDeadline_ = std::make_unique<Watchdog>(kShutdownSeconds, kShutdownWhat);
  restoreSavedArrangement();
  poll();
}

// Every signal puts a saved arrangement back, virtual displays included;
// the file stays for the next start, which deletes it once the desktop
// matches.
void Agent::restoreSavedArrangement() {
  if (!useSupport_) return;
  std::optional<SavedArrangement> saved = Arrangement::load();
  if (!saved) return;
  plat::Dict result = Arrangement::restore(*saved, true);
  bool matches = Arrangement::matches(*saved);
  log(kShutdownRestoration + jsonString(plat::Value(std::move(result))) +
      " matches=" + (matches ? "true" : "false"));
}

void Agent::leave() {
  log("pelio-host (pid " + std::to_string(parentAtStart_) + ") is gone; leaving");
  if (soak_.active()) soak_.emit(kEventSoakStop, {{"reason", kHostGoneReason}});
  exitCaptureAgent(0);
}

}  // namespace pelio
