#include "platform/media/encoder_threads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace plat::media {
namespace {

// The number the rule reads; the only state here. Increments and decrements
// need no ordering with other memory: the count is advice for the next
// encoder that opens, and every reader takes whatever value is current.
std::atomic<int> gLiveEncoders{0};

constexpr int kMaxThreadsPerEncoder = 8;
constexpr int kCoresKeptFree = 3;

}  // namespace

int encoderThreadsFor(int cores, int liveSessions) {
  cores = std::max(cores, 1);
  liveSessions = std::max(liveSessions, 1);
  int share = (cores - kCoresKeptFree) / liveSessions;
  int cap = std::min(cores / 2, kMaxThreadsPerEncoder);
  return std::max(1, std::min(share, cap));
}

int machineCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

LiveEncoder::LiveEncoder() { gLiveEncoders.fetch_add(1, std::memory_order_relaxed); }

LiveEncoder::~LiveEncoder() { gLiveEncoders.fetch_sub(1, std::memory_order_relaxed); }

int LiveEncoder::count() { return gLiveEncoders.load(std::memory_order_relaxed); }

}  // namespace plat::media
