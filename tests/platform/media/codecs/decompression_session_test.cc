// Decompression sessions: the handler rules, the JPEG path, acceptance of
// formats, invalidation and the knobs the camera's tests use.

#include <gtest/gtest.h>

#include "platform/core/knob.h"
#include "platform/media/image.h"
#include "platform/media/jpeg.h"
#include "tests/platform/media/codecs/codec_test_support.h"

namespace {

using namespace codec_test;

// Encodes three real H.264 frames for each test. Frame 0 is a key frame and the later ones build
// on it, so tests that check decoded pictures feed the samples in index order.
class DecompressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = makeSession(kCodecH264, 320, 240);
    ASSERT_TRUE(session);
    Collector got;
    for (int i = 0; i < 3; ++i) {
      sources_.push_back(movingPicture(kPixelFormat420v, 320, 240, i));
      ASSERT_EQ(session->encode(sources_.back(), ptsOf(i), frameDuration(), {}, got.handler(i)), 0);
    }
    // Must finish before the outputs are copied, or samples_ could be short. A fatal failure in
    // SetUp makes gtest skip the test body, so the tests can index the samples without checking.
    ASSERT_EQ(session->completeFrames(), 0);
    for (const auto& o : got.outputs()) samples_.push_back(o.sample);
    format_ = samples_[0]->formatDescription();
  }
  void TearDown() override { knob::clearAll(); }

  // Runs parallel to samples_: entry i is the picture that sample i was encoded from, which is
  // what the PSNR checks depend on.
  std::vector<PixelBufferRef> sources_;
  std::vector<SampleBufferRef> samples_;
  FormatDescriptionRef format_;
};

TEST_F(DecompressionTest, EachDecodeCallsTheHandlerOnceBeforeReturning) {
  auto dec = DecompressionSession::create(format_);
  ASSERT_TRUE(dec);
  for (size_t i = 0; i < samples_.size(); ++i) {
    int calls = 0;
    PixelBufferRef image;
    // The asynchronous flag is passed, yet the handler must still run before decode returns. The
    // counter is checked straight afterwards with no wait, and the handler writes to locals of
    // this loop pass.
    Status st = dec.session->decode(*samples_[i], kDecodeFlagEnableAsynchronousDecompression,
                                    [&](Status s, PixelBufferRef img) {
                                      EXPECT_EQ(s, 0);
                                      ++calls;
                                      image = std::move(img);
                                    });
    EXPECT_EQ(st, 0);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(image);
    EXPECT_EQ(image.use_count(), 1) << "the caller owns the picture";
    EXPECT_GT(lumaPSNR(*image, *sources_[i]), 30.0);
  }
  EXPECT_EQ(dec.session->waitForAsync(), 0);
  EXPECT_EQ(dec.session->setRealTime(true), 0);
}

// '420v' pictures come from the session's pool: one the caller let go of is
// handed out again (no fresh zero-filled buffer per picture); one still held
// is not. 'I420' pictures are the decoder's own planes, with the same
// pixels and the colour tags.
TEST_F(DecompressionTest, OutputsArePooledOrShared) {
  auto dec = DecompressionSession::create(format_);
  ASSERT_TRUE(dec);
  // Hides the shared helper of the same name. This version picks the sample by index and checks
  // the status itself, so the calls below need only look at the picture.
  auto decodeOne = [&](DecompressionSession& session, size_t i) {
    PixelBufferRef image;
    EXPECT_EQ(session.decode(*samples_[i], 0, [&](Status, PixelBufferRef img) { image = std::move(img); }), 0);
    return image;
  };
  PixelBufferRef first = decodeOne(*dec.session, 0);
  ASSERT_TRUE(first);
  // Remembers which buffer it was without holding it, since a second reference would keep it from
  // returning to the pool. The pointer is used for comparison and is not dereferenced.
  const PixelBuffer* firstId = first.get();
  PixelBufferRef second = decodeOne(*dec.session, 1);
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), firstId) << "a held picture's buffer must not be reused";
  first.reset();
  PixelBufferRef third = decodeOne(*dec.session, 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(third.get(), firstId);
  // A recycled buffer must carry the new picture in full, not what is left of frame 0.
  EXPECT_GT(lumaPSNR(*third, *sources_[2]), 30.0);

  DecoderDestination planar;
  planar.pixelFormat = kPixelFormatI420;
  auto shared = DecompressionSession::create(format_, planar);
  ASSERT_TRUE(shared);
  for (size_t i = 0; i < samples_.size(); ++i) {
    PixelBufferRef image = decodeOne(*shared.session, i);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelFormat(), kPixelFormatI420);
    EXPECT_EQ(image->planeCount(), 3u);
    EXPECT_GT(lumaPSNR(*image, *sources_[i]), 30.0);
    auto matrix = image->attachment(kAttachmentYCbCrMatrix);
    ASSERT_TRUE(matrix && matrix->asString());
    EXPECT_EQ(*matrix->asString(), kColorITU_R_709_2);
  }
}

// Sameness covers more than the codec: a 640 by 480 H.264 stream is refused by a 320 by 240
// session, and so is a JPEG description with matching dimensions.
TEST_F(DecompressionTest, AcceptsOnlyTheSameParameters) {
  auto dec = DecompressionSession::create(format_);
  ASSERT_TRUE(dec);
  EXPECT_TRUE(dec.session->canAccept(*format_));
  auto bigger = makeSession(kCodecH264, 640, 480);
  Collector got;
  ASSERT_EQ(bigger->encode(movingPicture(kPixelFormat420v, 640, 480, 0), ptsOf(0), frameDuration(),
                           {}, got.handler(0)),
            0);
  ASSERT_EQ(bigger->completeFrames(), 0);
  EXPECT_FALSE(dec.session->canAccept(*got.outputs()[0].sample->formatDescription()));
  EXPECT_FALSE(dec.session->canAccept(*FormatDescription::video(kCodecJPEG, 320, 240).format));
}

TEST_F(DecompressionTest, CreationRefusals) {
  EXPECT_EQ(DecompressionSession::create(nullptr).status, kErrParameter);
  auto bgra = PixelBuffer::create(kPixelFormatBGRA, 8, 8);
  // BGRA is an uncompressed format, so no decoder exists for it. In the next case the stream is
  // fine and the requested output format is what gets refused, with a different status.
  EXPECT_EQ(DecompressionSession::create(FormatDescription::forImageBuffer(*bgra.buffer).format).status,
            kErrCouldNotFindVideoDecoder);
  EXPECT_EQ(DecompressionSession::create(format_, {kPixelFormatBGRA}).status, kErrPixelTransferNotSupported);
  EXPECT_TRUE(DecompressionSession::create(format_, {kPixelFormat420v}));
  // An H.264 description without parameter sets cannot open a decoder.
  EXPECT_NE(DecompressionSession::create(FormatDescription::video(kCodecH264, 320, 240).format).status, 0);
  knob::set("media.dec.create", "-12911", 1);
  EXPECT_EQ(DecompressionSession::create(format_).status, -12911);
  EXPECT_TRUE(DecompressionSession::create(format_));
}

TEST_F(DecompressionTest, InvalidSessionAnswersMinus12903) {
  auto dec = DecompressionSession::create(format_);
  ASSERT_TRUE(dec);
  dec.session->invalidate();
  dec.session->invalidate();
  int calls = 0;
  EXPECT_EQ(dec.session->decode(*samples_[0], 0, [&](Status, PixelBufferRef) { ++calls; }),
            kErrInvalidSession);
  // The error is reported through the return value alone, so a caller that waits for its handler
  // after this status would wait forever.
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(dec.session->canAccept(*format_));
}

TEST_F(DecompressionTest, DecodeKnobs) {
  auto dec = DecompressionSession::create(format_);
  ASSERT_TRUE(dec);
  auto& d = *dec.session;
  int calls = 0;
  Status handlerStatus = 0;
  PixelBufferRef image;
  auto handler = [&](Status s, PixelBufferRef img) {
    ++calls;
    handlerStatus = s;
    image = std::move(img);
  };

  // The knobs cover separate failure paths. This one stops decode before the handler, so calls
  // stays 0. The handler knob below instead gives the same error to both the handler and the
  // return value.
  knob::set("media.dec.decode", "-12909", 1);
  EXPECT_EQ(d.decode(*samples_[0], 0, handler), -12909);
  EXPECT_EQ(calls, 0);

  knob::set("media.dec.handler", "-12911", 1);
  EXPECT_EQ(d.decode(*samples_[0], 0, handler), -12911);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(handlerStatus, -12911);
  EXPECT_FALSE(image);

  // Success with no picture: both statuses are 0 and the image is null, so a handler has to test
  // the image as well.
  knob::set("media.dec.noImage", "1", 1);
  EXPECT_EQ(d.decode(*samples_[1], 0, handler), 0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(handlerStatus, 0);
  EXPECT_FALSE(image);

  // Kept for last because it leaves the session invalid for good. The handler is not called, so
  // the count stays at 2.
  knob::set("media.dec.invalid", "1", 1);
  EXPECT_EQ(d.decode(*samples_[2], 0, handler), kErrInvalidSession);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(d.isValid());
}

TEST_F(DecompressionTest, SampleWithoutDataFails) {
  auto dec = DecompressionSession::create(format_);
  ASSERT_TRUE(dec);
  SampleBuffer empty;
  int calls = 0;
  // Only a nonzero status is required, not a particular one. As with other refusals before
  // decoding, the handler is not called.
  EXPECT_NE(dec.session->decode(empty, 0, [&](Status, PixelBufferRef) { ++calls; }), 0);
  EXPECT_EQ(calls, 0);
}

// ---- JPEG ---------------------------------------------------------------------

ImageRef testImage(size_t w, size_t h) {
  Bytes px(w * h * 3);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      // Rows are packed with no padding at three bytes per pixel, so the pixel at x = 2, y = 1 in
      // a 160-wide image starts at byte 486.
      uint8_t* p = &px[(y * w + x) * 3];
      p[0] = uint8_t(x * 255 / w);
      p[1] = uint8_t(y * 255 / h);
      // Blue switches between 0 and 200 in 16-pixel squares, over a red ramp across and a green
      // ramp down. The picture therefore has real colour detail for the encoder to subsample.
      p[2] = uint8_t(((x / 16 + y / 16) % 2) * 200);
    }
  }
  return Image::make(ImageLayout::rgb, w, h, std::move(px));
}

SampleBufferRef jpegSample(const Bytes& bytes, const FormatDescriptionRef& format) {
  auto block = BlockBuffer::fromBytes(bytes);
  return SampleBuffer::createReadyWithDataBuffer(block.buffer, format, {}).sample;
}

// A JPEG description opens a decoder without parameter sets, unlike the H.264 one in
// CreationRefusals. The session gives 4:2:0 pictures as kPixelFormatY420, and a request for 420v
// output is refused at creation.
TEST(JPEGDecompression, A420FileDecodesToY420AndOthersAreRefused) {
  auto format = FormatDescription::video(kCodecJPEG, 160, 96);
  ASSERT_TRUE(format);
  auto dec = DecompressionSession::create(format.format);
  ASSERT_TRUE(dec) << dec.status;

  auto jpeg420 = jpegEncode(*testImage(160, 96), 0.9, JpegSubsampling::s420);
  ASSERT_TRUE(jpeg420);
  PixelBufferRef image;
  // Starts as an error, so a helper that never wrote the status could not pass for a successful
  // decode.
  Status st = -1;
  image = decodeOne(*dec.session, *jpegSample(*jpeg420, format.format), &st);
  ASSERT_EQ(st, 0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelFormat(), kPixelFormatY420);
  EXPECT_EQ(image->width(), 160u);
  EXPECT_EQ(image->height(), 96u);

  // The same picture and quality with full-resolution chroma. The file is a valid JPEG, but its
  // sampling does not match the output format, so it is reported as bad data and not converted.
  auto jpeg444 = jpegEncode(*testImage(160, 96), 0.9, JpegSubsampling::s444);
  ASSERT_TRUE(jpeg444);
  image = decodeOne(*dec.session, *jpegSample(*jpeg444, format.format), &st);
  EXPECT_EQ(st, kErrVideoDecoderBadData);
  EXPECT_FALSE(image);

  // Begins with the JPEG start-of-image marker, FF D8, followed by bytes that form no valid
  // segment, so a check of the signature alone would not catch it.
  image = decodeOne(*dec.session, *jpegSample(Bytes{0xff, 0xd8, 1, 2, 3}, format.format), &st);
  EXPECT_NE(st, 0);
  EXPECT_FALSE(image);
  EXPECT_EQ(DecompressionSession::create(format.format, {kPixelFormat420v}).status,
            kErrPixelTransferNotSupported);
}

}  // namespace
