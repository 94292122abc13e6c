/*
 * Sends real signals to this process and checks where the handlers run and what happens to the
 * signal's disposition. Dispositions and delivery counts belong to the process, not to a source
 * object, so each test uses a signal of its own to keep the exact counts valid. Handlers aimed at
 * main run only while the test pumps the main loop; the others run on a serial queue and report
 * through a latch or an atomic.
 */
#include "platform/runtime/signal_source.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/runtime/main_loop.h"
#include "platform/runtime/promise.h"
#include "platform/runtime/serial_queue.h"

namespace plat::rt {
namespace {

TEST(RtSignalSource, SeesEachSigtermOnTheMainQueueAndTheProcessLives) {
  int seen = 0;  // main thread only
  bool onMain = true;
  SignalSource term(SIGTERM, [&] {
    ++seen;
    onMain = onMain && isMainThread();
  });
  EXPECT_EQ(term.signo(), SIGTERM);
  kill(getpid(), SIGTERM);
  // The block on main can run only inside this loop, so seen and onMain need no lock.
  ASSERT_TRUE(MainLoop::runUntil([&] { return seen == 1; }, 2.0));
  MainLoop::runFor(0.3);
  kill(getpid(), SIGTERM);
  ASSERT_TRUE(MainLoop::runUntil([&] { return seen == 2; }, 2.0));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(SignalSource::deliveries(SIGTERM), 2u);
}

TEST(RtSignalSource, AnIgnoredSignalIsSeenOnceASourceExists) {
  // Linux discards SIG_IGN'd signals before any handler; making the source
  // must install a real one.
  signal(SIGINT, SIG_IGN);
  SerialQueue q("signals");
  Latch got;
  std::atomic<bool> onQueue{false};
  SignalSource intr(SIGINT, q, [&, got] {
    onQueue = q.isCurrent();
    got.countDown();
  });
  kill(getpid(), SIGINT);
  EXPECT_TRUE(got.wait(2.0));
  EXPECT_TRUE(onQueue);

  // ignoreSignal cannot undo a source's handler.
  ignoreSignal(SIGINT);
  struct sigaction now;
  // A null new action only reads the current one.
  sigaction(SIGINT, nullptr, &now);
  EXPECT_NE(now.sa_handler, SIG_IGN);
  EXPECT_NE(now.sa_handler, SIG_DFL);
  EXPECT_NE(now.sa_flags & SA_RESTART, 0);
}

TEST(RtSignalSource, AfterCancelDeliveriesAreCountedAndDropped) {
  std::atomic<int> seen{0};
  SerialQueue q("cancelled-signals");
  {
    SignalSource usr(SIGUSR1, q, [&] { seen.fetch_add(1); });
    usr.cancel();
  }
  kill(getpid(), SIGUSR1);  // would end the process with the default action
  // Another thread may take the signal, so allow up to 1 s for it to be counted.
  for (int i = 0; i < 200 && SignalSource::deliveries(SIGUSR1) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(SignalSource::deliveries(SIGUSR1), 1u);
  // An empty sync flushes the queue: a block posted by mistake would have run before the check
  // below.
  q.sync([] {});
  EXPECT_EQ(seen.load(), 0);
}

TEST(RtSignalSource, KeepsErrnoOfTheInterruptedThread) {
  SerialQueue q("errno");
  Latch got;
  SignalSource usr(SIGUSR2, q, [got] { got.countDown(); });
  errno = 1234;
  kill(getpid(), SIGUSR2);  // delivered to this thread before kill returns
  // Read errno before any other call can change it.
  int after = errno;
  EXPECT_TRUE(got.wait(2.0));
  EXPECT_EQ(after, 1234);
}

TEST(RtSignalSource, IgnoreSignalIgnoresAnUnclaimedSignal) {
  ignoreSignal(SIGHUP);
  struct sigaction now;
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  // Surviving this line is the check, as the default action would end the process.
  kill(getpid(), SIGHUP);
}

}  // namespace
}  // namespace plat::rt
