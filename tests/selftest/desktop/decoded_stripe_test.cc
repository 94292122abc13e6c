// The pieces together, as the sharpen test uses them: a rendered desktop's
// lower stripe encoded by x264, decoded by the stripe decoder, compared with
// the frame's rows and cropped where the sharpen test crops it.

#include <gtest/gtest.h>

#include <iostream>

#include "platform/media/compression_session.h"
#include "platform/media/locked_pixels.h"
#include "selftest/picture_compare.h"
#include "selftest/render_desktop.h"
#include "selftest/stripe_decoder.h"
#include "selftest/write_crop.h"
#include "stream/stream_pipeline.h"
#include "tests/selftest/desktop/desktop_fixtures.h"
#include "tests/support/test_env.h"

namespace pelio::test {
namespace {

namespace media = plat::media;

TEST(DecodedStripe, ComparesWithItsSourceRowsAndCrops) {
  auto desktop = renderDesktop("/nonexistent", sampleLines(500), 0);
  ASSERT_TRUE(desktop.has_value());
  auto picture = media::PixelBuffer::create(media::kPixelFormat420v, 3840, 2160);
  ASSERT_TRUE(picture);
  media::LockedPixels locked(*picture.buffer, media::kLockReadWrite);
  ASSERT_TRUE(copyFrame(*desktop, *picture.buffer));
  const StripeSpec lower{1088, 1072};
  auto stripe = StreamPipeline::wrapStripe(*picture.buffer, lower, 3840);
  ASSERT_TRUE(stripe);

  auto session = media::CompressionSession::create(3840, 1072, media::kCodecH264);
  ASSERT_TRUE(session);
  session.session->setProperty(media::kPropAverageBitRate, 40e6);
  media::SampleBufferRef sample;
  ASSERT_EQ(session.session->encode(stripe.buffer, plat::clock::TimeValue::make(1, 60),
                                    plat::clock::TimeValue::make(1, 60), {},
                                    [&sample](plat::Status, uint32_t, media::SampleBufferRef s) { sample = s; }),
            0);
  session.session->completeFrames();
  session.session->invalidate();
  ASSERT_TRUE(sample);

  StripeDecoder decoder;
  auto decoded = decoder.decode(*sample);
  ASSERT_TRUE(decoded);
  auto c = compare(*decoded, *desktop, lower.y, lower.h);
  ASSERT_TRUE(c.has_value());
  for (const auto& [key, value] : *c) std::cout << key << " " << value << "\n";
  // A key frame of text on plain colours: close, not exact (here psnrY 51,
  // psnrUV 55.6, worst block 36.3, p95 43.0).
  EXPECT_GT(c->at("psnrY"), 40);
  EXPECT_LT(c->at("psnrY"), 99);
  EXPECT_GT(c->at("psnrUV"), 40);
  EXPECT_LE(c->at("worstBlockY"), c->at("p95BlockY"));
  EXPECT_LE(c->at("p95BlockY"), 99);
  // Against the wrong rows the same picture is much further off.
  auto shifted = compare(*decoded, *desktop, 0, lower.h);
  ASSERT_TRUE(shifted.has_value());
  EXPECT_LT(shifted->at("psnrY") + 5, c->at("psnrY"));

  const auto dir = makeTempDir("decoded");
  EXPECT_TRUE(writeCrop(*decoded, 640, 300, 960, 540, dir / "h264-40-off-1-swipe-last-s1.png"));
  EXPECT_TRUE(std::filesystem::exists(dir / "h264-40-off-1-swipe-last-s1.png"));
}

}  // namespace
}  // namespace pelio::test
