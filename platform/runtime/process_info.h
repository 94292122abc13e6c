#pragma once

// Facts about this process and machine, plus the parent-process seam.

#include <optional>
#include <string>
#include <sys/types.h>

namespace plat::rt {

pid_t pid();
uid_t uid();
// uname: "<sysname> <release> <version>", e.g. "Linux 6.1.0-18-amd64 #1 SMP ...".
std::string osVersionString();
// Online processors (at least 1).
int processorCount();

// getppid(), unless a test has set an override.
pid_t parentPid();
// Test seam: parentPid() returns `ppid` until cleared with nullopt.
void setParentPidOverride(std::optional<pid_t> ppid);
// The "parent gone" case: a reparented process sees 1 (or its subreaper).
inline void simulateParentGone() { setParentPidOverride(pid_t{1}); }

}  // namespace plat::rt
