/*
 * Exercises named knobs: setting them directly or from a spec string, using up counted values, and
 * blocking on a hang until another thread clears the knob.
 */
#include "platform/core/knob.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace plat::knob {
namespace {

class KnobTest : public testing::Test {
 protected:
  // Knobs outlast the test that set them, and the list().size() checks count whatever is left.
  void TearDown() override { clearAll(); }
};

TEST_F(KnobTest, UsesCountDown) {
  set("t.once", "fail", 2);
  EXPECT_EQ(take("t.once"), "fail");
  EXPECT_EQ(peek("t.once"), "fail");  // peeking does not use one up
  EXPECT_EQ(take("t.once"), "fail");
  EXPECT_FALSE(take("t.once"));
  set("t.forever", "1");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(enabled("t.forever"));
  clear("t.forever");
  EXPECT_FALSE(enabled("t.forever"));
}

TEST_F(KnobTest, SpecAndIntegers) {
  // "bad" has no '=' and "=y" has no name, so two entries remain; c.d stays listed although its
  // value is no integer.
  applySpec("a.b=12;bad;c.d=x;=y");
  EXPECT_EQ(takeInt("a.b"), 12);
  EXPECT_FALSE(takeInt("c.d"));
  EXPECT_EQ(list().size(), 2u);  // malformed entries were skipped
}

TEST_F(KnobTest, SpecUseCounts) {
  applySpec("t.twice@2=fail;t.zero@0=x;t.word@two=x;@3=x;t.neg@-1=x");
  EXPECT_EQ(list().size(), 1u);  // counts that are not positive whole numbers are malformed
  EXPECT_EQ(take("t.twice"), "fail");
  EXPECT_EQ(take("t.twice"), "fail");
  EXPECT_FALSE(take("t.twice"));
}

TEST_F(KnobTest, HangUntilReleased) {
  set("t.hang", "hang");
  auto start = std::chrono::steady_clock::now();
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clear("t.hang");
  });
  // Blocks until the releaser clears the knob; the check below allows 5 ms of timer slack.
  EXPECT_TRUE(hangIfAsked("t.hang", *peek("t.hang")));
  releaser.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_FALSE(hangIfAsked("t.hang", "fail"));
}

}  // namespace
}  // namespace plat::knob
