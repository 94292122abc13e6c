// Pieces of the teardown that the end-to-end sessions cannot steer: which
// moved windows are reported, and the restoration's deadline on a stuck
// restore queue.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "display/arrangement.h"
#include "platform/desktop/displays.h"
#include "platform/runtime/serial_queue.h"
#include "session/session_state.h"
#include "tests/support/agent_log.h"
#include "tests/support/test_time.h"

namespace pelio {
namespace {

plat::Dict window(const char* owner, int64_t pid, int64_t number, int64_t x) {
  return {{"owner", owner}, {"pid", pid}, {"number", number}, {"layer", 0}, {"bounds", plat::Array{x, 0, 100, 50}}};
}

plat::Dict moved(const char* owner, int64_t x) {
  return {{"owner", owner}, {"layer", 0}, {"bounds", plat::Array{x, 0, 100, 50}}};
}

TEST(OtherWindowsMovedTest, OnlyOtherProcessesWindowsAndNotTheWindowServers) {
  constexpr int64_t kOurs = 4242;
  plat::Array before{window("Mail", 10, 1, 0), window("pelio-capture", kOurs, 2, 0), window("Window Server", 1, 3, 0),
                     window("Window Server ", 1, 4, 0), window("Notes", 11, 5, 0), window("Still", 12, 6, 0)};
  plat::Array after{window("Notes", 11, 5, 7), window("pelio-capture", kOurs, 2, 9), window("Window Server", 1, 3, 9),
                    window("Window Server ", 1, 4, 9), window("Mail", 10, 1, 3), window("Still", 12, 6, 0)};
  // In the later list's order; only the exact owner "Window Server" is dropped.
  EXPECT_EQ(otherWindowsMoved(before, after, kOurs),
            (plat::Array{moved("Notes", 7), moved("Window Server ", 9), moved("Mail", 3)}));
  EXPECT_TRUE(otherWindowsMoved(before, before, kOurs).empty());
}

class RestoreSavedTest : public testing::Test {
 protected:
  void SetUp() override { test::useOwnAgentDirectories("session_flow"); }
  SavedArrangement saved() const {
    return SavedArrangement{plat::desk::mainDisplay(), Arrangement::places(), "s1", "2026-01-01T00:00:00.000Z"};
  }
};

TEST_F(RestoreSavedTest, GivesTheRestorationsResult) {
  plat::rt::SerialQueue queue("session.restore");
  plat::Dict r = restoreSaved(queue, saved());
  EXPECT_EQ(r.count("error"), 0u) << plat::Value(r).description();
  EXPECT_EQ(r.count("after"), 1u);
}

TEST_F(RestoreSavedTest, StuckQueueGivesTheDeadlineErrorAfterItsBound) {
  plat::rt::SerialQueue queue("session.restore");
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  queue.async([&] {
    std::unique_lock g(m);
    cv.wait(g, [&] { return release; });
  });
  auto start = test::SteadyClock::now();
  plat::Dict r = restoreSaved(queue, saved());
  double waited = test::secondsSince(start);
  EXPECT_EQ(r, (plat::Dict{{"error", "display restoration deadline"}}));
  // Never before its 0.6 s bound; the upper margin is for a loaded machine.
  EXPECT_GE(waited, 0.55);
  EXPECT_LT(waited, 5.0);
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  // The late restoration still runs to its end on the queue.
  queue.sync([] {});
}

}  // namespace
}  // namespace pelio
