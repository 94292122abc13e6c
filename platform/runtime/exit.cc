#include "platform/runtime/exit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/runtime/promise.h"

// Coverage builds provide this; elsewhere the weak reference stays null.
extern "C" void __gcov_dump(void) __attribute__((weak));

namespace plat::rt {
namespace {

constexpr double kFlushBudgetSeconds = 0.2;

struct Hook {
  uint64_t id;
  std::string name;
  double budget;
  std::shared_ptr<const std::function<void()>> fn;
};

// mutex guards hooks, nextId and testHook; started is the first-caller gate.
// Never destroyed: exit runs while every other thread still runs.
struct ExitState {
  std::mutex mutex;
  std::vector<Hook> hooks;
  uint64_t nextId = 1;
  std::function<void(int)> testHook;
  std::atomic<bool> started{false};
};

ExitState& state() {
  static auto* s = new ExitState;
  return *s;
}

// Each hook runs on its own thread so that a hung one costs its budget and
// no more; the thread is abandoned when it overruns.
void runHook(const Hook& hook) {
  Latch done;
  try {
    std::thread([fn = hook.fn, done] {
      (*fn)();
      done.countDown();
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread, no drain: exiting matters more
  }
  if (!done.wait(hook.budget)) {
    std::fprintf(stderr, "plat::rt: exit hook \"%s\" did not finish in %.2f s\n", hook.name.c_str(), hook.budget);
  }
}

[[noreturn]] void blockForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void exitProcess(int status) { exitProcess(status, kFlushBudgetSeconds); }

void exitProcess(int status, double flushBudgetSeconds) {
  ExitState& s = state();
  double flushBudget = std::clamp(flushBudgetSeconds > 0 ? flushBudgetSeconds : 0.0, 0.0, kFlushBudgetSeconds);
  bool testing;
  {
    std::lock_guard lock(s.mutex);
    testing = static_cast<bool>(s.testHook);
  }
  if (s.started.exchange(true)) {
    if (testing) return;
    blockForever();
  }
  std::vector<Hook> hooks;
  std::function<void(int)> testHook;
  {
    std::lock_guard lock(s.mutex);
    hooks = s.hooks;
    testHook = s.testHook;
  }
  for (const Hook& hook : hooks) runHook(hook);
  // A reader that stopped reading our stdout would hold the stream's lock
  // for ever; the flush gets a budget like any hook.
  runHook(Hook{0, "flush", flushBudget, std::make_shared<const std::function<void()>>([] {
                 std::fflush(stdout);
                 std::fflush(stderr);
               })});
  if (testHook) {
    testHook(status);
    return;
  }
  if (__gcov_dump != nullptr) __gcov_dump();
  _exit(status);
}

uint64_t addPreExitHook(std::string name, double budgetSeconds, std::function<void()> fn) {
  ExitState& s = state();
  double budget = std::clamp(budgetSeconds > 0 ? budgetSeconds : 0.0, 0.0, 1.0);
  std::lock_guard lock(s.mutex);
  uint64_t id = s.nextId++;
  s.hooks.push_back(Hook{id, std::move(name), budget, std::make_shared<const std::function<void()>>(std::move(fn))});
  return id;
}

void removePreExitHook(uint64_t id) {
  ExitState& s = state();
  std::lock_guard lock(s.mutex);
  std::erase_if(s.hooks, [id](const Hook& h) { return h.id == id; });
}

void setExitHook(std::function<void(int status)> fn) {
  ExitState& s = state();
  std::lock_guard lock(s.mutex);
  s.testHook = std::move(fn);
  s.started.store(false);
}

bool exitStarted() { return state().started.load(); }

}  // namespace plat::rt
