// Stripe submission and output: the stripe header byte for byte, sequence
// numbers, flag bits, the stripe wrappers, frames after the encoders were
// finished, the BGRA conversion and its failures, and outputs that arrive
// after the pipeline is gone.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <vector>

#include "agent/time_base.h"
#include "platform/core/knob.h"
#include "platform/media/codec_status.h"
#include "platform/media/converter420.h"
#include "stream/link_msg.h"
#include "stream/stripe_flags.h"
#include "tests/stream/pipeline/pipeline_test_support.h"

namespace pelio {
namespace {

using test::feed;
using test::make420v;
using test::onQ;
using test::waitIdle;
using test::waitUntil;

uint64_t le(const plat::Bytes& b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

class SubmissionTest : public test::PipelineTest {};

TEST_F(SubmissionTest, StripeMessagesCarryTheHeaderFieldsInOrder) {
  test::TestSender sender;
  link_ = sender.connect();
  ASSERT_TRUE(link_);
  make(64, 64, {{0, 32}, {32, 32}});
  const uint64_t arrival = now();
  auto row = feed(*p_, make420v(64, 64, 80), arrival);
  ASSERT_TRUE(sender.waitForCount(LinkMsg::au, 2));
  ASSERT_TRUE(waitIdle(*p_));
  auto aus = sender.messagesOf(LinkMsg::au);
  ASSERT_EQ(aus.size(), 2u);
  for (size_t k = 0; k < aus.size(); ++k) {
    const auto& b = aus[k].body;
    ASSERT_GT(b.size(), 56u + 4);
    const uint8_t stripe = b[0];
    SCOPED_TRACE(int(stripe));
    EXPECT_LT(stripe, 2);
    EXPECT_EQ(b[1], kFlagKey);                 // the first frame of each stripe is a key frame
    EXPECT_EQ(le(b, 2, 2), 0u);                // reserved
    EXPECT_EQ(le(b, 4, 4), 0u);                // frame index
    EXPECT_EQ(le(b, 8, 4), 0u);                // seq of the stripe
    EXPECT_EQ(int32_t(le(b, 12, 4)), -1);      // no visual code
    EXPECT_GE(int64_t(le(b, 16, 8)), 1);       // the encoder's LTR token
    EXPECT_EQ(le(b, 24, 8), 0u);               // no commit time
    EXPECT_EQ(le(b, 32, 8), hostNs(arrival));  // capture time
    const uint64_t submitNs = le(b, 40, 8), encodedNs = le(b, 48, 8);
    EXPECT_EQ(submitNs, p_->log_().submit[*row]);
    EXPECT_GE(encodedNs, submitNs);
    EXPECT_EQ(encodedNs, p_->log_().stripes[stripe].enc[*row]);
    EXPECT_EQ(int64_t(le(b, 16, 8)), p_->log_().stripes[stripe].token[*row]);
    // Annex B after the header, led by the parameter sets on a key frame.
    EXPECT_EQ(plat::Bytes(b.begin() + 56, b.begin() + 61), (plat::Bytes{0, 0, 0, 1, 0x67}));
    EXPECT_EQ(int64_t(b.size() - 56), p_->log_().stripes[stripe].bytes[*row]);
  }

  auto row2 = feed(*p_, make420v(64, 64, 90), now());
  ASSERT_TRUE(sender.waitForCount(LinkMsg::au, 4));
  aus = sender.messagesOf(LinkMsg::au);
  for (size_t k = 2; k < 4; ++k) {
    const auto& b = aus[k].body;
    EXPECT_EQ(b[1], 0);            // a P frame of H.264
    EXPECT_EQ(le(b, 4, 4), 1u);    // frame 1
    EXPECT_EQ(le(b, 8, 4), 1u);    // seq 1 in each stripe
    EXPECT_EQ(p_->log_().stripes[b[0]].flags[*row2], 0);
  }
  ASSERT_TRUE(waitUntil([&] { return link_->deliveredFrames() == 2; }));
  // An output counts its message after handing it to the link, so the
  // sender may read it before the count moves.
  ASSERT_TRUE(waitUntil([&] { return p_->sentAUs() == 4; }));
  EXPECT_EQ(p_->emptyOutputs(), 0);
}

TEST_F(SubmissionTest, AFailedStripeLeavesNoGapInItsSequence) {
  test::TestSender sender;
  link_ = sender.connect();
  ASSERT_TRUE(link_);
  make(64, 64, {{0, 32}, {32, 32}});
  feed(*p_, make420v(64, 64, 10), now());
  ASSERT_TRUE(sender.waitForCount(LinkMsg::au, 2));
  ASSERT_TRUE(waitIdle(*p_));
  // The next encode call (stripe 0 of frame 1) is refused.
  plat::knob::set("media.enc.submit", std::to_string(plat::media::kErrParameter), 1);
  auto row = feed(*p_, make420v(64, 64, 20), now());
  ASSERT_TRUE(waitIdle(*p_));
  EXPECT_EQ(p_->submitErrors(), 1);
  EXPECT_EQ(p_->log_().stripes[0].vtStatus[*row], plat::media::kErrParameter);
  feed(*p_, make420v(64, 64, 30), now());
  ASSERT_TRUE(sender.waitForCount(LinkMsg::au, 5));
  ASSERT_TRUE(waitIdle(*p_));
  std::vector<std::pair<uint64_t, uint64_t>> seen;  // (stripe, seq) by frame
  for (const auto& m : sender.messagesOf(LinkMsg::au)) seen.push_back({m.body[0] * 100 + le(m.body, 4, 4), le(m.body, 8, 4)});
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {0, 0}, {100, 0}, {101, 1}, {2, 1}, {102, 2}};
  // Stripes of one frame may leave in either order.
  auto sorted = [](auto v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(seen), sorted(expected));
  // Frame 1 never completed: only frames 0 and 2 count as delivered.
  ASSERT_TRUE(waitUntil([&] { return link_->deliveredFrames() == 2; }));
}

TEST_F(SubmissionTest, WithoutLongTermReferencesTheTokenIsMinusOne) {
  plat::knob::set("media.enc.set.EnableLTR", std::to_string(plat::media::kErrPropertyNotSupported));
  make(64, 32);
  auto row = feed(*p_, make420v(64, 32), now());
  ASSERT_TRUE(waitIdle(*p_));
  EXPECT_EQ(p_->log_().stripes[0].token[*row], -1);
  EXPECT_GT(p_->log_().stripes[0].bytes[*row], 0);
}

// The header flags of repeats and refreshes, per codec.
TEST_F(SubmissionTest, FlagBitsOfKeyRepeatsAndRefreshes) {
  struct Case {
    const char* codec;
    bool key;          // a key request (answered by a repeat) or a refresh request
    bool newPicture;   // a new picture arrives right after the request
    uint8_t flags;
  };
  for (const Case c : {Case{"h264", true, false, 0x05}, Case{"hevc", true, false, 0x0D},
                       Case{"h264", false, true, 0x02}, Case{"hevc", false, true, 0x0A}}) {
    SCOPED_TRACE(std::string(c.codec) + (c.key ? " key" : " refresh"));
    link_ = std::make_shared<StreamLink>();
    make(64, 32, {}, 1.0, c.codec);
    feed(*p_, make420v(64, 32, 10), now());
    ASSERT_TRUE(waitIdle(*p_));
    if (c.key)
      link_->requests().onKey(0);
    else
      link_->requests().onRefresh(0);
    std::optional<int64_t> row;
    if (c.newPicture) {
      // Queued on q behind the request's hand-over, well before the 12 ms repeat.
      row = feed(*p_, make420v(64, 32, 20), now());
    } else {
      ASSERT_TRUE(waitUntil([&] { return p_->repeats() == 1; }));
      row = 1;
    }
    ASSERT_TRUE(waitUntil([&] { return p_->log_().stripes[0].enc[*row] != 0; }));
    ASSERT_TRUE(waitIdle(*p_));
    EXPECT_EQ(p_->log_().stripes[0].flags[*row], c.flags);
    if (c.newPicture) {
      // The repeat that the request scheduled found nothing left to answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(p_->repeats(), 0);
    }
    ASSERT_TRUE(waitIdle(*p_));
    EXPECT_TRUE(p_->abandonCapture());
    enc_->finish();
    p_.reset();
  }
}

TEST(StripeWrapTest, StripesPointIntoThePicturesPlanes) {
  struct Case {
    plat::media::FourCC format;
    size_t chromaRow, chromaWidth, chromaHeight;
  };
  for (const Case c : {Case{plat::media::kPixelFormat420v, 272, 960, 272},
                       Case{plat::media::kPixelFormat444v, 544, 1920, 544}}) {
    SCOPED_TRACE(plat::media::fourCharText(c.format));
    auto picture = plat::media::PixelBuffer::create(c.format, 1920, 1088).buffer;
    ASSERT_TRUE(picture);
    auto wrapped = StreamPipeline::wrapStripe(*picture, StripeSpec{544, 544}, 1920);
    ASSERT_TRUE(wrapped);
    const auto& w = *wrapped.buffer;
    EXPECT_TRUE(w.isWrapped());
    EXPECT_EQ(w.pixelFormat(), c.format);
    EXPECT_EQ(w.width(), 1920u);
    EXPECT_EQ(w.height(), 544u);
    EXPECT_EQ(w.baseAddressOfPlane(0), picture->baseAddressOfPlane(0) + 544 * picture->bytesPerRowOfPlane(0));
    EXPECT_EQ(w.baseAddressOfPlane(1),
              picture->baseAddressOfPlane(1) + c.chromaRow * picture->bytesPerRowOfPlane(1));
    EXPECT_EQ(w.widthOfPlane(0), 1920u);
    EXPECT_EQ(w.heightOfPlane(0), 544u);
    EXPECT_EQ(w.widthOfPlane(1), c.chromaWidth);
    EXPECT_EQ(w.heightOfPlane(1), c.chromaHeight);
    EXPECT_EQ(w.bytesPerRowOfPlane(0), picture->bytesPerRowOfPlane(0));
    EXPECT_EQ(w.bytesPerRowOfPlane(1), picture->bytesPerRowOfPlane(1));
    auto top = StreamPipeline::wrapStripe(*picture, StripeSpec{0, 544}, 1920);
    ASSERT_TRUE(top);
    EXPECT_EQ(top.buffer->baseAddressOfPlane(1), picture->baseAddressOfPlane(1));
  }
}

TEST_F(SubmissionTest, FramesAfterTheEncodersFinishedAreFailedStripes) {
  make(64, 64, {{0, 32}, {32, 32}});
  feed(*p_, make420v(64, 64), now());
  ASSERT_TRUE(waitIdle(*p_));
  enc_->finish();
  auto pb = make420v(64, 64, 99);
  auto row = feed(*p_, pb, now());
  ASSERT_TRUE(waitIdle(*p_));
  EXPECT_EQ(p_->submitErrors(), 2);
  EXPECT_EQ(p_->log_().stripes[0].vtStatus[*row], plat::media::kErrInvalidSession);
  EXPECT_EQ(p_->log_().stripes[1].vtStatus[*row], plat::media::kErrInvalidSession);
  EXPECT_EQ(p_->sentAUs(), 2);
  EXPECT_EQ(pb->lockCount(), 0);
}

// An output that comes back after the owner let go of the pipeline: the
// frame's own release gives the picture's lock back.
TEST_F(SubmissionTest, OutputAfterThePipelineIsGoneLeavesNoLock) {
  plat::knob::set("media.enc.latencyMs", "150");
  make(64, 32);
  auto pb = make420v(64, 32);
  feed(*p_, pb, now());
  EXPECT_EQ(pb->lockCount(), 1);
  ASSERT_TRUE(p_->abandonCapture());
  p_.reset();
  ASSERT_TRUE(waitUntil([&] { return pb->lockCount() == 0; }));
  enc_->finish();
}

// A BGRA gradient, different in every row and column.
plat::media::PixelBufferRef gradient(size_t w, size_t h) {
  auto pb = test::makeBGRA(w, h, 0);
  for (size_t y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(pb->baseAddress() + y * pb->bytesPerRow());
    for (size_t x = 0; x < w; ++x)
      row[x] = 0xFF000000u | uint32_t((x * 7) & 0xFF) << 16 | uint32_t((y * 5) & 0xFF) << 8 | uint32_t((x + y) & 0xFF);
  }
  return pb;
}

bool samePlanes(const plat::media::PixelBuffer& a, const plat::media::PixelBuffer& b) {
  for (size_t p = 0; p < 2; ++p) {
    const size_t bytes = a.widthOfPlane(p) * 2 / (p == 0 ? 2 : 1);
    for (size_t y = 0; y < a.heightOfPlane(p); ++y)
      if (std::memcmp(a.baseAddressOfPlane(p) + y * a.bytesPerRowOfPlane(p),
                      b.baseAddressOfPlane(p) + y * b.bytesPerRowOfPlane(p), bytes) != 0)
        return false;
  }
  return true;
}

std::string slotName(const std::string& what) {
  return "/pelio-test-pipe-" + std::to_string(::getpid()) + "-" + what;
}

// Still mode converts BGRA to 4:2:0 video range, 4:4:4 capture to '444v',
// stripe by stripe; the result is the converter's exact output.
TEST_F(SubmissionTest, BGRAPicturesAreConvertedExactlyBeforeEncoding) {
  struct Case {
    bool chroma444;
    plat::media::FourCC format;
  };
  for (const Case c : {Case{false, plat::media::kPixelFormat420v}, Case{true, plat::media::kPixelFormat444v}}) {
    SCOPED_TRACE(c.chroma444 ? "444" : "420");
    link_ = std::make_shared<StreamLink>();
    make(64, 64, {{0, 32}, {32, 32}}, 1.0, c.chroma444 ? "hevc" : "h264", 2e6, c.chroma444);
    std::shared_ptr<StillSlot> slot;
    if (c.chroma444) {
      p_->setChroma444(true);
    } else {
      slot = StillSlot::create(slotName("convert"), 64 * 64 * 4);
      ASSERT_TRUE(slot);
      p_->setStillSlot(slot);
    }
    auto source = gradient(64, 64);
    feed(*p_, source, now());
    ASSERT_TRUE(waitIdle(*p_));
    EXPECT_EQ(p_->submitErrors(), 0);
    EXPECT_EQ(p_->nextIndex(), 1u);
    auto converted = onQ(*p_, [&] { return p_->lastPicture(); });
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->pixelFormat(), c.format);
    auto expected = plat::media::PixelBuffer::create(c.format, 64, 64).buffer;
    const plat::media::BGRAView src{source->baseAddress(), source->bytesPerRow(), 64, 64};
    const plat::media::BiPlanarView dst{expected->baseAddressOfPlane(0), expected->bytesPerRowOfPlane(0),
                                        expected->baseAddressOfPlane(1), expected->bytesPerRowOfPlane(1)};
    if (c.chroma444)
      plat::media::convertBGRATo444Rows(src, dst, 0, 64);
    else
      plat::media::convertBGRATo420Rows(src, dst, plat::media::YCbCrRange::video, 0, 64);
    EXPECT_TRUE(samePlanes(*converted, *expected));
    EXPECT_EQ(source->lockCount(), 0);
    EXPECT_EQ(converted->lockCount(), 0);
    EXPECT_TRUE(p_->abandonCapture());
    enc_->finish();
    p_.reset();
  }
}

// Every way the conversion can fail drops the frame with the transfer text,
// gives the source's lock back exactly once, and leaves the encoders idle.
TEST_F(SubmissionTest, ConversionFailuresDropTheFrameAndUnlockTheSourceOnce) {
  struct Case {
    const char* what;
    const char* knob;
    const char* value;
  };
  // Locks in order: the intake's read lock of the source (1), the
  // destination's write lock (2), the destination's read lock (3).
  const std::vector<Case> cases = {
      {"no destination", "media.pb.create", "fail"},
      {"no source memory", "media.pb.nullBase", "1"},
      {"destination not writable", "media.pb.lock", "fail:2"},
      {"destination not readable", "media.pb.lock", "fail:3"},
  };
  int n = 0;
  for (const bool is444 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (is444 ? " 444" : " 420"));
      link_ = std::make_shared<StreamLink>();
      make(64, 64, {{0, 32}, {32, 32}}, 1.0, is444 ? "hevc" : "h264", 2e6, is444);
      std::shared_ptr<StillSlot> slot;
      if (is444) {
        p_->setChroma444(true);
      } else {
        slot = StillSlot::create(slotName("fail" + std::to_string(n++)), 64 * 64 * 4);
        ASSERT_TRUE(slot);
        p_->setStillSlot(slot);
      }
      const auto before = plat::media::lockAudit();
      auto source = gradient(64, 64);
      plat::knob::set(c.knob, c.value);
      feed(*p_, source, now());
      plat::knob::clear(c.knob);
      ASSERT_TRUE(waitIdle(*p_));
      EXPECT_EQ(p_->submitErrors(), 1);
      EXPECT_EQ(p_->nextIndex(), 0u);
      EXPECT_EQ(p_->takeStopError(), std::string(is444 ? kTransferFailed444 : kTransferFailedNV12));
      EXPECT_EQ(source->lockCount(), 0);
      const auto after = plat::media::lockAudit();
      EXPECT_EQ(after.underflows, before.underflows);
      EXPECT_EQ(after.outstanding, before.outstanding);
      if (std::string(c.knob) == "media.pb.create") {
        // Making the conversion state failed once: it stays absent.
        feed(*p_, gradient(64, 64), now());
        ASSERT_TRUE(waitIdle(*p_));
        EXPECT_EQ(p_->submitErrors(), 2);
        EXPECT_EQ(p_->takeStopError(), std::string(is444 ? kTransferFailed444 : kTransferFailedNV12));
      } else {
        // The next picture converts.
        feed(*p_, gradient(64, 64), now());
        ASSERT_TRUE(waitIdle(*p_));
        EXPECT_EQ(p_->nextIndex(), 1u);
      }
      EXPECT_TRUE(p_->abandonCapture());
      enc_->finish();
      p_.reset();
    }
  }
}

}  // namespace
}  // namespace pelio
