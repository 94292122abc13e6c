// Real encodes through x264/x265 decoded back through libavcodec: the
// pictures survive, rates follow the properties mid-stream, the data-rate
// limit caps bursts, MaxAllowedFrameQP caps the QP.

#include <gtest/gtest.h>

#include "tests/platform/media/codecs/codec_test_support.h"

namespace {

using namespace codec_test;

struct RoundTripCase {
  const char* name;
  FourCC codec;
  bool main444;
  int width, height;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, EncodedFramesDecodeCloseToTheSource) {
  const RoundTripCase& c = GetParam();
  FourCC input = c.main444 ? kPixelFormat444v : kPixelFormat420v;
  auto session = makeSession(c.codec, c.width, c.height, 8e6, c.main444);
  ASSERT_TRUE(session);
  Collector got;
  std::vector<PixelBufferRef> sources;
  constexpr int kFrames = 6;
  for (int i = 0; i < kFrames; ++i) {
    sources.push_back(movingPicture(input, c.width, c.height, i));
    ASSERT_EQ(session->encode(sources.back(), ptsOf(i), frameDuration(), {}, got.handler(i)), 0);
  }
  ASSERT_EQ(session->completeFrames(), 0);
  auto outs = got.outputs();
  ASSERT_EQ(outs.size(), size_t(kFrames));

  const auto& format = outs[0].sample->formatDescription();
  ASSERT_TRUE(format);
  EXPECT_EQ(format->codec(), c.codec);
  EXPECT_EQ(format->dimensions(), (VideoDimensions{c.width, c.height}));
  EXPECT_EQ(format->parameterSetCount(), c.codec == kCodecHEVC ? 3u : 2u);

  auto dec = DecompressionSession::create(format);
  ASSERT_TRUE(dec) << dec.status;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(outs[i].status, 0);
    ASSERT_TRUE(outs[i].sample);
    EXPECT_EQ(outs[i].sample->presentationTime(), ptsOf(i));
    EXPECT_EQ(notSync(*outs[i].sample), i != 0) << "frame " << i;
    Status st = -1;
    auto image = decodeOne(*dec.session, *outs[i].sample, &st);
    ASSERT_EQ(st, 0) << "frame " << i;
    ASSERT_TRUE(image) << "frame " << i;
    EXPECT_EQ(image->pixelFormat(), kPixelFormat420v);
    EXPECT_EQ(image->width(), size_t(c.width));
    EXPECT_EQ(image->height(), size_t(c.height));
    EXPECT_EQ(image->attachment(kAttachmentYCbCrMatrix), Value(kColorITU_R_709_2));
    EXPECT_GT(lumaPSNR(*image, *sources[i]), 30.0) << "frame " << i;
    if (!c.main444) {
      EXPECT_GT(chromaPSNR(*image, *sources[i]), 30.0) << "frame " << i;
    }
  }
  session->invalidate();
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, RoundTrip,
    ::testing::Values(RoundTripCase{"h264", kCodecH264, false, 640, 360},
                      RoundTripCase{"h264_odd_rows", kCodecH264, false, 1280, 722},
                      RoundTripCase{"hevc", kCodecHEVC, false, 640, 360},
                      RoundTripCase{"hevc_odd_rows", kCodecHEVC, false, 1280, 722},
                      RoundTripCase{"hevc444", kCodecHEVC, true, 640, 360}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes of frames [from, to) of a session fed a moving picture.
size_t bytesOf(const std::vector<Output>& outs, size_t from, size_t to) {
  size_t sum = 0;
  for (size_t i = from; i < to && i < outs.size(); ++i) {
    if (outs[i].sample) sum += outs[i].sample->totalSampleSize();
  }
  return sum;
}

class RateControl : public ::testing::TestWithParam<FourCC> {};

TEST_P(RateControl, BitrateChangeMidStreamChangesOutputSize) {
  auto session = makeSession(GetParam(), 640, 360, 3e5);
  ASSERT_TRUE(session);
  Collector got;
  constexpr int kHalf = 40;
  for (int i = 0; i < 2 * kHalf; ++i) {
    if (i == kHalf) {
      // The change applies from the next frame the encoder starts; settle
      // the queue first so that is frame kHalf exactly.
      ASSERT_EQ(session->completeFrames(), 0);
      ASSERT_EQ(session->setProperty(kPropAverageBitRate, 3e6), 0);
    }
    ASSERT_EQ(session->encode(movingPicture(kPixelFormat420v, 640, 360, i), ptsOf(i),
                              frameDuration(), {}, got.handler(i)),
              0);
  }
  ASSERT_EQ(session->completeFrames(), 0);
  auto outs = got.outputs();
  ASSERT_EQ(outs.size(), size_t(2 * kHalf));
  // Skip the key frame and let the rate settle a little after the change.
  size_t low = bytesOf(outs, 10, kHalf);
  size_t high = bytesOf(outs, kHalf + 10, 2 * kHalf);
  EXPECT_GT(high, low * 2) << "low " << low << " high " << high;
  // And the average lands near the asked rate while the content allows.
  double lowMbps = double(low) * 8 / ((kHalf - 10) / 60.0) / 1e6;
  EXPECT_LT(lowMbps, 0.3 * 2.5) << lowMbps;
  EXPECT_EQ(session->copyProperty(kPropAverageBitRate).value, Value(3e6));
}

TEST_P(RateControl, MaxFrameQPCapRaisesQualityAndClearingLiftsIt) {
  auto session = makeSession(GetParam(), 640, 360, 3e5);
  ASSERT_TRUE(session);
  Collector got;
  int frame = 0;
  auto run = [&](int n) {
    for (int i = 0; i < n; ++i, ++frame) {
      ASSERT_EQ(session->encode(movingPicture(kPixelFormat420v, 640, 360, frame), ptsOf(frame),
                                frameDuration(), {}, got.handler(frame)),
                0);
    }
    ASSERT_EQ(session->completeFrames(), 0);
  };
  run(20);
  ASSERT_EQ(session->setProperty(kPropMaxAllowedFrameQP, 20), 0);
  run(10);
  ASSERT_EQ(session->setProperty(kPropMaxAllowedFrameQP, -1), 0);
  EXPECT_EQ(session->copyProperty(kPropMaxAllowedFrameQP).value, std::nullopt);
  run(30);
  auto outs = got.outputs();
  ASSERT_EQ(outs.size(), 60u);
  size_t starved = bytesOf(outs, 10, 20) / 10;
  size_t capped = bytesOf(outs, 20, 30) / 10;
  size_t lifted = bytesOf(outs, 50, 60) / 10;
  EXPECT_GT(capped, starved * 3) << "starved " << starved << " capped " << capped;
  EXPECT_LT(lifted, capped / 2) << "capped " << capped << " lifted " << lifted;
}

TEST_P(RateControl, DataRateLimitCapsAHighAverage) {
  auto session = makeSession(GetParam(), 640, 360, 20e6);
  ASSERT_TRUE(session);
  // At most 1.5 Mbit in any second, whatever the average asks for.
  ASSERT_EQ(session->setProperty(kPropDataRateLimits, Array{int64_t{1'500'000 / 8}, 1.0}), 0);
  Collector got;
  for (int i = 0; i < 90; ++i) {
    ASSERT_EQ(session->encode(movingPicture(kPixelFormat420v, 640, 360, i), ptsOf(i),
                              frameDuration(), {}, got.handler(i)),
              0);
  }
  ASSERT_EQ(session->completeFrames(), 0);
  auto outs = got.outputs();
  ASSERT_EQ(outs.size(), 90u);
  // The last second of media time stays near the limit.
  double mbits = double(bytesOf(outs, 30, 90)) * 8 / 1e6;
  EXPECT_LT(mbits, 1.5 * 1.3) << mbits;
}

// Mbit/s of frames [from, to) at 60 frames/s.
double mbpsOf(const std::vector<Output>& outs, size_t from, size_t to) {
  return double(bytesOf(outs, from, to)) * 8 * 60 / double(to - from) / 1e6;
}

// Encodes frames [from, to) of a picture sequence and waits for them.
template <typename Picture>
void encodeFrames(CompressionSession& session, Collector& got, int from, int to, Picture picture) {
  for (int i = from; i < to; ++i) {
    ASSERT_EQ(session.encode(picture(i), ptsOf(i), frameDuration(), {}, got.handler(i)), 0);
  }
  ASSERT_EQ(session.completeFrames(), 0);
}

TEST_P(RateControl, AverageFollowsTheAskedRate) {
  for (double rate : {6e5, 2e6}) {
    SCOPED_TRACE(rate);
    auto session = makeSession(GetParam(), 640, 360, rate);
    ASSERT_TRUE(session);
    Collector got;
    encodeFrames(*session, got, 0, 150, [](int i) { return busyPicture(640, 360, i); });
    auto outs = got.outputs();
    ASSERT_EQ(outs.size(), 150u);
    // The last two seconds, after the key frame has been paid for.
    double mbps = mbpsOf(outs, 30, 150);
    EXPECT_NEAR(mbps, rate / 1e6, 0.2 * rate / 1e6);
  }
}

TEST_P(RateControl, BitrateChangeMidStreamLandsOnTheNewRate) {
  auto session = makeSession(GetParam(), 640, 360, 2e6);
  ASSERT_TRUE(session);
  Collector got;
  auto busy = [](int i) { return busyPicture(640, 360, i); };
  encodeFrames(*session, got, 0, 90, busy);
  ASSERT_EQ(session->setProperty(kPropAverageBitRate, 6e5), 0);
  encodeFrames(*session, got, 90, 240, busy);
  auto outs = got.outputs();
  ASSERT_EQ(outs.size(), 240u);
  EXPECT_NEAR(mbpsOf(outs, 30, 90), 2.0, 0.4);
  // Half a second to pay back and settle, then the new rate.
  EXPECT_NEAR(mbpsOf(outs, 120, 240), 0.6, 0.12);
}

TEST_P(RateControl, MaxFrameQPIsACapNotAForcedQP) {
  // At a generous rate the controller runs at low QPs; a cap above them
  // changes nothing (a QP forced to the cap would shrink every frame
  // severalfold).
  auto session = makeSession(GetParam(), 640, 360, 8e6);
  ASSERT_TRUE(session);
  Collector got;
  auto moving = [](int i) { return movingPicture(kPixelFormat420v, 640, 360, i); };
  encodeFrames(*session, got, 0, 40, moving);
  ASSERT_EQ(session->setProperty(kPropMaxAllowedFrameQP, 40), 0);
  encodeFrames(*session, got, 40, 80, moving);
  auto outs = got.outputs();
  ASSERT_EQ(outs.size(), 80u);
  size_t free = bytesOf(outs, 20, 40), capped = bytesOf(outs, 60, 80);
  EXPECT_GT(capped, free * 7 / 10) << "free " << free << " capped " << capped;
  EXPECT_LT(capped, free * 13 / 10) << "free " << free << " capped " << capped;
}

TEST_P(RateControl, DataRateLimitsCapABurst) {
  // A second of a still picture, then content that would take far more than
  // the average: no second of the stream may go much beyond the limit of
  // 1.5 × the average, while the burst does use some of the room above it.
  constexpr double kRate = 1e6;
  auto session = makeSession(GetParam(), 640, 360, kRate);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->setProperty(kPropDataRateLimits, Array{int64_t(kRate * 1.5 / 8), 1.0}), 0);
  Collector got;
  auto still = movingPicture(kPixelFormat420v, 640, 360, 0);
  encodeFrames(*session, got, 0, 180, [&](int i) { return i < 60 ? still : busyPicture(640, 360, i); });
  auto outs = got.outputs();
  ASSERT_EQ(outs.size(), 180u);
  double worst = 0;
  for (size_t from = 0; from + 60 <= outs.size(); ++from) {
    worst = std::max(worst, double(bytesOf(outs, from, from + 60)) * 8 / 1e6);
  }
  EXPECT_LE(worst, 1.5 * 1.1);
  EXPECT_GT(worst, 1.1);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RateControl, ::testing::Values(kCodecH264, kCodecHEVC),
                         [](const auto& info) { return info.param == kCodecHEVC ? "hevc" : "h264"; });

class Garbage : public ::testing::TestWithParam<FourCC> {};

TEST_P(Garbage, DecodingGarbageFailsCleanly) {
  auto session = makeSession(GetParam(), 320, 240);
  ASSERT_TRUE(session);
  Collector got;
  ASSERT_EQ(session->encode(movingPicture(kPixelFormat420v, 320, 240, 0), ptsOf(0),
                            frameDuration(), {}, got.handler(0)),
            0);
  ASSERT_EQ(session->completeFrames(), 0);
  auto format = got.outputs().at(0).sample->formatDescription();
  auto dec = DecompressionSession::create(format);
  ASSERT_TRUE(dec);

  std::vector<Bytes> inputs;
  uint32_t seed = 12345;
  for (int n = 0; n < 40; ++n) {
    Bytes b(size_t(1 + (n * 97) % 3000));
    for (auto& v : b) {
      seed = seed * 1664525u + 1013904223u;
      v = uint8_t(seed >> 24);
    }
    if (n % 2 == 0 && b.size() > 8) {
      // Plausible length prefix, random body.
      uint32_t len = uint32_t(b.size() - 4);
      b[0] = uint8_t(len >> 24), b[1] = uint8_t(len >> 16), b[2] = uint8_t(len >> 8), b[3] = uint8_t(len);
      b[4] = GetParam() == kCodecHEVC ? 0x02 : 0x41;
    }
    inputs.push_back(std::move(b));
  }
  // A real frame cut short.
  const Bytes& real = got.outputs()[0].sample->dataBuffer()->bytes();
  inputs.push_back(Bytes(real.begin(), real.begin() + long(real.size() / 3)));
  for (const Bytes& b : inputs) {
    auto block = BlockBuffer::fromBytes(b);
    auto sample = SampleBuffer::createReadyWithDataBuffer(block.buffer, format, {});
    ASSERT_TRUE(sample);
    int calls = 0;
    Status handlerStatus = 0;
    PixelBufferRef image;
    Status st = dec.session->decode(*sample.sample, 0, [&](Status s, PixelBufferRef img) {
      ++calls;
      handlerStatus = s;
      image = img;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(st, handlerStatus);
    if (st != 0) {
      EXPECT_FALSE(image);
    }
  }
  // The session still decodes a good key frame afterwards.
  auto image = decodeOne(*dec.session, *got.outputs()[0].sample);
  EXPECT_TRUE(image);
}

INSTANTIATE_TEST_SUITE_P(Codecs, Garbage, ::testing::Values(kCodecH264, kCodecHEVC),
                         [](const auto& info) { return info.param == kCodecHEVC ? "hevc" : "h264"; });

}  // namespace
