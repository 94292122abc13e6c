/*
 * Checks how exitProcess() ends a process: hooks run in order within a time budget, the first
 * caller's status wins, and buffered output is flushed without static destructors. Cases that need
 * a real exit run their statement in the child of a death test, while the parent checks the exit
 * code and the child's standard error. The last case stays in the process by putting a recorder in
 * place with setExitHook(), so it has to undo its own registrations.
 */
#include "platform/runtime/exit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/runtime/global_queue.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/task.h"
#include "tests/platform/runtime/test_time.h"

namespace plat::rt {
namespace {

using test::secondsSince;
using test::SteadyClock;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

TEST(RtExitProcessDeathTest, RunsHooksInOrderThenExitsWithTheStatus) {
  EXPECT_EXIT(
      {
        addPreExitHook("first", 0.2, [] { std::fputs("hook first\n", stderr); });
        uint64_t gone = addPreExitHook("removed", 0.2, [] { std::fputs("hook removed\n", stderr); });
        addPreExitHook("second", 0.2, [] { std::fputs("hook second\n", stderr); });
        removePreExitHook(gone);
        exitProcess(70);
      },
      testing::ExitedWithCode(70), AllOf(HasSubstr("hook first\nhook second\n"), Not(HasSubstr("removed"))));
}

TEST(RtExitProcessDeathTest, AHungHookCostsOnlyItsBudget) {
  auto start = SteadyClock::now();
  EXPECT_EXIT(
      {
        addPreExitHook("log drain", 0.2, [] {
          // Never returns, so status 3 can be reached only if exitProcess() gives up on the hook
          // once its 0.2 s are spent.
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        });
        exitProcess(3);
      },
      testing::ExitedWithCode(3), "exit hook \"log drain\" did not finish in 0.20 s");
  EXPECT_LT(secondsSince(start), 3.0);
}

TEST(RtExitProcessDeathTest, TheFirstCallerWinsAndLaterOnesBlock) {
  EXPECT_EXIT(
      {
        std::atomic<bool> inHook{false};
        addPreExitHook("slow", 0.5, [&] {
          // Tells the main thread that the first caller is already inside exitProcess(). Without
          // that wait the call with 4 could get in first. The 200 ms sleep stays below the 0.5 s
          // budget and gives the second caller time to arrive.
          inHook = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        });
        std::thread first([] { exitProcess(3); });
        while (!inHook) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        exitProcess(4);  // blocks for ever; the process ends with 3
        std::fputs("second caller returned\n", stderr);
        _exit(1);
      },
      testing::ExitedWithCode(3), Not(HasSubstr("returned")));
}

TEST(RtExitProcessDeathTest, FlushesButRunsNoStaticDestructors) {
  struct Noisy {
    ~Noisy() { std::fputs("static destructor ran\n", stderr); }
  };
  // The static object is built in the child, so a plain exit() would run its destructor. Standard
  // error is switched to full buffering, and the 14 bytes of "buffered line\n" do not fill 4096,
  // so the parent sees them only if the exit path flushes.
  EXPECT_EXIT(
      {
        static Noisy noisy;
        (void)noisy;
        static char buffer[4096];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        std::fputs("buffered line\n", stderr);
        exitProcess(5);
      },
      testing::ExitedWithCode(5), AllOf(HasSubstr("buffered line"), Not(HasSubstr("static destructor"))));
}

TEST(RtExitProcessDeathTest, AStdoutNobodyReadsDoesNotHoldTheExit) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer's own _exit flushes stdout and would hang here";
#endif
  auto start = SteadyClock::now();
  // The pipe's read end stays open in the child, so a full pipe makes the writer block instead of
  // failing with SIGPIPE. A flush of stdout then waits for the lock that the writer holds, and the
  // exit has to go on without it.
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) _exit(1);
        dup2(fds[1], 1);  // a full pipe nobody reads
        std::atomic<bool> writing{false};
        std::thread([&] {
          static char chunk[1 << 16];
          // Set before the first fwrite, so it shows only that writing is about to begin; the
          // extra 50 ms below let the pipe fill up.
          writing = true;
          for (;;) std::fwrite(chunk, 1, sizeof chunk, stdout);  // blocks holding stdout's lock
        }).detach();
        while (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        exitProcess(6);
      },
      testing::ExitedWithCode(6), "exit hook \"flush\" did not finish");
  EXPECT_LT(secondsSince(start), 3.0);
}

TEST(RtExitProcessDeathTest, WorksFromAnyThreadWhileQueuesRun) {
  EXPECT_EXIT(
      {
        SerialQueue busy("busy");
        for (int i = 0; i < 1000; ++i) busy.async([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
        Task::detach([] {
          // The serial queue holds at least one second of work (1000 blocks of 1 ms), so an exit
          // after about 20 ms comes while blocks are still pending. The main thread loops for
          // ever, which leaves this task to end the process.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          exitProcess(9);
        });
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      testing::ExitedWithCode(9), "");
}

TEST(RtExitProcess, TheTestHookRecordsInsteadOfExiting) {
  std::vector<int> statuses;
  std::atomic<int> hookRuns{0};
  uint64_t id = addPreExitHook("count", 0.2, [&] { hookRuns.fetch_add(1); });
  setExitHook([&](int status) { statuses.push_back(status); });
  EXPECT_FALSE(exitStarted());
  exitProcess(70);
  EXPECT_TRUE(exitStarted());
  exitProcess(0);  // a later caller: nothing happens
  EXPECT_EQ(statuses, std::vector<int>{70});
  EXPECT_EQ(hookRuns.load(), 1);
  // Re-arming for the next case.
  setExitHook([&](int status) { statuses.push_back(status); });
  // Setting the hook again made this call count as a first caller, so 1 is recorded, whereas the 0
  // above was ignored.
  exitProcess(1);
  EXPECT_EQ(statuses, (std::vector<int>{70, 1}));
  // Both callbacks capture locals of this test by reference, so they must be unregistered before
  // those locals go away.
  removePreExitHook(id);
  setExitHook(nullptr);
}

}  // namespace
}  // namespace plat::rt
