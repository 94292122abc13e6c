#include "agent/update_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "agent/agent.h"
#include "agent/exit.h"
#include "agent/log.h"
#include "platform/runtime/file_manager.h"
#include "platform/runtime/main_loop.h"
#include "platform/security/bundle.h"
#include "platform/security/code_signing.h"
#include "platform/security/static_code.h"

namespace pelio {

namespace fs = std::filesystem;
namespace sec = plat::sec;

namespace {

// "x.app/" names the same item as "x.app", but parent_path() and lstat()
// would both treat it otherwise.
fs::path withoutTrailingSlash(fs::path p) {
  while (!p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  return p;
}

bool isSymlink(const fs::path& p) {
  struct stat st {};
  return ::lstat(withoutTrailingSlash(p).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isRealDirectory(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string checkFailed(plat::Status status) { return kUpdateCheckFailed + std::to_string(status); }

std::string replaceFailed(const plat::Error& error) { return kUpdateReplaceFailed + error.localized(); }

std::optional<sec::Requirement> runningRequirement() {
  if (sec::StaticCode::copySelf() != plat::kStatusOK) return std::nullopt;
  auto self = sec::StaticCode::staticSelf();
  if (!self) return std::nullopt;
  plat::Status status = plat::kStatusOK;
  auto requirement = sec::designatedRequirement(*self, &status);
  if (status != plat::kStatusOK) return std::nullopt;
  return requirement;
}

}  // namespace

UpdateFileOps UpdateFileOps::standard() {
  return {plat::rt::removeItem, plat::rt::copyItem, plat::rt::moveItem};
}

fs::path updateStagingPath(const fs::path& bundle, pid_t pid) {
  return withoutTrailingSlash(bundle).parent_path() / (".update-" + std::to_string(pid) + ".app");
}

fs::path updateOldPath(const fs::path& bundle, pid_t pid) {
  return withoutTrailingSlash(bundle).parent_path() / (".old-" + std::to_string(pid) + ".app");
}

std::optional<std::string> installCandidate(const std::string& from, const sec::Requirement* requirement,
                                            const fs::path& bundlePath, pid_t pid, const UpdateFileOps& ops) {
  const std::string cannotOpen = kUpdateCannotOpen + from;
  // A NUL would end the path the system calls see before the one we report.
  // A symlink would put a link in our place, pointing wherever the host
  // wants, whenever it wants.
  if (from.find('\0') != std::string::npos || isSymlink(from)) return cannotOpen;
  auto candidate = sec::StaticCode::fromPath(from);
  if (!candidate) return cannotOpen;
  if (requirement == nullptr) return std::string(kUpdateNoRequirement);
  if (plat::Status s = sec::checkValidity(*candidate, kUpdateCheckFlags, requirement); s != plat::kStatusOK)
    return checkFailed(s);

  const fs::path bundle = withoutTrailingSlash(bundlePath);
  const fs::path staging = updateStagingPath(bundle, pid);
  const fs::path old = updateOldPath(bundle, pid);
  // Left by an earlier update of this same process id; nobody else's.
  (void)ops.remove(staging);
  if (auto e = ops.copy(from, staging)) return replaceFailed(*e);
  // What was checked is `from` as it was; what goes in place is this copy.
  // The copy is ours alone, so a second check of it settles what we run.
  std::optional<std::string> refused;
  if (!isRealDirectory(staging)) {
    refused = cannotOpen;
  } else if (auto copy = sec::StaticCode::fromPath(staging); !copy) {
    refused = cannotOpen;
  } else if (plat::Status s = sec::checkValidity(*copy, kUpdateCheckFlags, requirement); s != plat::kStatusOK) {
    refused = checkFailed(s);
  }
  if (refused) {
    (void)ops.remove(staging);
    return refused;
  }
  if (auto e = ops.move(bundle, old)) return replaceFailed(*e);
  if (auto e = ops.move(staging, bundle)) {
    // Without this the next start would find nothing at our path.
    if (auto back = ops.move(old, bundle))
      log("update: the old bundle stays at " + old.string() + ": " + back->localized());
    return replaceFailed(*e);
  }
  (void)ops.remove(old);
  return std::nullopt;
}

plat::Dict cmdUpdate(const plat::Dict& args) {
  auto from = args.find(kUpdateFromKey);
  if (from == args.end() || !from->second.isString()) return {{"error", kUpdateMissingFrom}};
  const std::string& fromPath = *from->second.asString();

  auto requirement = runningRequirement();
  // Found through our executable's path, so it must be read before the swap
  // moves that executable away.
  const fs::path bundle = withoutTrailingSlash(sec::Bundle::main().path());
  if (auto error = installCandidate(fromPath, requirement ? &*requirement : nullptr, bundle, ::getpid()))
    return {{"error", *error}};

  Agent* a = agent();
  if (a != nullptr && a->soak().active()) a->soak().emit(kEventSoakStop, {{"reason", kUpdateSoakReason}});
  // The timer posts equal deadlines in the order they were scheduled, and
  // this one is scheduled first: the line is logged before the exit runs.
  plat::rt::mainQueue().asyncAfter(kUpdateExitDelay, [] { log(kUpdateExitLine); });
  if (a != nullptr) {
    a->scheduleExit(kUpdateExitDelay, 0);
  } else {
    plat::rt::mainQueue().asyncAfter(kUpdateExitDelay, [] { exitCaptureAgent(0); });
  }
  return {{"updated", bundle.string()}, {"from", fromPath}, {"note", kUpdateNote}};
}

}  // namespace pelio
