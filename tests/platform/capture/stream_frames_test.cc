// What a running stream delivers: frames at the refresh with their frame
// information, damage and idle frames, the minimum frame interval, the
// conversion, and the pool of output buffers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/capture/capture_stream.h"
#include "platform/clock/clock.h"
#include "platform/desktop/cursor.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"
#include "tests/platform/capture/capture_test_support.h"

namespace plat::cap {
namespace {

using namespace std::chrono_literals;

class StreamFramesTest : public test::CaptureTest {};

// Counts the samples with the given status from index from on. Tests note collector.count() before
// an action and pass it here to leave out older samples; a from at or past the end gives 0.
size_t countStatus(const std::vector<test::SeenSample>& all, int64_t status, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < all.size(); ++i) n += all[i].status == status ? 1 : 0;
  return n;
}

TEST_F(StreamFramesTest, FramesComeAtTheRefreshWithTheirFrameInfo) {
  test::Collector collector;
  auto stream = startStream(config(), collector);
  ASSERT_TRUE(collector.waitForCount(12));
  stopStream(*stream);
  auto all = collector.samples();
  auto grid = desk::refreshGrid(display());
  ASSERT_TRUE(grid);
  // The first sample is a complete frame whose damage is the whole picture. The display measures
  // 64×40 points, and at scale factor 2 that makes 128×80 pixels.
  const auto& first = all[0];
  ASSERT_EQ(first.status, 0);
  ASSERT_NE(first.image, nullptr);
  EXPECT_EQ(first.imageWidth, 128u);
  EXPECT_EQ(first.imageHeight, 80u);
  EXPECT_EQ(first.imageFormat, kFormatBGRA);
  ASSERT_EQ(first.dirty.size(), 1u);
  EXPECT_EQ(first.dirty[0], (desk::RectPx{0, 0, 128, 80}));
  EXPECT_EQ(first.contentRect, (Rect{{0, 0}, {128, 80}}));
  EXPECT_EQ(first.scaleFactor, 2.0);
  EXPECT_EQ(first.contentScale, 1.0);
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& s = all[i];
    // Display times must lie on the refresh grid, epoch + k × period, so the remainder is zero
    // whichever refresh was caught.
    EXPECT_EQ((s.displayTime - grid->epochTicks) % grid->periodTicks, 0u) << i;
    EXPECT_TRUE(s.pts.valid);
    EXPECT_EQ(s.pts.timescale, clock::kNanosecondTimescale);
    // The presentation time is the display time in nanoseconds, not the time of delivery.
    EXPECT_EQ(uint64_t(s.pts.value), clock::ticksToNs(s.displayTime));
    EXPECT_GE(s.arrivalTicks, s.displayTime);
    if (i > 0) {
      EXPECT_GT(s.displayTime, all[i - 1].displayTime);
      // Nothing changes on the display: every later refresh is idle, without a picture.
      EXPECT_EQ(s.status, 1) << i;
      EXPECT_EQ(s.image, nullptr);
      EXPECT_FALSE(s.hasDirty);
    }
  }
  // One sample per refresh: a missed refresh now and then, never a burst.
  const uint64_t span = all.back().displayTime - all.front().displayTime;
  // Twelve samples span 11 periods when no refresh is missed; the limit of 15 then tolerates four
  // missed ones.
  EXPECT_LE(span / grid->periodTicks, all.size() + 3);
}

TEST_F(StreamFramesTest, CommitsMovesAndTheCursorAreDamage) {
  auto window = addWindow(Rect{{10, 10}, {20, 10}}, 0xFF0000FFu);
  test::Collector collector;
  auto stream = startStream(config(), collector);
  ASSERT_TRUE(collector.waitForCount(3));

  // Waits for a complete frame at index from or later and returns the first one, or nothing if the
  // wait runs out. from has to be read before the change is made, otherwise a quick frame could be
  // skipped.
  auto completeAfter = [&](size_t from) -> std::optional<test::SeenSample> {
    if (!collector.waitFor([&](const auto& s) { return countStatus(s, 0, from) > 0; })) return std::nullopt;
    auto all = collector.samples();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].status == 0) return all[i];
    return std::nullopt;
  };
  // A commit of a 4 × 2 px corner: the window sits at (20, 20) px.
  size_t from = collector.count();
  paint(window, {0, 0, 4, 2}, 0xFFFFFFFFu);
  auto committed = completeAfter(from);
  ASSERT_TRUE(committed);
  ASSERT_EQ(committed->dirty.size(), 1u);
  // Damage may be larger than the painted corner, so the checks ask that it covers x 20..24 and
  // starts no later than the corner. The area limit of 128 × 80 / 4 = 2560 pixels rules out a
  // frame marked as changed all over.
  EXPECT_TRUE(committed->dirty[0].x <= 20 && committed->dirty[0].y <= 20);
  EXPECT_GE(committed->dirty[0].x + committed->dirty[0].w, 24);
  EXPECT_LT(committed->dirty[0].w * committed->dirty[0].h, 128 * 80 / 4);

  // A move damages where the window was and where it is.
  from = collector.count();
  // In pixels the window goes from x 20..60, y 20..40 to x 60..100, y 40..60, so the damage
  // together must span 20..100 by 20..60.
  ASSERT_TRUE(desk::setBounds(window, Rect{{desk::bounds(display()).origin.x + 30, 20}, {20, 10}}));
  auto moved = completeAfter(from);
  ASSERT_TRUE(moved);
  desk::RectPx box{};
  for (const auto& r : moved->dirty) {
    // The damage may come as one rectangle or several, so they are joined into one box. An empty
    // box takes its start from r, since its own zeros would pull the minimum to the corner of the
    // picture.
    int32_t x0 = std::min(box.isEmpty() ? r.x : box.x, r.x), y0 = std::min(box.isEmpty() ? r.y : box.y, r.y);
    int32_t x1 = std::max(box.x + box.w, r.x + r.w), y1 = std::max(box.y + box.h, r.y + r.h);
    box = {x0, y0, x1 - x0, y1 - y0};
  }
  EXPECT_LE(box.x, 20);
  EXPECT_LE(box.y, 20);
  EXPECT_GE(box.x + box.w, 100);
  EXPECT_GE(box.y + box.h, 60);

  // Without the cursor in the frames, a pointer move changes nothing.
  std::this_thread::sleep_for(30ms);
  // The pause before this lets frames caused by the move arrive first, so that they are not
  // counted against the pointer.
  from = collector.count();
  desk::movePointer(Point{desk::bounds(display()).origin.x + 5, desk::bounds(display()).origin.y + 5});
  std::this_thread::sleep_for(60ms);
  auto all = collector.samples();
  EXPECT_EQ(countStatus(all, 0, from), 0u);
  // Idle samples show that the stream was still delivering, without which a count of zero complete
  // frames would prove nothing.
  EXPECT_GT(countStatus(all, 1, from), 0u);
}

TEST_F(StreamFramesTest, WithTheCursorShownAPointerMoveIsAFrame) {
  StreamConfiguration c = config();
  c.showsCursor = true;
  const Rect b = desk::bounds(display());
  // The pointer is put on the display before the start, so the later move is a change of position
  // inside the captured picture.
  desk::movePointer(Point{b.origin.x + 10, b.origin.y + 10});
  test::Collector collector;
  auto stream = startStream(c, collector);
  ASSERT_TRUE(collector.waitForCount(4));
  size_t from = collector.count();
  desk::movePointer(Point{b.origin.x + 40, b.origin.y + 25});
  EXPECT_TRUE(collector.waitFor([&](const auto& s) { return countStatus(s, 0, from) > 0; }));
}

TEST_F(StreamFramesTest, ScaledOutputHasScaledDirtyRectsAndContentScale) {
  auto window = addWindow(Rect{{10, 10}, {20, 10}}, 0xFF0000FFu);
  StreamConfiguration c = config();
  c.width = 64;
  c.height = 40;
  test::Collector collector;
  auto stream = startStream(c, collector);
  ASSERT_TRUE(collector.waitForCount(2));
  auto first = collector.samples()[0];
  EXPECT_EQ(first.imageWidth, 64u);
  EXPECT_EQ(first.imageHeight, 40u);
  EXPECT_EQ(first.contentScale, 0.5);
  // The first frame's damage is given in output pixels, so it covers 64×40 and not the display's
  // 128×80.
  EXPECT_EQ(first.dirty[0], (desk::RectPx{0, 0, 64, 40}));
  size_t from = collector.count();
  paint(window, {0, 0, 4, 4}, 0xFFFFFFFFu);  // display px 20..24 → output px 10..12
  ASSERT_TRUE(collector.waitFor([&](const auto& s) { return countStatus(s, 0, from) > 0; }));
  auto all = collector.samples();
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].status != 0) continue;
    ASSERT_FALSE(all[i].dirty.empty());
    const auto& r = all[i].dirty[0];
    EXPECT_LE(r.x, 10);
    EXPECT_GE(r.x + r.w, 12);
    // The painted patch is 2 output pixels wide, and the limit of 6 leaves room for a margin while
    // still refusing unscaled or whole-picture damage.
    EXPECT_LE(r.w, 6);
    break;
  }
}

// Content that changes faster than the refresh, captured with a minimum
// interval: complete frames keep their distance.
TEST_F(StreamFramesTest, MinimumFrameIntervalSpacesCompleteFrames) {
  auto window = addWindow(Rect{{0, 0}, {8, 8}}, 0xFF0000FFu);
  test::Animator animator(window);
  StreamConfiguration c = config();
  c.minimumFrameInterval = clock::TimeValue::make(1, 40);  // 25 ms: every third refresh
  test::Collector collector;
  auto stream = startStream(c, collector);
  ASSERT_TRUE(collector.waitForComplete(6));
  stopStream(*stream);
  // Half a millisecond of tolerance on 25 ms. Two refreshes at 120 Hz are about 16.7 ms, so a
  // frame that came one refresh too early would still fail.
  const uint64_t minGap = clock::nsToTicks(25'000'000 - 500'000);
  uint64_t last = 0;
  for (const auto& s : collector.samples()) {
    // Idle samples may come in between; the interval is measured from one complete frame to the
    // next.
    if (s.status != 0) continue;
    if (last) {
      EXPECT_GE(s.displayTime - last, minGap);
    }
    last = s.displayTime;
  }
  // Shows that the stream itself held frames back, so the spacing does not come from a slow
  // animator.
  EXPECT_GT(stream->stats().heldBack, 0);
}

// A minimum interval a hair above the refresh period (the +1 ns nudge at
// 1/120 s on a 120 Hz display) must keep the full rate.
TEST_F(StreamFramesTest, NudgedIntervalKeepsTheFullRate) {
  auto window = addWindow(Rect{{0, 0}, {8, 8}}, 0xFF0000FFu);
  test::Animator animator(window);
  StreamConfiguration c = config();
  // 1/120 s is 8,333,333.33 ns, so this value is less than a nanosecond too long. A strict
  // comparison would turn away the very next refresh and halve the rate.
  c.minimumFrameInterval = clock::TimeValue::make(8'333'334, clock::kNanosecondTimescale);
  test::Collector collector;
  auto stream = startStream(c, collector);
  // Complete frames at neighbouring refreshes: the interval never holds one back.
  EXPECT_TRUE(collector.waitFor([](const auto& all) { return test::neighbouringCompletePairs(all) >= 8; }));
  stopStream(*stream);
  EXPECT_EQ(stream->stats().heldBack, 0);
}

TEST_F(StreamFramesTest, HelperCellsReadAsBrightAndDarkInEveryFormat) {
  // Two cells: white on the left, black on the right.
  auto white = addWindow(Rect{{0, 0}, {32, 40}}, 0xFFFFFFFFu);
  auto black = addWindow(Rect{{32, 0}, {32, 40}}, 0xFF000000u);
  (void)white;
  (void)black;
  // The exact values expected for white and black: 235 and 16 in the video range format, 255 and 0
  // in the full range one and in BGRA.
  struct Case {
    media::FourCC format;
    int minWhite, maxBlack;
  };
  for (const Case tc : {Case{kFormat420v, 235, 16}, Case{kFormat420f, 255, 0}, Case{kFormatBGRA, 255, 0}}) {
    test::Collector collector;
    std::mutex mutex;
    // -1 means not read yet; the callback fills these from the first picture and ignores later
    // ones.
    int whiteY = -1, blackY = -1;
    std::optional<Value> matrix;
    collector.onSample([&](const media::SampleBufferRef& sample) {
      const auto& pb = sample->imageBuffer();
      if (!pb) return;
      std::lock_guard lock(mutex);
      if (whiteY >= 0) return;
      auto at = [&](size_t x, size_t y) {
        if (pb->isPlanar()) return int(pb->baseAddressOfPlane(0)[y * pb->bytesPerRowOfPlane(0) + x]);
        // Byte 1 of a BGRA pixel is green, which stands in for brightness here because the cells
        // are pure white and black.
        return int(pb->baseAddress()[y * pb->bytesPerRow() + 4 * x + 1]);
      };
      // The cells meet at x = 64 in pixels, so 20 and 100 are well inside the left and the right
      // one.
      whiteY = at(20, 40);
      blackY = at(100, 40);
      matrix = pb->attachment(media::kAttachmentYCbCrMatrix);
    });
    auto stream = startStream(config(tc.format), collector);
    ASSERT_TRUE(collector.waitForComplete(1));
    stopStream(*stream);
    std::lock_guard lock(mutex);
    // The midpoint checks hold for either range and tell bright from dark; the exact values below
    // then pin the range of the format.
    EXPECT_GE(whiteY, 129) << media::fourCharText(tc.format);
    EXPECT_LE(blackY, 128) << media::fourCharText(tc.format);
    EXPECT_EQ(whiteY, tc.minWhite) << media::fourCharText(tc.format);
    EXPECT_EQ(blackY, tc.maxBlack) << media::fourCharText(tc.format);
    // The matrix describes a conversion to YCbCr, so it is not asked of BGRA.
    if (tc.format != kFormatBGRA) {
      ASSERT_TRUE(matrix);
      EXPECT_EQ(*matrix, Value(media::kColorITU_R_709_2));
    }
  }
}

// Damage-only conversion must give the same picture as converting all of it.
TEST_F(StreamFramesTest, IncrementalFramesMatchAFullConversion) {
  auto window = addWindow(Rect{{10, 6}, {20, 12}}, 0xFF3060A0u);
  test::Collector collector;
  std::mutex mutex;
  std::vector<uint8_t> lastLuma;
  collector.onSample([&](const media::SampleBufferRef& sample) {
    const auto& pb = sample->imageBuffer();
    if (!pb) return;
    std::lock_guard lock(mutex);
    // Cleared for every picture, so what remains at the end is the luma of the last one. Idle
    // samples have no picture and leave it alone.
    lastLuma.clear();
    for (size_t y = 0; y < pb->height(); ++y) {
      // Rows are copied by width and not by bytes per row, which keeps any padding out of the
      // comparison.
      const uint8_t* row = pb->baseAddressOfPlane(0) + y * pb->bytesPerRowOfPlane(0);
      lastLuma.insert(lastLuma.end(), row, row + pb->width());
    }
  });
  auto stream = startStream(config(kFormat420v), collector);
  for (int step = 0; step < 6; ++step) {
    size_t from = collector.count();
    // A step shifts the window 3 points right and 1 down and then paints a patch, so old ground is
    // uncovered while new content appears. An area left out of the damage would stay stale in
    // lastLuma.
    ASSERT_TRUE(desk::setBounds(window, Rect{{desk::bounds(display()).origin.x + 10.0 + 3 * step, 6.0 + step}, {20, 12}}));
    paint(window, {step, step, 6, 3}, 0xFFF0F0F0u);
    ASSERT_TRUE(collector.waitFor([&](const auto& s) { return countStatus(s, 0, from) > 0; }));
    // The move and the paint can land in different frames. 20 ms is more than two refreshes at 120
    // Hz, enough for the second one to follow.
    std::this_thread::sleep_for(20ms);
  }
  stopStream(*stream);
  // A fresh stream converts the whole picture of the same scene.
  test::Collector fresh;
  std::vector<uint8_t> freshLuma;
  fresh.onSample([&](const media::SampleBufferRef& sample) {
    const auto& pb = sample->imageBuffer();
    std::lock_guard lock(mutex);
    // Keeps the first picture of the new stream, the one converted as a whole, and ignores later
    // ones.
    if (!pb || !freshLuma.empty()) return;
    for (size_t y = 0; y < pb->height(); ++y) {
      const uint8_t* row = pb->baseAddressOfPlane(0) + y * pb->bytesPerRowOfPlane(0);
      freshLuma.insert(freshLuma.end(), row, row + pb->width());
    }
  });
  auto second = startStream(config(kFormat420v), fresh);
  ASSERT_TRUE(fresh.waitForComplete(1));
  stopStream(*second);
  std::lock_guard lock(mutex);
  EXPECT_EQ(lastLuma, freshLuma);
}

TEST_F(StreamFramesTest, PoolBuffersAreReusedAndAFrameWithAllBuffersHeldIsDropped) {
  auto window = addWindow(Rect{{0, 0}, {8, 8}}, 0xFF0000FFu);
  test::Animator animator(window);
  test::Collector collector;
  // The collector holds on to the images it receives, so their buffers cannot return to the pool.
  collector.keepImages(true);
  auto stream = startStream(config(kFormat420v), collector);
  ASSERT_TRUE(collector.waitForComplete(3));
  // Every buffer is held now: frames with content are dropped and counted.
  std::this_thread::sleep_for(80ms);
  // Three buffers are out and the count stays at three although the animator keeps changing the
  // content.
  EXPECT_EQ(countStatus(collector.samples(), 0), 3u);
  EXPECT_GT(stream->stats().droppedNoBuffer, 0);
  std::set<const media::PixelBuffer*> firstThree;
  for (const auto& s : collector.samples())
    if (s.image) firstThree.insert(s.image);
  EXPECT_EQ(firstThree.size(), 3u);
  // Keeping is switched off before the held images are dropped. The other way round, a frame
  // arriving in between would be kept again and take a buffer out of use.
  collector.keepImages(false);
  collector.dropKeptImages();
  ASSERT_TRUE(collector.waitForComplete(10));
  for (const auto& s : collector.samples())
    if (s.image) {
      // The addresses serve as identities: after the release, pictures must come in one of the
      // first three buffers and not in a newly made one.
      EXPECT_TRUE(firstThree.count(s.image)) << "a buffer from outside the pool";
    }
}

TEST_F(StreamFramesTest, AnAsleepDisplayGivesBlankFramesUntilItWakes) {
  test::Collector collector;
  auto stream = startStream(config(), collector);
  ASSERT_TRUE(collector.waitForCount(2));
  ASSERT_TRUE(desk::admin::setAsleep(display(), true));
  size_t from = collector.count();
  // Status 2 marks a blank sample. Three of them show that samples go on at the refresh while the
  // display sleeps.
  ASSERT_TRUE(collector.waitFor([&](const auto& s) { return countStatus(s, 2, from) >= 3; }));
  for (const auto& s : collector.samples()) {
    if (s.status == 2) {
      EXPECT_EQ(s.image, nullptr);
    }
  }
  ASSERT_TRUE(desk::admin::setAsleep(display(), false));
  from = collector.count();
  // The scene did not change while asleep, so idle samples are the sign that normal delivery is
  // back.
  EXPECT_TRUE(collector.waitFor([&](const auto& s) { return countStatus(s, 1, from) >= 2; }));
}

TEST_F(StreamFramesTest, AModeChangeIsAWholeFrameAtTheConfiguredSize) {
  desk::admin::DisplaySpec spec;
  spec.name = "Two modes";
  desk::Mode big, small;
  // Both modes have 64×40 points but differ in pixels, 128×80 against 64×40, so the switch halves
  // the scale factor from 2 to 1.
  big.pointWidth = 64, big.pointHeight = 40, big.pixelWidth = 128, big.pixelHeight = 80, big.refreshHz = 120;
  small.pointWidth = 64, small.pointHeight = 40, small.pixelWidth = 64, small.pixelHeight = 40, small.refreshHz = 60;
  spec.modes = {big, small};
  const desk::DisplayId id = desk::admin::addDisplay(spec);
  ASSERT_NE(id, 0u);
  auto content = currentShareableContent(false, true);
  ASSERT_TRUE(content && content->display(id));
  test::Collector collector;
  auto stream = std::make_shared<CaptureStream>(ContentFilter(*content->display(id)), config());
  // addOutput returns an optional error, so false means success. The output is added before the
  // start so that the first samples have somewhere to go.
  ASSERT_FALSE(stream->addOutput(OutputType::screen, collector.handler(), collector.queue()));
  test::Completion started;
  stream->startCapture(started.handler());
  ASSERT_TRUE(collector.waitForCount(3));
  auto modes = desk::allModes(id, false);
  ASSERT_TRUE(modes && modes->size() == 2);
  const size_t from = collector.count();
  // The mode is chosen by the id the desktop reports, with index 1 being the small mode of the
  // spec.
  ASSERT_TRUE(desk::admin::setCurrentMode(id, (*modes)[1].ioModeID));
  ASSERT_TRUE(collector.waitFor([&](const auto& s) { return countStatus(s, 0, from) > 0; }));
  auto all = collector.samples();
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].status != 0) continue;
    EXPECT_EQ(all[i].imageWidth, 128u);
    EXPECT_EQ(all[i].imageHeight, 80u);
    ASSERT_EQ(all[i].dirty.size(), 1u);
    EXPECT_EQ(all[i].dirty[0], (desk::RectPx{0, 0, 128, 80}));
    EXPECT_EQ(all[i].scaleFactor, 1.0);
    // The output stays at the configured 128 pixels while the display now has 64, hence 128 / 64 =
    // 2.
    EXPECT_EQ(all[i].contentScale, 2.0);
    break;
  }
  // The refreshes now follow the 60 Hz grid.
  ASSERT_TRUE(collector.waitForCount(collector.count() + 3));
  all = collector.samples();
  // The 16 ms limit lies between the old period of about 8.3 ms and the new one of about 16.7 ms.
  EXPECT_GE(all.back().displayTime - all[all.size() - 2].displayTime, clock::nsToTicks(16'000'000));
}

TEST_F(StreamFramesTest, AWedgedSampleQueueNeitherBlocksNorBuffersWithoutBound) {
  auto window = addWindow(Rect{{0, 0}, {8, 8}}, 0xFF0000FFu);
  test::Animator animator(window);
  test::Collector collector;
  auto stream = startStream(config(), collector);
  ASSERT_TRUE(collector.waitForCount(1));
  std::mutex wedge;
  std::unique_lock held(wedge);
  // Blocks the sample queue: this block waits for a mutex that the test already holds, so nothing
  // queued behind it can run until held is released.
  collector.queue().async([&] { std::lock_guard lock(wedge); });
  std::this_thread::sleep_for(150ms);
  const auto stats = stream->stats();
  // 150 ms hold about 18 refreshes at 120 Hz, so more than 10 shows that the stream kept going
  // while its consumer stood still.
  EXPECT_GT(stats.refreshes, 10);
  // A frame can be lost because the queue is full or because waiting samples hold the buffers;
  // which of the two comes first does not matter here.
  EXPECT_GT(stats.droppedQueueFull + stats.droppedNoBuffer, 5);
  EXPECT_LE(collector.queue().pendingCount(), size_t(config().queueDepth));
  held.unlock();
  // Read after the release, so the wait asks for three more samples and shows that delivery
  // recovers.
  const size_t before = collector.count();
  ASSERT_TRUE(collector.waitForCount(before + 3));
}

}  // namespace
}  // namespace plat::cap
