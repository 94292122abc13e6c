// The synthetic pipeline in-process: what the liveness self-tests rely on.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/bounded_queue.h"
#include "selftest/liveness_test.h"
#include "tests/support/agent_log.h"

namespace pelio {
namespace {

int64_t delivered(const SyntheticPipeline& s) {
  const StreamLink* link = s.pipeline->link().get();
  return boundedQueue<int64_t>(link->wq(), 1.0, [link] { return link->deliveredFrames(); }).value_or(-1);
}

// Polls until the count reaches `n` or 20 s (a loaded machine) have passed.
bool awaitDelivered(const SyntheticPipeline& s, int64_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (delivered(s) < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return delivered(s) == n;
}

void endFixture(const SyntheticPipeline& s) {
  EXPECT_TRUE(s.pipeline->abandonCapture());
  s.pipeline->enc()->finish();
}

// Whatever the pipeline logs goes to the case's own directories.
class SyntheticPipelineFixture : public ::testing::Test {
 protected:
  void SetUp() override { test::useOwnAgentDirectories("synthetic_pipeline_tests"); }
};

class SyntheticPipelineCodec : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { test::useOwnAgentDirectories("synthetic_pipeline_tests"); }
};

// Each frame goes out as one complete two-stripe frame on the socketless
// link, and nothing else counts: the frames are fed one at a time, since the
// pipeline keeps only the newest of the frames that wait for the encoders.
TEST_P(SyntheticPipelineCodec, DeliversOneCompleteFramePerFrame) {
  SyntheticPipeline s = syntheticPipeline(GetParam());
  ASSERT_TRUE(s.pipeline && s.picture);
  for (int64_t n = 1; n <= 3; ++n) {
    feedFrame(s);
    ASSERT_TRUE(awaitDelivered(s, n)) << "frame " << n << ": " << delivered(s);
  }
  EXPECT_EQ(s.pipeline->sentAUs(), 6);
  EXPECT_EQ(s.pipeline->submitErrors(), 0);
  EXPECT_EQ(s.pipeline->stopError(), std::nullopt);
  endFixture(s);
}

INSTANTIATE_TEST_SUITE_P(Codecs, SyntheticPipelineCodec, ::testing::Values("h264", "hevc"));

TEST_F(SyntheticPipelineFixture, IdleSamplesDeliverNothingButKeepItAlive) {
  SyntheticPipeline s = syntheticPipeline("h264");
  // The heartbeat's first beat comes at once; the next one a second later.
  ASSERT_TRUE(boundedQueue<bool>(s.pipeline->q(), 5.0, [] { return true; }).value_or(false));
  s.pipeline->liveness().mark(0);
  for (int i = 0; i < 10; ++i) feedIdleSample(s);
  ASSERT_TRUE(boundedQueue<bool>(s.pipeline->q(), 5.0, [] { return true; }).value_or(false));
  EXPECT_FALSE(s.pipeline->liveness().stale(1));
  EXPECT_EQ(delivered(s), 0);
  endFixture(s);
}

// A test may feed a fixture longer than its log holds: rows are claimed
// again from the first, so a frame after 4096 idle samples is still encoded.
TEST_F(SyntheticPipelineFixture, KeepsTakingFramesOnceItsLogIsFull) {
  SyntheticPipeline s = syntheticPipeline("h264");
  for (int64_t i = 0; i <= kSyntheticLogRows; ++i) feedIdleSample(s);
  feedFrame(s);
  EXPECT_TRUE(awaitDelivered(s, 1)) << delivered(s);
  // The 4097th sample took row 0 again, the frame row 1.
  EXPECT_EQ(s.pipeline->log_().count(), 2);
  endFixture(s);
}

}  // namespace
}  // namespace pelio
