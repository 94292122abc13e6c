// Frame intake: the unchanged skip, the one-frame mailbox, the format and
// lock checks, the visual frame code, the frame ring, dirty rectangles and
// the repeats that answer refresh requests.

#include <gtest/gtest.h>

#include <vector>

#include "agent/time_base.h"
#include "platform/clock/clock.h"
#include "platform/core/geometry.h"
#include "platform/core/knob.h"
#include "stream/stripe_flags.h"
#include "tests/stream/pipeline/pipeline_test_support.h"

namespace pelio {
namespace {

using test::feed;
using test::make420v;
using test::msTicks;
using test::onQ;
using test::waitIdle;
using test::waitUntil;

class IntakeTest : public test::PipelineTest {};

// Two identical complete frames while idle: skipped only when more than
// 50 ms lie between them; a skip moves lastCompleteNs to the skipped frame.
TEST_F(IntakeTest, UnchangedSkipNeedsMoreThan50MsSinceTheLastCompleteFrame) {
  struct Case {
    double gapMs;
    int8_t action;
  };
  for (const Case c : {Case{40, FrameAction::submitted}, Case{60, FrameAction::unchanged}}) {
    SCOPED_TRACE(c.gapMs);
    link_ = std::make_shared<StreamLink>();
    make(64, 32);
    const uint64_t t = now();
    auto a = feed(*p_, make420v(64, 32, 50), t);
    ASSERT_TRUE(a);
    ASSERT_TRUE(waitIdle(*p_));
    ASSERT_TRUE(waitDelivered());
    auto b = feed(*p_, make420v(64, 32, 50), t + msTicks(c.gapMs));
    ASSERT_TRUE(b);
    EXPECT_EQ(p_->log_().action[*b], c.action);
    ASSERT_TRUE(waitIdle(*p_));
    if (c.action == FrameAction::unchanged) {
      EXPECT_EQ(p_->unchangedSkipped(), 1);
      EXPECT_EQ(p_->nextIndex(), 1u);
      // 40 ms after the skipped frame (100 ms after the first): encoded,
      // because the skip moved the last complete time.
      auto c3 = feed(*p_, make420v(64, 32, 50), t + msTicks(100));
      EXPECT_EQ(p_->log_().action[*c3], FrameAction::submitted);
    } else {
      EXPECT_EQ(p_->unchangedSkipped(), 0);
      EXPECT_EQ(p_->nextIndex(), 2u);
    }
    ASSERT_TRUE(waitIdle(*p_));
    EXPECT_TRUE(p_->abandonCapture());
    enc_->finish();
    p_.reset();
  }
}

TEST_F(IntakeTest, IdenticalFrameBeforeTheFirstDeliveryIsEncoded) {
  make(64, 32);
  const uint64_t t = now();
  feed(*p_, make420v(64, 32, 50), t);
  ASSERT_TRUE(waitIdle(*p_));
  ASSERT_TRUE(waitDelivered());
  // A new delivery generation: nothing of it has been delivered yet.
  ASSERT_TRUE(p_->resetFirstFrameDelivery({}));
  ASSERT_FALSE(link_->firstFrameDelivered().isSet());
  auto b = feed(*p_, make420v(64, 32, 50), t + msTicks(60));
  EXPECT_EQ(p_->log_().action[*b], FrameAction::submitted);
  ASSERT_TRUE(waitIdle(*p_));
  EXPECT_TRUE(waitDelivered());
  EXPECT_EQ(p_->unchangedSkipped(), 0);
}

TEST_F(IntakeTest, NewestFrameWinsTheMailbox) {
  plat::knob::set("media.enc.latencyMs", "150");
  make(64, 32);
  const uint64_t t = now();
  auto r0 = feed(*p_, make420v(64, 32, 10), t);
  auto r1 = feed(*p_, make420v(64, 32, 20), t + msTicks(1));
  EXPECT_EQ(p_->log_().action[*r1], FrameAction::mailbox);
  auto r2 = feed(*p_, make420v(64, 32, 30), t + msTicks(2));
  EXPECT_EQ(p_->log_().action[*r1], FrameAction::superseded);
  EXPECT_EQ(p_->superseded(), 1);
  auto r3 = feed(*p_, make420v(64, 32, 40), t + msTicks(3));
  EXPECT_EQ(p_->log_().action[*r0], FrameAction::submitted);
  EXPECT_EQ(p_->log_().action[*r2], FrameAction::superseded);
  EXPECT_EQ(p_->log_().action[*r3], FrameAction::mailbox);
  EXPECT_EQ(p_->superseded(), 2);
  ASSERT_TRUE(waitIdle(*p_));
  // Only the newest waiting frame was submitted by the completion.
  EXPECT_EQ(p_->nextIndex(), 2u);
  EXPECT_EQ(p_->log_().frame[*r0], 0);
  EXPECT_EQ(p_->log_().frame[*r1], -1);
  EXPECT_EQ(p_->log_().frame[*r2], -1);
  EXPECT_EQ(p_->log_().frame[*r3], 1);
}

TEST_F(IntakeTest, PicturesThatDoNotMatchTheEncodersAreRefused) {
  struct Case {
    const char* what;
    plat::media::PixelBufferRef pb;
  };
  make(64, 32);
  const std::vector<Case> cases = {
      {"BGRA without still mode or 4:4:4", test::makeBGRA(64, 32, 0xFF102030u)},
      {"wrong width", make420v(66, 32)},
      {"wrong height", make420v(64, 34)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto row = feed(*p_, c.pb, now());
    ASSERT_TRUE(row);
    EXPECT_EQ(p_->log_().action[*row], 0);
    EXPECT_EQ(p_->takeStopError(), std::string(kFormatMismatch));
    EXPECT_EQ(p_->takeStopError(), std::nullopt);
  }
  EXPECT_EQ(p_->nextIndex(), 0u);
  EXPECT_EQ(p_->lockFailures(), 0);
}

TEST_F(IntakeTest, LockFailureDropsTheFrame) {
  make(64, 32);
  plat::knob::set("media.pb.lock", "fail:1");
  auto r = feed(*p_, make420v(64, 32), now());
  ASSERT_TRUE(r);
  EXPECT_EQ(p_->lockFailures(), 1);
  EXPECT_EQ(p_->log_().action[*r], 0);
  EXPECT_EQ(p_->nextIndex(), 0u);
  auto r2 = feed(*p_, make420v(64, 32), now());
  EXPECT_EQ(p_->log_().action[*r2], FrameAction::submitted);
}

TEST_F(IntakeTest, IdleSamplesAndAFullLogAreNotLookedAt) {
  make(64, 32);
  auto idle = onQ(*p_, [&] { return p_->handle(nullptr, 1, now(), std::nullopt); });
  ASSERT_TRUE(idle);
  EXPECT_EQ(p_->log_().status[*idle], 1);
  EXPECT_EQ(p_->log_().displayTime[*idle], 0u);
  EXPECT_GT(p_->log_().arrival.acquire(*idle), 0u);
  EXPECT_EQ(p_->log_().action[*idle], 0);
  // The log holds 256 rows and does not wrap.
  while (p_->log_().count() < p_->log_().cap()) onQ(*p_, [&] { p_->handle(nullptr, 1, now(), std::nullopt); });
  EXPECT_EQ(onQ(*p_, [&] { return p_->handle(make420v(64, 32), 0, now(), now()); }), std::nullopt);
  EXPECT_EQ(p_->nextIndex(), 0u);
}

// The code row at scale 2 is luma row 104; the cells sit at x = 56 ... 1544.
TEST_F(IntakeTest, BigCodeRules) {
  make(64, 32, {}, 2.0);
  struct Case {
    const char* what;
    size_t width;
    uint32_t word;
    int32_t expected;
  };
  const uint32_t valid = 0xA5030201u;  // bytes 01 02 03 A5 in reading order
  const std::vector<Case> cases = {
      {"last cell outside", 1544, valid, -1},
      {"last cell inside", 1545, valid, 0x030201},
      {"XOR not 0xA5", 1546, 0xA4030201u, -1},
      {"a generated code", 1546, test::codeWord(0xABCDEF), 0xABCDEF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pb = make420v(c.width, 106, 128);
    test::drawCode(*pb, 2.0, c.word);
    EXPECT_EQ(p_->readBigCode(*pb), c.expected);
  }
  // drawCode writes zero bits as 128 and one bits as 129, so the cases above
  // also hold the threshold; a uniform grey picture has no code.
  auto grey = make420v(1546, 106, 128);
  EXPECT_EQ(p_->readBigCode(*grey), -1);
  auto shallow = make420v(1546, 104, 129);  // row 104 is outside
  test::drawCode(*shallow, 2.0, valid);
  EXPECT_EQ(p_->readBigCode(*shallow), -1);
}

// The commit time comes from the frame ring only when its record belongs
// to the code read.
TEST_F(IntakeTest, FrameRingGivesTheCommitTimeOfTheCodesRecord) {
  std::vector<uint64_t> shm((0x1000 + 40 * 65536) / 8, 0);
  auto* bytes = reinterpret_cast<uint8_t*>(shm.data());
  auto record = [&](uint32_t code) { return reinterpret_cast<uint64_t*>(bytes + 0x1000 + 40 * (code & 0xFFFF)); };
  const uint32_t code = 0x12345;
  __atomic_store_n(record(code), uint64_t{code}, __ATOMIC_RELAXED);
  __atomic_store_n(record(code) + 2, uint64_t{777'000}, __ATOMIC_RELAXED);
  const uint32_t other = 0x22222;
  __atomic_store_n(record(other), uint64_t{other + 0x10000}, __ATOMIC_RELAXED);  // same slot, another counter
  __atomic_store_n(record(other) + 2, uint64_t{888'000}, __ATOMIC_RELAXED);
  make(776, 64, {}, 1.0, "h264", 2e6, false, shm.data());

  auto pb = make420v(776, 64, 128);
  test::drawCode(*pb, 1.0, test::codeWord(code));
  auto r = feed(*p_, pb, now());
  EXPECT_EQ(p_->log_().counter[*r], int32_t(code));
  EXPECT_EQ(p_->log_().commit[*r], hostNs(777'000));
  ASSERT_TRUE(waitIdle(*p_));

  auto pb2 = make420v(776, 64, 128);
  test::drawCode(*pb2, 1.0, test::codeWord(other));
  auto r2 = feed(*p_, pb2, now());
  EXPECT_EQ(p_->log_().counter[*r2], int32_t(other));
  EXPECT_EQ(p_->log_().commit[*r2], 0u);
  ASSERT_TRUE(waitIdle(*p_));

  // Without a code: counted as a read failure, encoded with -1.
  auto r3 = feed(*p_, make420v(776, 64, 128), now());
  EXPECT_EQ(p_->log_().counter[*r3], -1);
  EXPECT_EQ(p_->readFailures(), 1);
  EXPECT_EQ(p_->log_().action[*r3], FrameAction::submitted);
}

TEST_F(IntakeTest, CodeReadingOffCountsEveryFrameAsAReadFailure) {
  make(776, 64, {}, 1.0);
  p_->setReadCode(false);
  auto pb = make420v(776, 64, 128);
  test::drawCode(*pb, 1.0, test::codeWord(9));
  auto r = feed(*p_, pb, now());
  EXPECT_EQ(p_->log_().counter[*r], -1);
  EXPECT_EQ(p_->readFailures(), 1);
}

TEST_F(IntakeTest, EncodingOffLogsTheFrameWithoutSubmittingIt) {
  make(64, 32);
  p_->setEncodeEnabled(false);
  auto r = feed(*p_, make420v(64, 32), now());
  EXPECT_EQ(p_->log_().action[*r], FrameAction::notEncoded);
  EXPECT_EQ(p_->nextIndex(), 0u);
}

TEST(DirtyTextTest, RectanglesTruncatedAndJoined) {
  auto rect = [](double x, double y, double w, double h) { return plat::rectToDict(plat::Rect{{x, y}, {w, h}}); };
  EXPECT_EQ(StreamPipeline::dirtyText(plat::Array{rect(0, 0, 100.7, 50), rect(200, 300, 10, 10)}),
            "0:0:100:50;200:300:10:10");
  EXPECT_EQ(StreamPipeline::dirtyText(plat::Array{}), "");
  // Entries that are no rectangle are left out; a value that is no list gives none.
  EXPECT_EQ(StreamPipeline::dirtyText(plat::Array{plat::Value(3), rect(1.9, 2.2, 3, 4)}), "1:2:3:4");
  EXPECT_EQ(StreamPipeline::dirtyText(plat::Value("x")), std::nullopt);
}

// A refresh request at an idle screen: 12 ms later the last picture is
// submitted again, flagged as a repeat, in a row of its own.
TEST_F(IntakeTest, RefreshAtAnIdleScreenRepeatsTheLastPicture) {
  make(64, 32);
  feed(*p_, make420v(64, 32), now());
  ASSERT_TRUE(waitIdle(*p_));
  const uint64_t asked = hostNs(now());
  link_->requests().onRefresh(0);
  ASSERT_TRUE(waitUntil([&] { return p_->repeats() == 1; }));
  ASSERT_TRUE(waitIdle(*p_));
  EXPECT_EQ(p_->nextIndex(), 2u);
  const int64_t row = 1;
  EXPECT_EQ(p_->log_().action[row], FrameAction::repeat);
  EXPECT_EQ(p_->log_().status[row], 0);
  EXPECT_EQ(p_->log_().frame[row], 1);
  // Not before the 12 ms delay (a lower bound only: the machine may be slow).
  EXPECT_GE(p_->log_().submit[row], asked + 11'000'000);
  // The refresh forced a long-term-reference refresh: flags repeat + refresh.
  EXPECT_EQ(p_->log_().stripes[0].flags[row], kFlagRepeat | kFlagRefresh);
  EXPECT_EQ(enc_->refreshesApplied(), 1);
  EXPECT_FALSE(enc_->anyRequest());
}

// With the clock held still, a repeat needs more than 10 ms since the last
// submission.
TEST_F(IntakeTest, NoRepeatWithin10MsOfTheLastSubmission) {
  make(64, 32);
  plat::clock::ManualTime frozen;
  feed(*p_, make420v(64, 32), now());
  ASSERT_TRUE(waitIdle(*p_));
  auto askAndWait = [&] {
    link_->requests().onRefresh(0);
    // The attempt runs 12 ms (real time) after the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(waitIdle(*p_));
  };
  askAndWait();
  EXPECT_EQ(p_->repeats(), 0);
  plat::clock::advance(10'000'000);
  askAndWait();
  EXPECT_EQ(p_->repeats(), 0);
  plat::clock::advance(1);
  askAndWait();
  EXPECT_EQ(p_->repeats(), 1);
}

TEST_F(IntakeTest, RequestsWhileStoppingTouchNothing) {
  make(64, 32);
  feed(*p_, make420v(64, 32), now());
  ASSERT_TRUE(waitIdle(*p_));
  ASSERT_TRUE(p_->abandonCapture());
  const uint64_t marked = link_->progress().last();
  auto requests = link_->requests();
  requests.onRefresh(0);
  requests.onKey(0);
  requests.onAck(0, 5);
  requests.onBitrate(5e6);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  onQ(*p_, [] {});
  EXPECT_EQ(enc_->refreshRequests(), 0);
  EXPECT_EQ(enc_->keyRequests(), 0);
  EXPECT_EQ(enc_->bitrateChanges(), 0);
  EXPECT_EQ(link_->progress().last(), marked);
  EXPECT_EQ(p_->repeats(), 0);
}

TEST_F(IntakeTest, AbandonCaptureUnlocksTheMailboxFrame) {
  plat::knob::set("media.enc.latencyMs", "100");
  make(64, 32);
  auto pb = make420v(64, 32, 99);
  feed(*p_, make420v(64, 32), now());
  feed(*p_, pb, now());
  ASSERT_TRUE(onQ(*p_, [&] { return p_->mailboxFull(); }));
  EXPECT_EQ(pb->lockCount(), 1);
  const int64_t epoch = p_->captureEpoch();
  ASSERT_TRUE(p_->abandonCapture());
  EXPECT_EQ(pb->lockCount(), 0);
  EXPECT_FALSE(onQ(*p_, [&] { return p_->mailboxFull(); }));
  EXPECT_EQ(p_->captureEpoch(), epoch + 1);
}

}  // namespace
}  // namespace pelio
