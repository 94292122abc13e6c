// Still pictures over a real socket: the revision, the motion notice (6)
// and still-frame answers (7) byte for byte, the sender's arm, pull and
// result requests, and exports that cannot copy.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "agent/time_base.h"
#include "platform/core/knob.h"
#include "stream/link_msg.h"
#include "tests/stream/pipeline/pipeline_test_support.h"

namespace pelio {
namespace {

using test::feed;
using test::onQ;
using test::u32Body;
using test::waitIdle;
using test::waitUntil;

plat::Bytes frameBody(uint32_t revision, uint8_t edit, uint8_t ok) {
  auto b = u32Body(revision);
  b.push_back(edit);
  b.push_back(ok);
  return b;
}

plat::Bytes resultBody(uint32_t revision, uint8_t ok) {
  auto b = u32Body(revision);
  b.push_back(ok);
  return b;
}

class StillTest : public test::PipelineTest {
 protected:
  void SetUp() override {
    test::PipelineTest::SetUp();
    link_ = sender_.connect();
    ASSERT_TRUE(link_);
    make(64, 32);
  }
  void useSlot(int64_t length = 64 * 32 * 4) {
    slot_ = StillSlot::create("/pelio-test-still-pipe-" + std::to_string(::getpid()), length);
    ASSERT_TRUE(slot_);
    p_->setStillSlot(slot_);
  }
  // Requests reach q in order: once a bitrate request sent after them has
  // been applied, every earlier request has been handled.
  void fence() {
    const int64_t before = enc_->bitrateChanges();
    sender_.send(LinkMsg::bitrate, {0x80, 0x84, 0x1E, 0, 0, 0, 0, 0});  // 2,000,000
    ASSERT_TRUE(waitUntil([&] { return enc_->bitrateChanges() == before + 1; }));
  }
  std::vector<plat::Bytes> bodies(uint8_t type) const {
    std::vector<plat::Bytes> out;
    for (auto& m : sender_.messagesOf(type)) out.push_back(m.body);
    return out;
  }
  // A picture whose every pixel is `bgra`, as the intake sees it.
  std::optional<int64_t> picture(uint32_t bgra) {
    last_ = test::makeBGRA(64, 32, bgra);
    auto row = feed(*p_, last_, now());
    EXPECT_TRUE(waitIdle(*p_));
    return row;
  }
  bool slotHoldsLastPicture() const {
    for (size_t y = 0; y < 32; ++y)
      if (std::memcmp(slot_->base() + y * 64 * 4, last_->baseAddress() + y * last_->bytesPerRow(), 64 * 4) != 0)
        return false;
    return true;
  }

  test::TestSender sender_;
  std::shared_ptr<StillSlot> slot_;
  plat::media::PixelBufferRef last_;
};

TEST_F(StillTest, RevisionAfterTheLastValueIsOneAndGoesOutAsMotion) {
  useSlot();
  p_->setStillRevision(4'294'967'295u);
  picture(0xFF112233u);
  EXPECT_EQ(p_->stillRevision(), 1u);
  ASSERT_TRUE(sender_.waitForCount(LinkMsg::stillMotion, 1));
  ASSERT_TRUE(sender_.waitForCount(LinkMsg::au, 1));
  EXPECT_EQ(bodies(LinkMsg::stillMotion)[0], u32Body(1));  // N = 5
  // The notice comes before the picture's video.
  EXPECT_EQ(sender_.messages()[0].type, LinkMsg::stillMotion);
  EXPECT_EQ(p_->nextIndex(), 1u);
  picture(0xFF112234u);
  EXPECT_EQ(p_->stillRevision(), 2u);
}

TEST_F(StillTest, WithoutAStillSlotRequestsChangeNothing) {
  sender_.send(LinkMsg::stillArm, u32Body(0));
  sender_.send(LinkMsg::stillPull, u32Body(0));
  sender_.send(LinkMsg::stillResult, resultBody(0, 1));
  fence();
  EXPECT_TRUE(bodies(LinkMsg::stillFrame).empty());
  EXPECT_TRUE(bodies(LinkMsg::stillMotion).empty());
  EXPECT_FALSE(onQ(*p_, [&] { return p_->stillArmed(); }));
}

// Arm, export, pull while pending, results: the sender's whole round.
TEST_F(StillTest, ArmedSlotExportsTheNextPictureInsteadOfEncodingIt) {
  useSlot();
  picture(0xFF000010u);  // revision 1, as video
  ASSERT_EQ(p_->stillRevision(), 1u);
  sender_.send(LinkMsg::stillArm, u32Body(7));  // an old revision: nothing
  fence();
  EXPECT_FALSE(onQ(*p_, [&] { return p_->stillArmed(); }));
  sender_.send(LinkMsg::stillArm, u32Body(1));
  fence();
  EXPECT_TRUE(onQ(*p_, [&] { return p_->stillArmed(); }));

  picture(0xFF000020u);  // revision 2: exported with edit 1
  ASSERT_TRUE(sender_.waitForCount(LinkMsg::stillFrame, 1));
  EXPECT_EQ(bodies(LinkMsg::stillFrame)[0], frameBody(2, 1, 1));
  EXPECT_EQ(bodies(LinkMsg::stillMotion).size(), 1u);  // only revision 1's
  EXPECT_EQ(p_->nextIndex(), 1u);
  EXPECT_EQ(p_->stillCopies(), 1);
  EXPECT_TRUE(slotHoldsLastPicture());
  EXPECT_EQ(onQ(*p_, [&] { return p_->stillPending(); }), 2u);

  // A pull while the export is still held: answered, ok 0, nothing changes.
  sender_.send(LinkMsg::stillPull, u32Body(2));
  ASSERT_TRUE(sender_.waitForCount(LinkMsg::stillFrame, 2));
  EXPECT_EQ(bodies(LinkMsg::stillFrame)[1], frameBody(2, 0, 0));
  EXPECT_EQ(onQ(*p_, [&] { return p_->stillPending(); }), 2u);

  // A result for another revision is ignored.
  sender_.send(LinkMsg::stillResult, resultBody(1, 1));
  fence();
  EXPECT_EQ(onQ(*p_, [&] { return p_->stillPending(); }), 2u);

  // The pending one with ok 1 while armed: disarmed, the picture goes out as video.
  sender_.send(LinkMsg::stillResult, resultBody(2, 1));
  ASSERT_TRUE(sender_.waitForCount(LinkMsg::stillMotion, 2));
  EXPECT_EQ(bodies(LinkMsg::stillMotion)[1], u32Body(2));
  ASSERT_TRUE(waitUntil([&] { return p_->nextIndex() == 2; }));
  EXPECT_FALSE(onQ(*p_, [&] { return p_->stillArmed(); }));
  EXPECT_EQ(onQ(*p_, [&] { return p_->stillPending(); }), std::nullopt);
}

TEST_F(StillTest, FailedResultWhileArmedExportsTheNewerPicture) {
  useSlot();
  picture(0xFF000010u);
  sender_.send(LinkMsg::stillArm, u32Body(1));
  fence();
  picture(0xFF000020u);  // revision 2 exported
  ASSERT_TRUE(sender_.waitForCount(LinkMsg::stillFrame, 1));
  picture(0xFF000030u);  // revision 3 arrives while 2 is held: kept, not sent
  EXPECT_EQ(bodies(LinkMsg::stillFrame).size(), 1u);
  EXPECT_EQ(p_->nextIndex(), 1u);
  sender_.send(LinkMsg::stillResult, resultBody(2, 0));
  ASSERT_TRUE(sender_.waitForCount(LinkMsg::stillFrame, 2));
  EXPECT_EQ(bodies(LinkMsg::stillFrame)[1], frameBody(3, 1, 1));
  EXPECT_TRUE(slotHoldsLastPicture());

  // Revision 0 while armed: disarm, the current picture goes out as video.
  sender_.send(LinkMsg::stillResult, resultBody(0, 0));
  ASSERT_TRUE(waitUntil([&] { return p_->nextIndex() == 2; }));
  EXPECT_FALSE(onQ(*p_, [&] { return p_->stillArmed(); }));
}

TEST_F(StillTest, ExportsThatCannotCopyAnswerOkZeroAndStayPending) {
  struct Case {
    const char* what;
    int64_t length;
    const char* knob;
  };
  for (const Case c : {Case{"buffer too small", 64 * 32 * 4 - 1, nullptr},
                       Case{"no base address", 64 * 32 * 4, "media.pb.nullBase"},
                       Case{"lock refused", 64 * 32 * 4, "media.pb.lock"}}) {
    SCOPED_TRACE(c.what);
    p_->setStillSlot(nullptr);
    slot_.reset();
    useSlot(c.length);
    picture(0xFF000010u);
    const uint32_t revision = p_->stillRevision();
    const size_t answers = bodies(LinkMsg::stillFrame).size();
    if (c.knob) plat::knob::set(c.knob, std::string(c.knob) == "media.pb.lock" ? "fail" : "1");
    sender_.send(LinkMsg::stillPull, u32Body(revision));
    ASSERT_TRUE(sender_.waitForCount(LinkMsg::stillFrame, answers + 1));
    if (c.knob) plat::knob::clear(c.knob);
    EXPECT_EQ(bodies(LinkMsg::stillFrame)[answers], frameBody(revision, 0, 0));
    EXPECT_EQ(p_->stillCopies(), 0);
    // Pending all the same: the sender must answer it before the next export.
    EXPECT_EQ(onQ(*p_, [&] { return p_->stillPending(); }), revision);
    sender_.send(LinkMsg::stillResult, resultBody(revision, 0));
    fence();
    EXPECT_EQ(onQ(*p_, [&] { return p_->stillPending(); }), std::nullopt);
  }
}

TEST_F(StillTest, PullOfAStaleRevisionAnswersOkZeroWithoutPending) {
  useSlot();
  picture(0xFF000010u);
  picture(0xFF000020u);
  sender_.send(LinkMsg::stillPull, u32Body(1));
  ASSERT_TRUE(sender_.waitForCount(LinkMsg::stillFrame, 1));
  EXPECT_EQ(bodies(LinkMsg::stillFrame)[0], frameBody(1, 0, 0));
  EXPECT_EQ(onQ(*p_, [&] { return p_->stillPending(); }), std::nullopt);
  sender_.send(LinkMsg::stillPull, u32Body(2));
  ASSERT_TRUE(sender_.waitForCount(LinkMsg::stillFrame, 2));
  EXPECT_EQ(bodies(LinkMsg::stillFrame)[1], frameBody(2, 0, 1));
  EXPECT_TRUE(slotHoldsLastPicture());
}

}  // namespace
}  // namespace pelio
