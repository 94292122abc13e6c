#pragma once

// The update command: replaces the agent's own bundle with a candidate that
// satisfies the running code's designated requirement, then ends the agent
// one second after answering, so that the host's launch job starts the new
// build from the same path.
//
//   plat::Dict r = cmdUpdate({{"from", "/path/to/Pelio Capture.app"}});
//   // {"updated": <our bundle>, "from": ..., "note": ...} or {"error": ...}
//
// Threads: cmdUpdate runs on the command's task thread (any thread but the
// main one, which it never blocks); the exit it schedules runs on the main
// queue. installCandidate touches no agent state and may run anywhere.
// Destruction: nothing is owned; a scheduled exit cannot be withdrawn.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/security/requirement.h"

namespace pelio {

// "from" (a string) names the candidate bundle. On success: the candidate
// is in place, the soak test (when running) has its "soak-stop" event, and
// the agent exits with status 0 one second after this returns; otherwise
// {"error": ...} and nothing else happens. Needs agent() for the success.
plat::Dict cmdUpdate(const plat::Dict& args);

// The file operations the swap uses: the file manager's in the product. A
// test hands in one that fails a chosen step, since no real file system
// fails the second move of a pair on request.
struct UpdateFileOps {
  using Remove = std::function<std::optional<plat::Error>(const std::filesystem::path&)>;
  using Transfer =
      std::function<std::optional<plat::Error>(const std::filesystem::path& from, const std::filesystem::path& to)>;
  Remove remove;
  Transfer copy;
  Transfer move;

  static UpdateFileOps standard();
};

// The check and the swap without the exit. Opens the candidate at `from`
// (never through a symlink at `from` itself); refuses without a
// `requirement`; checks the candidate against it (all architectures, nested
// code, strict); copies it beside `bundle` as ".update-<pid>.app" and checks
// that copy again, because the copy, not `from`, goes in place and `from`
// may change meanwhile; moves `bundle` to ".old-<pid>.app", the copy into
// `bundle`'s place, and removes the old one. nullopt when done, else the
// result's error text. When the last move fails, the old bundle is moved
// back so that `bundle` is never left empty.
std::optional<std::string> installCandidate(const std::string& from, const plat::sec::Requirement* requirement,
                                            const std::filesystem::path& bundle, pid_t pid,
                                            const UpdateFileOps& ops = UpdateFileOps::standard());

// The staging and old names beside `bundle`.
std::filesystem::path updateStagingPath(const std::filesystem::path& bundle, pid_t pid);
std::filesystem::path updateOldPath(const std::filesystem::path& bundle, pid_t pid);

// Texts of the results and the log.
inline constexpr char kUpdateFromKey[] = "from";
inline constexpr char kUpdateMissingFrom[] = "missing from";
inline constexpr char kUpdateCannotOpen[] = "cannot open ";
inline constexpr char kUpdateCheckFailed[] = "candidate does not satisfy our designated requirement: ";
inline constexpr char kUpdateReplaceFailed[] = "replace failed: ";
inline constexpr char kUpdateNoRequirement[] = "no designated requirement for the running code";
inline constexpr char kUpdateNote[] = "agent exits in 1 s; launchd restarts it";
inline constexpr char kUpdateSoakReason[] = "update: agent restarts with the new build";
inline constexpr char kUpdateExitLine[] = "exiting after update";
inline constexpr double kUpdateExitDelay = 1.0;
// The check's flags: all architectures, nested code, strict validation.
inline constexpr uint32_t kUpdateCheckFlags = 0x19;

}  // namespace pelio
