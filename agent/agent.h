#pragma once

// The one agent of the process: the application delegate that creates the
// agent's directories, writes its start line, and runs the command-file loop
// of the control directory, one command at a time, until one of its exits.
//
// Threads: `busy_`, `idleListing_`, `pollTimer_`, `shutdownDeadline_` and
// `readCommands_` are main-thread state (poll, start, the shutdown handler, the command
// task's hop back). `useSupport_` is set by start() before the first poll
// and only read afterwards (by command tasks too). `stopping_` and
// `exitScheduled_` are Flags read from any thread. `soak_` is thread-safe.
// The rest is fixed at construction.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/flag.h"
#include "agent/watchdog.h"
#include "diagnostics/soak.h"
#include "platform/core/value.h"
#include "platform/runtime/application.h"
#include "platform/runtime/run_loop_timer.h"

namespace pelio {

// A command handler: the command's arguments and id in, its result out.
// Runs on the command's task thread; failures go into the result ("error").
using CommandHandler = std::function<plat::Dict(const plat::Dict& args, const std::string& id)>;

// The handlers of the command table that live outside the dispatcher. An
// empty one answers {"error": "command <name> is not available in this build"}.
struct CommandHandlers {
  CommandHandler status;
  CommandHandler selftestRuntime;
  CommandHandler requestAccess;
  CommandHandler update;
  CommandHandler modes;
  CommandHandler run;
  CommandHandler cursor;
  CommandHandler stream;
  CommandHandler session;

  // The handlers this build has (command_handlers.cc).
  static CommandHandlers standard();
};

class Agent final : public plat::rt::ApplicationDelegate {
 public:
  // Reads "--exit-with-parent" and the parent's pid; opens the event log.
  explicit Agent(CommandHandlers handlers = CommandHandlers::standard());
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The application's launch: start(). Main thread.
  void didFinishLaunching() override;

  // Directories, start line, the repair of a display arrangement a crashed
  // session left, soak resume, the 0.1 s poll.
  void start();

  // One step of the command loop (main thread): the leave path when the
  // host is gone or a signal came and no command runs; else claims, parses
  // and starts the first command file in name order.
  void poll();

  // The dispatcher: the command's result without "id", "cmd", "elapsedS".
  // Runs on the command's task thread.
  plat::Dict run(const std::string& cmd, const plat::Dict& args, const std::string& id);

  // The SIGTERM/SIGINT handler (main thread): stop, arm the 1.5 s deadline
  // once, put a saved display arrangement back (virtual displays too), poll
  // at once.
  void shutdown();

  // Schedules exitCaptureAgent(status) `seconds` from now on the main queue;
  // from then on the poll claims no command file (quit, update).
  void scheduleExit(double seconds, int32_t status);

  // Stopping (a signal came), or with "--exit-with-parent" the parent
  // changed or is 1. Any thread.
  bool parentHasExited() const;

  Soak& soak() { return soak_; }
  const Flag& stopping() const { return stopping_; }
  std::chrono::system_clock::time_point started() const { return started_; }
  bool exitWithParent() const { return exitWithParent_; }
  pid_t parentAtStart() const { return parentAtStart_; }
  // Main thread: a command runs.
  bool busy() const { return busy_; }

 private:
  void leave();
  void checkDirectories();
  void restoreSavedArrangement();
  void runCommandTask(std::string cmd, plat::Dict args, std::string id);
  plat::Dict runLong(const std::string& cmd, const CommandHandler& handler, const plat::Dict& args,
                     const std::string& id);

  const std::chrono::system_clock::time_point started_;
  Soak soak_;
  const bool exitWithParent_;
  const pid_t parentAtStart_;
  Flag stopping_;
  Flag exitScheduled_;
  const CommandHandlers handlers_;
  // The control directory as a listing that found no command file saw it:
  // while it is unchanged the poll need not list it again (a directory of
  // many result files would otherwise cost a core). Main thread.
  struct IdleListing {
    dev_t dev;
    ino_t ino;
    time_t mtimeSec;
    long mtimeNsec;
    static constexpr time_t kSettledSeconds = 2;
    static IdleListing of(const struct stat& st);
    bool matches(const struct stat& st) const;
    static bool settled(const struct stat& st, const timespec& listedAt);
  };

  bool busy_ = false;
  std::optional<IdleListing> idleListing_;
  bool readCommands_ = true;
  bool useSupport_ = true;
  std::unique_ptr<Watchdog> shutdownDeadline_;
  // Last, so it stops before anything it calls into goes.
  std::unique_ptr<plat::rt::RunLoopTimer> pollTimer_;
};

// The process-wide agent: set once by the entry (tests set their own); null
// in the self-test modes.
Agent* agent();
void setAgent(Agent* a);

// Texts the agent writes.
inline constexpr double kPollInterval = 0.1;
inline constexpr double kQuitDelay = 0.5;
inline constexpr double kShutdownSeconds = 1.5;
inline constexpr char kShutdownWhat[] = "agent signal shutdown";
inline constexpr char kShutdownRestoration[] = "shutdown display restoration: ";
inline constexpr char kHostGoneReason[] = "pelio-host is gone; the agent leaves with it";
inline constexpr char kBadCommandFile[] = "bad command file ";
inline constexpr char kUnknownCommand[] = "unknown command ";
// After "directory <path>": its group or other write permission was removed.
inline constexpr char kTightenedDir[] = " was writable by group or others; tightened to 0700";

// {"error": "command <name> is not available in this build"}.
plat::Dict notAvailable(const std::string& cmd);

}  // namespace pelio
