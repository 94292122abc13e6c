/*
 * Checks the activity log and the process facts. The activity test begins and ends two overlapping
 * activities, one on the test thread and one on a queue, then reads the recorded events back. The
 * process tests compare the wrappers with the system calls and drive the parent pid through an
 * override. The log is cleared before use and the override removed after it, since both live
 * outside the test's own variables.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/runtime/activity.h"
#include "platform/runtime/main_loop.h"
#include "platform/runtime/process_info.h"
#include "platform/runtime/serial_queue.h"

namespace plat::rt {
namespace {

constexpr uint64_t kTestActivity = 0xFF00FFFFFFull;
constexpr uint64_t kSessionActivity = 0x1FF00FFFFFFull;

TEST(RtActivity, RecordsRawOptionsReasonOrderAndThread) {
  clearActivityEvents();
  ActivityToken test = beginActivity(kTestActivity, "pelio spike test");
  ActivityToken session;
  SerialQueue q("commands");
  // sync returns only after the block has run, so session can be a plain variable, and the begin
  // is recorded off the main thread.
  q.sync([&] { session = beginActivity(kSessionActivity, "pelio viewer session"); });
  EXPECT_EQ(activeActivities().size(), 2u);
  q.sync([&] { endActivity(session); });
  endActivity(test);
  endActivity(test);  // already ended: nothing recorded
  endActivity(ActivityToken{});

  // Six calls leave four events: begin test, begin session, end session, end test.
  auto events = activityEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, ActivityEvent::Kind::begin);
  EXPECT_EQ(events[0].options, kTestActivity);
  EXPECT_EQ(events[0].reason, "pelio spike test");
  EXPECT_TRUE(events[0].onMain);
  EXPECT_EQ(events[0].tid, gettid());
  EXPECT_EQ(events[1].options, kSessionActivity);
  EXPECT_EQ(events[1].reason, "pelio viewer session");
  EXPECT_FALSE(events[1].onMain);
  EXPECT_EQ(events[1].queueLabel, "commands");
  EXPECT_EQ(events[2].kind, ActivityEvent::Kind::end);
  EXPECT_EQ(events[2].token, session.id);
  EXPECT_EQ(events[2].reason, "pelio viewer session");
  EXPECT_EQ(events[3].token, test.id);
  EXPECT_EQ(events[3].options, kTestActivity);
  // Only the steps between numbers matter, so the first one may have any value.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, events[0].sequence + i);
  EXPECT_TRUE(activeActivities().empty());
  EXPECT_NE(test, session);
}

TEST(RtProcessInfo, DescribesThisProcess) {
  EXPECT_EQ(pid(), getpid());
  EXPECT_EQ(uid(), getuid());
  EXPECT_GE(processorCount(), 1);
  EXPECT_EQ(osVersionString().rfind("Linux ", 0), 0u) << osVersionString();
}

TEST(RtProcessInfo, ParentSeamDrivesParentPid) {
  EXPECT_EQ(parentPid(), getppid());
  setParentPidOverride(4242);
  EXPECT_EQ(parentPid(), 4242);
  simulateParentGone();
  EXPECT_EQ(parentPid(), 1);
  // An empty override restores the real parent pid.
  setParentPidOverride(std::nullopt);
  EXPECT_EQ(parentPid(), getppid());
}

}  // namespace
}  // namespace plat::rt
