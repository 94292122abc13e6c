// First-frame and delivery bookkeeping, on the socketless link: the same
// bookkeeping a socket link does, without a sender.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "stream/stream_link.h"

namespace pelio {
namespace {

class DeliveryTest : public ::testing::Test {
 protected:
  // Runs fn on wq, where the bookkeeping lives.
  template <class F>
  void onWq(F fn) {
    link->wq().sync(fn);
  }
  void delivered(uint32_t frame, int64_t stripe, int64_t stripes, std::optional<int64_t> generation = std::nullopt) {
    onWq([&] { link->delivered(frame, stripe, stripes, generation); });
  }
  size_t pending() {
    size_t n = 0;
    onWq([&] { n = link->pendingFrames(); });
    return n;
  }

  std::shared_ptr<StreamLink> link = std::make_shared<StreamLink>();
  std::atomic<int> firstFrames{0};
};

TEST_F(DeliveryTest, TwoStripesMakeAFrameOnceEachAndFirstFrameOnce) {
  onWq([&] { link->resetFirstFrameDelivery([this] { ++firstFrames; }); });
  link->progress().mark(0);

  delivered(1, 0, 2);
  EXPECT_EQ(link->deliveredFrames(), 0);
  EXPECT_FALSE(link->firstFrameDelivered().isSet());
  EXPECT_EQ(pending(), 1u);
  EXPECT_EQ(link->progress().last(), 0u);

  delivered(1, 1, 2);
  EXPECT_EQ(link->deliveredFrames(), 1);
  EXPECT_TRUE(link->firstFrameDelivered().isSet());
  EXPECT_EQ(firstFrames, 1);
  EXPECT_EQ(pending(), 0u);
  EXPECT_GT(link->progress().last(), 0u);

  // The same stripe twice counts once.
  delivered(2, 0, 2);
  delivered(2, 0, 2);
  EXPECT_EQ(link->deliveredFrames(), 1);
  delivered(2, 1, 2);
  EXPECT_EQ(link->deliveredFrames(), 2);
  EXPECT_EQ(firstFrames, 1);  // only the first frame of the generation
}

TEST_F(DeliveryTest, SeventeenIncompleteFramesEmptyTheMap) {
  for (uint32_t frame = 0; frame < 16; ++frame) delivered(frame, 0, 2);
  EXPECT_EQ(pending(), 16u);
  delivered(16, 0, 2);
  EXPECT_EQ(pending(), 0u);
  // A stripe of an emptied frame starts it over rather than completing it.
  delivered(3, 1, 2);
  EXPECT_EQ(link->deliveredFrames(), 0);
  EXPECT_EQ(pending(), 1u);
}

TEST_F(DeliveryTest, StaleGenerationChangesNothingAndEachGenerationHasItsFirstFrame) {
  int64_t generation = 0;
  onWq([&] { generation = link->resetFirstFrameDelivery([this] { ++firstFrames; }); });
  EXPECT_EQ(generation, 1);
  EXPECT_EQ(link->deliveryGeneration(), 1);

  delivered(1, 0, 1, 0);  // from before the reset
  EXPECT_EQ(link->deliveredFrames(), 0);
  EXPECT_EQ(pending(), 0u);
  EXPECT_FALSE(link->firstFrameDelivered().isSet());

  delivered(1, 0, 1, 1);
  EXPECT_EQ(link->deliveredFrames(), 1);
  EXPECT_EQ(firstFrames, 1);

  std::atomic<int> secondFirstFrames{0};
  delivered(2, 0, 2, 1);  // half a frame, dropped by the reset
  onWq([&] { generation = link->resetFirstFrameDelivery([&] { ++secondFirstFrames; }); });
  EXPECT_EQ(generation, 2);
  EXPECT_FALSE(link->firstFrameDelivered().isSet());
  EXPECT_EQ(pending(), 0u);

  delivered(3, 0, 1, std::nullopt);  // no generation: not checked
  EXPECT_EQ(link->deliveredFrames(), 2);  // never reset
  EXPECT_TRUE(link->firstFrameDelivered().isSet());
  EXPECT_EQ(firstFrames, 1);
  EXPECT_EQ(secondFirstFrames, 1);
}

TEST_F(DeliveryTest, ResetOfStripesKeepsTheFlag) {
  delivered(1, 0, 1);
  EXPECT_TRUE(link->firstFrameDelivered().isSet());
  delivered(2, 0, 2);
  onWq([&] { link->resetFirstFrameStripes(); });
  EXPECT_EQ(link->deliveryGeneration(), 1);
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(link->firstFrameDelivered().isSet());
}

TEST_F(DeliveryTest, FirstFrameCallbackMayInstallTheNext) {
  onWq([&] {
    link->resetFirstFrameDelivery([this] {
      ++firstFrames;
      link->resetFirstFrameDelivery([this] { firstFrames += 10; });
    });
  });
  delivered(1, 0, 1);
  EXPECT_EQ(firstFrames, 1);
  EXPECT_FALSE(link->firstFrameDelivered().isSet());  // the callback's reset came after the set
  delivered(2, 0, 1, 2);
  EXPECT_EQ(firstFrames, 11);
}

TEST(SocketlessLinkTest, EverySendIsReportedSentOnWqAndNothingElseHappens) {
  auto link = std::make_shared<StreamLink>();
  EXPECT_TRUE(link->discarding());
  std::atomic<int> closes{0};
  link->setOnClose([&] { ++closes; });
  link->startReader();  // nothing to read

  std::atomic<int> sent{0};
  std::atomic<int> offQueue{0};
  for (int i = 0; i < 5; ++i) {
    link->send(3, plat::Bytes(10, 1), plat::Bytes(i * 1000, 2), [&] {
      if (!link->wq().isCurrent()) ++offQueue;
      ++sent;
      link->delivered(static_cast<uint32_t>(sent.load()), 0, 1, std::nullopt);
    });
  }
  link->wq().sync([] {});
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(offQueue, 0);
  EXPECT_EQ(link->deliveredFrames(), 5);
  EXPECT_TRUE(link->firstFrameDelivered().isSet());
  EXPECT_EQ(link->bytesWritten(), 0);
  EXPECT_EQ(link->writeErrors(), 0);

  link->finish();
  link->send(3, {}, {}, [&] { ++sent; });
  link->wq().sync([] {});
  EXPECT_EQ(sent, 6);  // finishing changes nothing for the socketless link
  EXPECT_EQ(closes, 0);
}

}  // namespace
}  // namespace pelio
