/*
 * Keeps the calling thread's full label in thread-local storage and hands the kernel a shortened
 * copy.
 */
#include "platform/runtime/thread_name.h"

#include <pthread.h>

namespace plat::rt {
namespace {
thread_local std::string tName;
constexpr size_t kKernelNameMax = 15;  // TASK_COMM_LEN minus the NUL
}  // namespace

std::string kernelThreadName(std::string_view label) {
  return std::string(label.substr(0, kKernelNameMax));
}

void setCurrentThreadName(std::string_view label) {
  // An unchanged label returns here, so repeating a name costs no system call.
  if (tName == label) return;
  tName.assign(label);
  pthread_setname_np(pthread_self(), kernelThreadName(label).c_str());
}

const std::string& currentThreadName() { return tName; }

}  // namespace plat::rt
