// The stripe decoder over real x264 and x265 samples: pictures come back as
// '420v' of the stripe's size, a second sample of the same stream reuses the
// session, a sample of another size or codec replaces it, and every failure
// gives no picture (a failed creation is tried again with the next sample).

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/core/knob.h"
#include "platform/media/compression_session.h"
#include "selftest/stripe_decoder.h"

namespace pelio::test {
namespace {

namespace media = plat::media;
using plat::clock::TimeValue;

// Encoded samples of `count` mid-grey pictures with a bright square.
std::vector<media::SampleBufferRef> encoded(media::FourCC codec, int32_t w, int32_t h, int count) {
  auto made = media::CompressionSession::create(w, h, codec);
  if (!made) return {};
  std::vector<media::SampleBufferRef> samples;
  for (int i = 0; i < count; ++i) {
    auto pb = media::PixelBuffer::create(media::kPixelFormat420v, size_t(w), size_t(h));
    if (!pb) return {};
    pb.buffer->lock(media::kLockReadWrite);
    std::memset(pb.buffer->baseAddressOfPlane(0), 120, pb.buffer->bytesPerRowOfPlane(0) * size_t(h));
    for (int32_t r = 16; r < 48; ++r)
      std::memset(pb.buffer->baseAddressOfPlane(0) + size_t(r) * pb.buffer->bytesPerRowOfPlane(0) + 16 + 4 * i, 230, 32);
    std::memset(pb.buffer->baseAddressOfPlane(1), 128, pb.buffer->bytesPerRowOfPlane(1) * size_t(h / 2));
    pb.buffer->unlock(media::kLockReadWrite);
    made.session->encode(pb.buffer, TimeValue::make(i + 1, 60), TimeValue::make(1, 60), {},
                         [&samples](plat::Status status, uint32_t, media::SampleBufferRef sample) {
                           if (status == 0 && sample) samples.push_back(std::move(sample));
                         });
  }
  made.session->completeFrames();
  made.session->invalidate();
  return samples;
}

TEST(StripeDecoder, ReusesItsSessionForTheSameStream) {
  auto samples = encoded(media::kCodecH264, 256, 128, 3);
  ASSERT_EQ(samples.size(), 3u);
  StripeDecoder decoder;
  EXPECT_FALSE(decoder.session());
  auto first = decoder.decode(*samples[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pixelFormat(), media::kPixelFormat420v);
  EXPECT_EQ(first->width(), 256u);
  EXPECT_EQ(first->height(), 128u);
  const auto session = decoder.session();
  ASSERT_TRUE(session);
  for (size_t i = 1; i < samples.size(); ++i) {
    ASSERT_TRUE(decoder.decode(*samples[i]));
    EXPECT_EQ(decoder.session(), session) << "sample " << i;
  }
  // The picture decodes to what was encoded: the square is bright.
  auto last = decoder.decode(*samples[2]);
  ASSERT_TRUE(last);
  last->lock(media::kLockReadOnly);
  const uint8_t* row = last->baseAddressOfPlane(0) + 30 * last->bytesPerRowOfPlane(0);
  EXPECT_GT(row[16 + 8 + 10], 200);
  EXPECT_LT(row[200], 140);
  last->unlock(media::kLockReadOnly);
}

struct ReplaceCase {
  const char* what;
  media::FourCC codec;
  int32_t w, h;
};

TEST(StripeDecoder, ReplacesItsSessionForAnotherStream) {
  const ReplaceCase cases[] = {
      {"H.264 256 x 128", media::kCodecH264, 256, 128},
      {"another size", media::kCodecH264, 320, 96},
      {"another codec", media::kCodecHEVC, 320, 96},
      {"back to the first", media::kCodecH264, 256, 128},
  };
  StripeDecoder decoder;
  media::DecompressionSessionRef previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto samples = encoded(c.codec, c.w, c.h, 1);
    ASSERT_EQ(samples.size(), 1u);
    auto picture = decoder.decode(*samples[0]);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), size_t(c.w));
    EXPECT_EQ(picture->height(), size_t(c.h));
    ASSERT_TRUE(decoder.session());
    EXPECT_NE(decoder.session(), previous);
    EXPECT_EQ(decoder.formatDescription(), samples[0]->formatDescription());
    if (previous) {
      EXPECT_FALSE(previous->isValid());  // the old session was invalidated
    }
    previous = decoder.session();
  }
}

TEST(StripeDecoder, FailuresGiveNoPicture) {
  auto samples = encoded(media::kCodecH264, 256, 128, 2);
  ASSERT_EQ(samples.size(), 2u);
  StripeDecoder decoder;

  // No format description.
  auto bare = media::SampleBuffer::createReadyWithDataBuffer(samples[0]->dataBuffer(), nullptr, samples[0]->timing());
  ASSERT_TRUE(bare);
  EXPECT_FALSE(decoder.decode(*bare.sample));

  // A session that cannot be made leaves none; the next sample tries again.
  plat::knob::set("media.dec.create", "-12911", 1);
  EXPECT_FALSE(decoder.decode(*samples[0]));
  EXPECT_FALSE(decoder.session());
  ASSERT_TRUE(decoder.decode(*samples[0]));
  ASSERT_TRUE(decoder.session());

  // A decode error, and a decode that delivers no picture.
  plat::knob::set("media.dec.decode", "-12909", 1);
  EXPECT_FALSE(decoder.decode(*samples[1]));
  plat::knob::set("media.dec.noImage", "1", 1);
  EXPECT_FALSE(decoder.decode(*samples[1]));
  plat::knob::set("media.dec.handler", "-12909", 1);
  EXPECT_FALSE(decoder.decode(*samples[1]));
  plat::knob::clearAll();
}

}  // namespace
}  // namespace pelio::test
