// The monitor over a real stream pipeline (fake encoder sessions, the
// socketless link, no capture): the rows the pipeline's intake logs are
// the rows the monitor reads, and the pipeline's restart counts as skipped
// only when another restart is under way, not when the pipeline is stopping.

#include <gtest/gtest.h>

#include "agent/time_base.h"
#include "diagnostics/capture_monitor.h"
#include "platform/core/knob.h"
#include "platform/desktop/displays.h"
#include "stream/stream_pipeline.h"
#include "tests/support/agent_log.h"
#include "tests/support/test_env.h"

namespace pelio {
namespace {

class MonitorOverPipeline : public testing::Test {
 protected:
  void SetUp() override {
    test::useOwnAgentDirectories("monitor_pipeline_tests");
    plat::knob::set("media.enc.fake", "1");
    enc_ = StripeEncoders::create("h264", 128, {{0, 80}}, 4e6, 60, 600, true, false);
    ASSERT_TRUE(enc_);
    p_ = StreamPipeline::create(enc_, std::make_shared<StreamLink>(), 128, 1.0, nullptr, 64);
  }
  void TearDown() override {
    if (p_) {
      EXPECT_TRUE(p_->abandonCapture());
    }
    if (enc_) enc_->finish();
    p_.reset();
    plat::knob::clearAll();
  }
  std::shared_ptr<StripeEncoders> enc_;
  std::shared_ptr<StreamPipeline> p_;
};

TEST_F(MonitorOverPipeline, ReadsTheRowsThePipelinesIntakeLogs) {
  const auto dir = test::makeTempDir("monitor");
  CaptureMonitor mon(p_, nullptr, plat::desk::mainDisplay(), dir / "monitor.jsonl", {}, false);
  const uint64_t t = now();
  p_->q().sync([&] {
    p_->handle(nullptr, 1, t, t);  // an idle sample
    p_->handle(nullptr, 1, t, std::nullopt);
  });
  mon.tick(true);
  EXPECT_EQ(mon.rowsDone(), 2);
  EXPECT_EQ(mon.rate(0, UINT64_MAX), (CaptureMonitor::Counts{0, 2, 0}));
}

TEST_F(MonitorOverPipeline, ARestartOfAStoppingPipelineIsNoRestartInProgress) {
  auto view = CaptureMonitor::watch(p_);
  EXPECT_TRUE(view->restart(true, 0));  // never started: nothing to restart
  ASSERT_TRUE(p_->abandonCapture());
  EXPECT_TRUE(p_->stopping());
  EXPECT_TRUE(view->restart(true, 0));
  EXPECT_EQ(&view->log(), &p_->log_());
  EXPECT_EQ(view->gen(), p_->gen());
}

}  // namespace
}  // namespace pelio
