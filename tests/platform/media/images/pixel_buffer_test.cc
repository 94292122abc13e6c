/*
 * Tests pixel buffers and the types around them: the pool that recycles them, the block buffers
 * that hold plain bytes and the sample buffers that pair either kind with timing. Geometry and
 * wrapping are checked first, then lock accounting, attachments and pool reuse. Lock counters are
 * shared by all buffers, and knobs stay set until cleared, so the fixture resets the counters
 * before each test and clears the knobs after it. Many failures are forced through knobs, some set
 * to fire once so that the next call shows normal service again.
 */
#include "platform/media/pixel_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "platform/core/knob.h"
#include "platform/media/block_buffer.h"
#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/sample_buffer.h"

namespace plat::media {
namespace {

class PixelBufferTest : public ::testing::Test {
 protected:
  // The audit adds up locks over every buffer, so counts from an earlier test would spoil the
  // exact numbers expected below.
  void SetUp() override { resetLockAudit(); }
  void TearDown() override { knob::clearAll(); }
};

// The odd size 33 × 7 shows how chroma rounds: halves go up to 17 × 4. In the two-plane formats a
// chroma sample is a Cb and Cr pair, so 17 samples need 34 bytes, and 33 need 66 in 4:4:4.
TEST_F(PixelBufferTest, GeometryOfEveryFormatWithPaddedRows) {
  struct Case {
    FourCC fmt;
    // Packed formats report zero planes, not one, and are reached through baseAddress() and
    // bytesPerRow().
    size_t planes;
    std::vector<std::array<size_t, 3>> geometry;  // width, height, minimum bytes per row
  } cases[] = {
      {kPixelFormatBGRA, 0, {{33, 7, 132}}},
      {kPixelFormatRGBA, 0, {{33, 7, 132}}},
      {kPixelFormat420v, 2, {{33, 7, 33}, {17, 4, 34}}},
      {kPixelFormat420f, 2, {{33, 7, 33}, {17, 4, 34}}},
      {kPixelFormat444v, 2, {{33, 7, 33}, {33, 7, 66}}},
      {kPixelFormatY420, 3, {{33, 7, 33}, {17, 4, 17}, {17, 4, 17}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fourCharText(c.fmt));
    auto r = PixelBuffer::create(c.fmt, 33, 7);
    ASSERT_TRUE(r);
    const auto& pb = *r.buffer;
    EXPECT_EQ(pb.pixelFormat(), c.fmt);
    EXPECT_EQ(pb.width(), 33u);
    EXPECT_EQ(pb.height(), 7u);
    EXPECT_EQ(pb.planeCount(), c.planes);
    EXPECT_EQ(pb.isPlanar(), c.planes > 0);
    if (c.planes == 0) {
      // The table gives minimums because rows are padded to a multiple of 64: the 132 bytes of a
      // BGRA row need at least 192.
      EXPECT_GE(pb.bytesPerRow(), c.geometry[0][2]);
      EXPECT_EQ(pb.bytesPerRow() % 64, 0u);
      EXPECT_NE(pb.baseAddress(), nullptr);
    }
    for (size_t i = 0; i < c.planes; ++i) {
      EXPECT_EQ(pb.widthOfPlane(i), c.geometry[i][0]);
      EXPECT_EQ(pb.heightOfPlane(i), c.geometry[i][1]);
      EXPECT_GE(pb.bytesPerRowOfPlane(i), c.geometry[i][2]);
      EXPECT_EQ(pb.bytesPerRowOfPlane(i) % 64, 0u);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(pb.baseAddressOfPlane(i)) % 64, 0u);
    }
    // The plane count is the first index out of range. For a packed format that is index 0, which
    // gives null even though baseAddress() does not.
    EXPECT_EQ(pb.baseAddressOfPlane(c.planes), nullptr);
    EXPECT_EQ(pb.widthOfPlane(9), 0u);
  }
}

TEST_F(PixelBufferTest, UnsupportedFormatsAndSizesFail) {
  EXPECT_EQ(PixelBuffer::create(fourCharCode("l10r"), 16, 16).status, kErrInvalidPixelFormat);
  EXPECT_EQ(PixelBuffer::create(fourCharCode("2vuy"), 16, 16).status, kErrInvalidPixelFormat);
  EXPECT_EQ(PixelBuffer::create(0, 16, 16).status, kErrInvalidPixelFormat);
  EXPECT_EQ(PixelBuffer::create(kPixelFormatBGRA, 0, 16).status, kErrInvalidSize);
  EXPECT_EQ(PixelBufferPool::create(fourCharCode("l10r"), 16, 16).status, kErrInvalidPixelFormat);
  // The arguments below are valid, so the error can only come from the knob, and the second
  // creation shows that it fired once.
  knob::set("media.pb.create", "fail", 1);
  EXPECT_EQ(PixelBuffer::create(kPixelFormatBGRA, 16, 16).status, kErrAllocationFailed);
  EXPECT_TRUE(PixelBuffer::create(kPixelFormatBGRA, 16, 16));
}

TEST_F(PixelBufferTest, ExtraRowPadKnobLengthensEveryRow) {
  // The pad is added after rounding to 64. A 64-pixel row already fits, so it becomes 76 bytes,
  // which is no longer a multiple of 64; code that assumes aligned rows can be tested this way.
  knob::set("media.pb.extraRowPad", "12");
  auto pb = PixelBuffer::create(kPixelFormat420v, 64, 4).buffer;
  EXPECT_EQ(pb->bytesPerRowOfPlane(0), 64u + 12u);
  EXPECT_EQ(pb->bytesPerRowOfPlane(1), 64u + 12u);
}

TEST_F(PixelBufferTest, WrappingPlanesCopiesNothing) {
  // A stripe of a bigger 420v picture, the way the encoders see it.
  auto parent = PixelBuffer::create(kPixelFormat420v, 64, 32).buffer;
  // The stripe starts at luma row 16, which is chroma row 8 because 4:2:0 halves the height. An
  // even start is needed for both planes to begin at the same picture line.
  const size_t y0 = 16;
  // Each plane entry is address, width, height and bytes per row. The row length must be the
  // parent's own, since the stripe's rows lie inside the parent, and the parent must stay alive
  // while the stripe is used.
  auto r = PixelBuffer::createWithPlanarBytes(
      kPixelFormat420v, 64, 16,
      {{parent->baseAddressOfPlane(0) + y0 * parent->bytesPerRowOfPlane(0), 64, 16, parent->bytesPerRowOfPlane(0)},
       {parent->baseAddressOfPlane(1) + y0 / 2 * parent->bytesPerRowOfPlane(1), 32, 8,
        parent->bytesPerRowOfPlane(1)}});
  ASSERT_TRUE(r);
  auto& stripe = *r.buffer;
  EXPECT_TRUE(stripe.isWrapped());
  EXPECT_EQ(stripe.heightOfPlane(1), 8u);
  // A write through the stripe has to appear in row 16 of the parent, which proves that the memory
  // is shared.
  stripe.baseAddressOfPlane(0)[3] = 99;
  EXPECT_EQ(parent->baseAddressOfPlane(0)[y0 * parent->bytesPerRowOfPlane(0) + 3], 99);

  // Wrong plane counts, null bases and short rows are refused.
  EXPECT_EQ(PixelBuffer::createWithPlanarBytes(kPixelFormat420v, 64, 16, {{parent->baseAddress(), 64, 16, 64}}).status,
            kErrInvalidArgument);
  EXPECT_EQ(PixelBuffer::createWithPlanarBytes(kPixelFormat420v, 64, 16,
                                               {{nullptr, 64, 16, 64}, {parent->baseAddress(), 32, 8, 64}})
                .status,
            kErrInvalidArgument);
  // 64 BGRA pixels need 256 bytes per row, so 100 is too short.
  EXPECT_EQ(PixelBuffer::createWithBytes(kPixelFormatBGRA, 64, 2, parent->baseAddress(), 100).status,
            kErrInvalidArgument);
  // A number as the knob's value is returned as the status. The call itself is valid: 16 pixels
  // take exactly 64 bytes.
  knob::set("media.pb.wrap", "-6661", 1);
  EXPECT_EQ(PixelBuffer::createWithBytes(kPixelFormatBGRA, 16, 2, parent->baseAddress(), 64).status, -6661);
}

// Outstanding locks go 3, 2, 1 and 0 here. Unlocking with the wrong flag still releases the lock
// and returns OK, but is counted as a mismatch. Unlocking with nothing held returns an error,
// counts as an underflow and leaves the outstanding total alone.
TEST_F(PixelBufferTest, LockAuditCountsUnderflowsAndMismatches) {
  auto a = PixelBuffer::create(kPixelFormatBGRA, 8, 8).buffer;
  auto b = PixelBuffer::create(kPixelFormat420v, 8, 8).buffer;
  EXPECT_EQ(a->lock(kLockReadOnly), kStatusOK);
  EXPECT_EQ(a->lock(kLockReadOnly), kStatusOK);
  EXPECT_EQ(b->lock(kLockReadWrite), kStatusOK);
  EXPECT_EQ(a->lockCount(), 2);
  EXPECT_EQ(lockAudit().outstanding, 3);
  EXPECT_EQ(a->unlock(kLockReadOnly), kStatusOK);
  EXPECT_EQ(b->unlock(kLockReadOnly), kStatusOK);  // mismatch: locked read-write
  EXPECT_EQ(lockAudit().mismatches, 1);
  EXPECT_EQ(b->unlock(kLockReadWrite), kErrInvalidArgument);  // underflow
  EXPECT_EQ(lockAudit().underflows, 1);
  EXPECT_EQ(a->unlock(kLockReadOnly), kStatusOK);
  EXPECT_EQ(lockAudit().outstanding, 0);
  // This total counts successful locks and does not fall when they are released.
  EXPECT_EQ(lockAudit().locks, 3);
}

TEST_F(PixelBufferTest, LockKnobRefusesEveryOrTheNthLock) {
  auto pb = PixelBuffer::create(kPixelFormatBGRA, 8, 8).buffer;
  knob::set("media.pb.lock", "fail");
  EXPECT_NE(pb->lock(kLockReadOnly), kStatusOK);
  EXPECT_EQ(pb->lockCount(), 0);
  // The form "fail:3" refuses the third lock counted from this point and lets the fourth through.
  knob::set("media.pb.lock", "fail:3");
  EXPECT_EQ(pb->lock(kLockReadOnly), kStatusOK);
  EXPECT_EQ(pb->lock(kLockReadOnly), kStatusOK);
  EXPECT_NE(pb->lock(kLockReadOnly), kStatusOK);
  EXPECT_EQ(pb->lock(kLockReadOnly), kStatusOK);
  knob::clear("media.pb.lock");
  // One refusal came from each setting. Refused locks are not outstanding, so just the three
  // successful ones need an unlock.
  EXPECT_EQ(lockAudit().failures, 2);
  EXPECT_EQ(lockAudit().outstanding, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pb->unlock(kLockReadOnly), kStatusOK);
  EXPECT_EQ(lockAudit().outstanding, 0);
}

TEST_F(PixelBufferTest, NullBaseKnobHidesAddresses) {
  auto pb = PixelBuffer::create(kPixelFormat420v, 8, 8).buffer;
  // The knob is set after creation, so it acts when an address is asked for. The memory stays in
  // place, and the address returns once the knob is cleared.
  knob::set("media.pb.nullBase", "1");
  EXPECT_EQ(pb->baseAddress(), nullptr);
  EXPECT_EQ(pb->baseAddressOfPlane(1), nullptr);
  knob::clear("media.pb.nullBase");
  EXPECT_NE(pb->baseAddressOfPlane(1), nullptr);
}

TEST_F(PixelBufferTest, AttachmentsPropagateOnlyWhenMarked) {
  auto src = PixelBuffer::create(kPixelFormat420v, 8, 8).buffer;
  auto dst = PixelBuffer::create(kPixelFormat420v, 8, 8).buffer;
  src->setBT709Attachments();
  src->setAttachment("Private", Value(7), AttachmentMode::shouldNotPropagate);
  dst->setAttachment("Kept", Value("x"), AttachmentMode::shouldPropagate);
  // Propagation adds the marked attachments to the destination and keeps what was already there.
  // "Private" stays behind because of its mode, not its name.
  src->propagateAttachments(*dst);
  // attachment() writes the mode through this pointer, so the copy can be shown to be propagatable
  // itself.
  AttachmentMode mode{};
  auto matrix = dst->attachment(kAttachmentYCbCrMatrix, &mode);
  ASSERT_TRUE(matrix);
  EXPECT_EQ(*matrix, Value(kColorITU_R_709_2));
  EXPECT_EQ(mode, AttachmentMode::shouldPropagate);
  EXPECT_TRUE(dst->attachment(kAttachmentColorPrimaries));
  EXPECT_TRUE(dst->attachment(kAttachmentTransferFunction));
  EXPECT_FALSE(dst->attachment("Private"));
  EXPECT_TRUE(dst->attachment("Kept"));
  EXPECT_EQ(src->attachments(AttachmentMode::shouldNotPropagate).size(), 1u);
  src->removeAttachment("Private");
  EXPECT_FALSE(src->attachment("Private"));
}

TEST_F(PixelBufferTest, PoolReusesTheSameBuffersAndClearsThem) {
  auto r = PixelBufferPool::create(kPixelFormat420v, 64, 32, 4);
  ASSERT_TRUE(r);
  auto pool = r.pool;
  EXPECT_EQ(pool->freeCount(), 4u);
  // Kept as a bare pointer so that it does not hold the buffer. It is compared by address and
  // never followed.
  PixelBuffer* first = nullptr;
  {
    auto a = pool->createBuffer().buffer;
    ASSERT_TRUE(a);
    first = a.get();
    a->setBT709Attachments();
    EXPECT_EQ(pool->inUse(), 1u);
  }
  EXPECT_EQ(pool->inUse(), 0u);
  // Four buffers are free, yet the same one must come back each time, so the pool hands out the
  // most recently returned first. The attachments set by its earlier user must be gone.
  for (int i = 0; i < 100; ++i) {
    auto b = pool->createBuffer().buffer;
    EXPECT_EQ(b.get(), first);
    EXPECT_FALSE(b->attachment(kAttachmentYCbCrMatrix));
  }
  EXPECT_EQ(pool->allocatedCount(), 4u);
}

// The threshold is compared with the buffers in use, not with those allocated. After the unlimited
// call the pool owns 13, but once one is dropped just 11 are in use, so a request limited to 12
// succeeds by reusing a free buffer.
TEST_F(PixelBufferTest, PoolThresholdRefusesOnceThatManyAreInUse) {
  auto pool = PixelBufferPool::create(kPixelFormat420v, 32, 32, 4).pool;
  std::vector<PixelBufferRef> held;
  for (int i = 0; i < 12; ++i) {
    auto r = pool->createBuffer(12);
    ASSERT_TRUE(r) << i;
    held.push_back(r.buffer);
  }
  EXPECT_EQ(pool->createBuffer(12).status, kErrWouldExceedAllocationThreshold);
  EXPECT_TRUE(pool->createBuffer());  // without a threshold it grows
  held.pop_back();
  EXPECT_TRUE(pool->createBuffer(12));
  EXPECT_EQ(pool->allocatedCount(), 13u);
  knob::set("media.pool.create", "fail", 1);
  EXPECT_FALSE(pool->createBuffer());
}

TEST_F(PixelBufferTest, PoolBuffersOutliveThePoolAndCrossThreads) {
  PixelBufferRef survivor;
  {
    auto pool = PixelBufferPool::create(kPixelFormatBGRA, 16, 16, 2).pool;
    std::vector<std::thread> threads;
    // Each thread holds at most one buffer at a time, and the buffer goes back to the pool when b
    // leaves scope. Threads therefore write only to memory they hold at that moment.
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          auto b = pool->createBuffer(8);
          if (b) {
            b.buffer->lock(kLockReadWrite);
            b.buffer->baseAddress()[0] = uint8_t(i);
            b.buffer->unlock(kLockReadWrite);
          }
        }
      });
    // All threads must be joined before the counts are read, and before the pool they capture by
    // reference goes away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(pool->inUse(), 0u);
    EXPECT_LE(pool->allocatedCount(), 8u);
    survivor = pool->createBuffer().buffer;
  }
  // The pool reference is gone by now. The buffer must stay writable, and releasing it must not
  // depend on that reference.
  survivor->baseAddress()[0] = 1;
  survivor.reset();
  EXPECT_EQ(lockAudit().outstanding, 0);
}

TEST_F(PixelBufferTest, BlockBufferBoundsAndKnob) {
  auto block = BlockBuffer::withLength(8).buffer;
  const uint8_t four[] = {1, 2, 3, 4};
  // Offset 4 plus length 4 ends exactly at 8 and fits; 6 plus 4 ends at 10 and is a bad length.
  // Offset 9 lies beyond the end, so it is a bad offset even for zero bytes.
  EXPECT_EQ(block->replaceBytes(four, 4, 4), kStatusOK);
  EXPECT_EQ(block->replaceBytes(four, 6, 4), kErrBlockBufferBadLength);
  EXPECT_EQ(block->replaceBytes(four, 9, 0), kErrBlockBufferBadOffset);
  uint8_t out[4] = {};
  EXPECT_EQ(block->copyBytes(4, 4, out), kStatusOK);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(block->copyBytes(5, 4, out), kErrBlockBufferBadLength);
  knob::set("media.block.copy", "fail", 1);
  EXPECT_NE(block->copyBytes(0, 4, out), kStatusOK);
  EXPECT_EQ(BlockBuffer::fromBytes(Bytes{9, 8, 7}).buffer->dataLength(), 3u);
}

TEST_F(PixelBufferTest, SampleBuffersCarryTimingAndCreateAttachmentsOnlyWhenAsked) {
  auto pb = PixelBuffer::create(kPixelFormat420v, 16, 16).buffer;
  SampleTiming timing{clock::TimeValue::make(1, 30), clock::TimeValue::make(900, 1000000000), clock::kInvalidTime};
  auto r = SampleBuffer::createReadyWithImageBuffer(pb, nullptr, timing);
  ASSERT_TRUE(r);
  auto& s = *r.sample;
  EXPECT_EQ(s.imageBuffer(), pb);
  EXPECT_EQ(s.duration(), clock::TimeValue::make(1, 30));
  EXPECT_FALSE(s.decodeTime().valid);
  EXPECT_EQ(s.totalSampleSize(), 0u);
  // Asking with false must not create anything. After a call with true there is one dictionary for
  // the single sample, and later calls with false return it with the changes made.
  EXPECT_EQ(s.sampleAttachments(false), nullptr);
  auto* att = s.sampleAttachments(true);
  ASSERT_NE(att, nullptr);
  ASSERT_EQ(att->size(), 1u);
  (*att)[0][std::string(kSampleAttachmentNotSync)] = Value(true);
  EXPECT_EQ(s.sampleAttachments(false)->at(0).at(std::string(kSampleAttachmentNotSync)), Value(true));

  // The parentheses make 100 bytes of value 1; braces would make two bytes. With no sizes given,
  // the whole block counts as one sample of 100 bytes.
  auto data = BlockBuffer::fromBytes(Bytes(100, 1)).buffer;
  auto d = SampleBuffer::createReadyWithDataBuffer(data, nullptr, timing);
  ASSERT_TRUE(d);
  EXPECT_EQ(d.sample->sampleCount(), 1u);
  EXPECT_EQ(d.sample->sampleSize(0), 100u);
  EXPECT_EQ(d.sample->totalSampleSize(), 100u);

  EXPECT_EQ(SampleBuffer::createReadyWithImageBuffer(nullptr, nullptr, timing).status,
            kErrSampleBufferRequiredParameterMissing);
  knob::set("media.sample.create", "fail", 1);
  EXPECT_FALSE(SampleBuffer::createReadyWithImageBuffer(pb, nullptr, timing));
}

}  // namespace
}  // namespace plat::media
