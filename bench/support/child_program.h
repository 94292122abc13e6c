#pragma once

// A program a benchmark runs beside itself (the agent, the sender, the
// drawer, another benchmark): its standard output and error go to two files
// named after it, its end is waited for with a deadline, and its last line
// of output can be read as JSON.
//
//   ChildProgram drawer(PELIO_DRAWER_PATH, {"--display", "pelio"}, dir / "drawer");
//   if (!drawer.spawned()) fail(drawer.spawnError());
//   ... drawer.terminate(); drawer.waitExit(5); auto summary = drawer.lastJSONLine();
//
// Threads: one owner thread. The destructor kills a program still running
// and reaps it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "platform/runtime/spawn.h"

namespace pelio::bench {

class ChildProgram {
 public:
  // Output goes to `stem` + ".out" and `stem` + ".err".
  ChildProgram(const std::string& path, const std::vector<std::string>& args, const std::filesystem::path& stem);
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool spawned() const { return process_.has_value(); }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  const std::string& spawnError() const { return spawnError_; }
  bool running();
  // The end within `seconds` (reaping it), or nullopt; the status once known.
  std::optional<plat::rt::ExitStatus> waitExit(double seconds);
  void terminate();

  std::string stdOut() const;
  std::string stdErr() const;
  // The last non-empty line of standard output parsed as a JSON object.
  std::optional<plat::Value> lastJSONLine() const;

 private:
  std::filesystem::path out_, err_;
  std::optional<plat::rt::Process> process_;
  std::optional<plat::rt::ExitStatus> status_;
  std::string spawnError_;
};

// A whole output or log file; empty when it cannot be read.
std::string readOutput(const std::filesystem::path& p);

// What an exit status reads as in a line: "0", "1", "signal 9", "still running".
std::string describe(const std::optional<plat::rt::ExitStatus>& status);

}  // namespace pelio::bench
