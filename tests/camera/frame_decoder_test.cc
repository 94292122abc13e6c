#include "camera/frame_decoder.h"

#include <gtest/gtest.h>

#include "camera/jpeg.h"
#include "peers/host/pictures.h"
#include "platform/core/knob.h"
#include "platform/media/pixel_buffer.h"
#include "platform/oslog/logger.h"

namespace pelio::camera {
namespace {

using peers::JpegForm;
namespace media = plat::media;

FrameHeader header(uint8_t codec, int w = 0, int h = 0) { return FrameHeader{codec, false, w, h, 0}; }

plat::Bytes jpeg(JpegForm form, int w = 160, int h = 96, int n = 0) {
  return peers::encodeJpeg(peers::movingPicture(w, h, n), w, h, form);
}

std::string errorText(const Decoded& d) { return d.error ? d.error->text() : ""; }

TEST(FrameDecoderJpeg, PathBySubsampling) {
  struct Case {
    JpegForm form;
    const char* path;
    media::FourCC pixelFormat;
  };
  const Case cases[] = {
      {JpegForm::baseline420, FrameDecoder::kPathSession, media::kPixelFormatY420},
      {JpegForm::noHuffmanTables, FrameDecoder::kPathSession, media::kPixelFormatY420},
      {JpegForm::progressive420, FrameDecoder::kPathImage, media::kPixelFormatBGRA},
      {JpegForm::s422, FrameDecoder::kPathImage, media::kPixelFormatBGRA},
      {JpegForm::s444, FrameDecoder::kPathImage, media::kPixelFormatBGRA},
      {JpegForm::grey, FrameDecoder::kPathImage, media::kPixelFormatBGRA},
  };
  for (const Case& c : cases) {
    FrameDecoder decoder;
    Decoded d = decoder.decode(header(Wire::codecMJPEG), jpeg(c.form));
    ASSERT_TRUE(d) << int(c.form) << " " << errorText(d);
    EXPECT_EQ(decoder.lastPath(), c.path) << int(c.form);
    EXPECT_EQ(d.picture->pixelFormat(), c.pixelFormat) << int(c.form);
    EXPECT_EQ(d.picture->width(), 160u);
    EXPECT_EQ(d.picture->height(), 96u);
  }
}

TEST(FrameDecoderJpeg, SessionStaysOpenWhileTheSizeStays) {
  FrameDecoder decoder;
  ASSERT_TRUE(decoder.decode(header(Wire::codecMJPEG), jpeg(JpegForm::baseline420, 160, 96, 0)));
  int first = decoder.sessionsOpened();
  ASSERT_TRUE(decoder.decode(header(Wire::codecMJPEG), jpeg(JpegForm::baseline420, 160, 96, 1)));
  EXPECT_EQ(decoder.sessionsOpened(), first);
  ASSERT_TRUE(decoder.decode(header(Wire::codecMJPEG), jpeg(JpegForm::baseline420, 320, 192, 2)));
  EXPECT_NE(decoder.sessionsOpened(), first);
}

TEST(FrameDecoderJpeg, SubsamplingChangesAreLoggedEachTime) {
  plat::oslog::CaptureSink log;
  FrameDecoder decoder;
  for (JpegForm form : {JpegForm::baseline420, JpegForm::baseline420, JpegForm::s422,
                        JpegForm::baseline420}) {
    decoder.decode(header(Wire::codecMJPEG), jpeg(form));
  }
  EXPECT_EQ(log.count("MJPEG 4:2:0: VideoToolbox"), 2u);
  EXPECT_EQ(log.count("MJPEG 4:2:2: ImageIO"), 1u);
  EXPECT_EQ(decoder.lastSubsampling(), "4:2:0");
}

TEST(FrameDecoderJpeg, SessionFailureFallsBackToTheImageDecoder) {
  FrameDecoder decoder;
  plat::knob::set("media.dec.decode", "-12909", 1);
  Decoded d = decoder.decode(header(Wire::codecMJPEG), jpeg(JpegForm::baseline420));
  ASSERT_TRUE(d) << errorText(d);
  EXPECT_EQ(decoder.lastPath(), FrameDecoder::kPathImage);
  EXPECT_EQ(d.picture->pixelFormat(), media::kPixelFormatBGRA);
}

TEST(FrameDecoderJpeg, BadFilesFailWithTheImageDecodersText) {
  plat::Bytes garbage(3000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 97);
  plat::Bytes truncated = jpeg(JpegForm::baseline420);
  truncated.resize(truncated.size() / 3);
  // A tiny 4:2:0 file that declares a giant picture.
  plat::Bytes giant = jpeg(JpegForm::baseline420);
  for (size_t i = 2; i + 9 < giant.size(); ++i) {
    if (giant[i] == 0xFF && giant[i + 1] == 0xC0) {
      giant[i + 5] = giant[i + 6] = giant[i + 7] = giant[i + 8] = 0xEA;
      break;
    }
  }
  plat::Bytes giantProgressive = jpeg(JpegForm::s444);
  for (size_t i = 2; i + 9 < giantProgressive.size(); ++i) {
    if (giantProgressive[i] == 0xFF && giantProgressive[i + 1] == 0xC0) {
      giantProgressive[i + 5] = giantProgressive[i + 7] = 0xFF;
      break;
    }
  }
  for (const plat::Bytes* f : {&garbage, &truncated, &giant, &giantProgressive}) {
    FrameDecoder decoder;
    Decoded d = decoder.decode(header(Wire::codecMJPEG, 1280, 720), *f);
    EXPECT_FALSE(d);
    if (f != &truncated) {
      EXPECT_EQ(errorText(d), FrameDecoder::kImageFailure);
    }
  }
  FrameDecoder decoder;
  EXPECT_EQ(errorText(decoder.decode(header(Wire::codecMJPEG), {})), FrameDecoder::kImageFailure);
}

TEST(FrameDecoder, UnknownCodecLeavesTheSessionAlone) {
  FrameDecoder decoder;
  ASSERT_TRUE(decoder.decode(header(Wire::codecMJPEG), jpeg(JpegForm::baseline420)));
  int session = decoder.sessionsOpened();
  Decoded d = decoder.decode(header(3), jpeg(JpegForm::baseline420));
  EXPECT_EQ(errorText(d), "unknown codec 3");
  EXPECT_EQ(decoder.sessionsOpened(), session);
}

class FrameDecoderH264 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(encoder.ok());
    for (int n = 0; n < 4; ++n) {
      auto au = encoder.encode(peers::movingPicture(kW, kH, n), n == 0);
      ASSERT_TRUE(au);
      units.push_back(au->annexB);
    }
  }
  Decoded decode(const plat::Bytes& au) { return decoder.decode(header(Wire::codecH264), au); }

  static constexpr int kW = 192, kH = 108;
  peers::H264Encoder encoder{kW, kH, 30, 30};
  std::vector<plat::Bytes> units;  // [0] carries SPS, PPS and an IDR slice
  FrameDecoder decoder;
};

TEST_F(FrameDecoderH264, SlicesBeforeParameterSetsWait) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errorText(decode(units[1])), "waiting for SPS/PPS and a keyframe");
  }
  EXPECT_EQ(errorText(decode({})), "waiting for SPS/PPS and a keyframe");
  EXPECT_EQ(errorText(decode({1, 2, 3, 4, 5, 6})), "waiting for SPS/PPS and a keyframe");
  EXPECT_FALSE(decoder.hasSession());
}

TEST_F(FrameDecoderH264, KeyframeOpensTheSessionAndLaterSlicesUseIt) {
  Decoded d = decode(units[0]);
  ASSERT_TRUE(d) << errorText(d);
  EXPECT_EQ(d.picture->pixelFormat(), media::kPixelFormat420v);
  EXPECT_EQ(d.picture->width(), size_t(kW));
  EXPECT_EQ(d.picture->height(), size_t(kH));
  EXPECT_EQ(decoder.lastPath(), FrameDecoder::kPathSession);
  int session = decoder.sessionsOpened();
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(decode(units[i])) << i;
  // The same parameter sets again keep the session.
  auto again = encoder.encode(peers::movingPicture(kW, kH, 9), true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(decode(again->annexB));
  EXPECT_EQ(decoder.sessionsOpened(), session);
}

TEST_F(FrameDecoderH264, ThreeAndFourByteStartCodesDecodeAlike) {
  EXPECT_TRUE(decode(peers::withStartCodes(units[0], 3)));
  EXPECT_TRUE(decode(peers::withStartCodes(units[1], 4)));
  EXPECT_TRUE(decode(peers::withStartCodes(units[2], 3)));
}

TEST_F(FrameDecoderH264, ParameterSetsWithoutPictureAndChangedSets) {
  ASSERT_TRUE(decode(units[0]));
  plat::Bytes setsOnly = {0, 0, 0, 1, 0x09, 0xF0};
  plat::Bytes sets = peers::withoutNalTypes(units[0], {5, 6, 1});
  setsOnly.insert(setsOnly.end(), sets.begin(), sets.end());
  EXPECT_EQ(errorText(decode(setsOnly)), FrameDecoder::kNoPicture);
  EXPECT_EQ(errorText(decode({9, 9, 9})), FrameDecoder::kNoPicture);
  EXPECT_EQ(decoder.lastPath(), FrameDecoder::kPathSession);

  // Another stream's parameter sets open a new session of its size.
  int before = decoder.sessionsOpened();
  peers::H264Encoder other(320, 180, 30, 30);
  auto key = other.encode(peers::movingPicture(320, 180, 0), true);
  ASSERT_TRUE(key);
  Decoded d = decode(key->annexB);
  ASSERT_TRUE(d) << errorText(d);
  EXPECT_EQ(d.picture->width(), 320u);
  EXPECT_NE(decoder.sessionsOpened(), before);
}

TEST_F(FrameDecoderH264, InvalidSessionResetsAndWaitsForParameterSets) {
  ASSERT_TRUE(decode(units[0]));
  plat::knob::set("media.dec.invalid", "1", 1);
  EXPECT_EQ(errorText(decode(units[1])), "decode -12903");
  EXPECT_FALSE(decoder.hasSession());
  EXPECT_EQ(errorText(decode(units[2])), "waiting for SPS/PPS and a keyframe");
  EXPECT_TRUE(decode(units[0]));
}

TEST_F(FrameDecoderH264, DecoderFaultTexts) {
  ASSERT_TRUE(decode(units[0]));
  plat::knob::set("media.dec.noImage", "1", 1);
  EXPECT_EQ(errorText(decode(units[1])), "no image");
  plat::knob::set("media.dec.decode", "-12911", 1);
  EXPECT_EQ(errorText(decode(units[2])), "decode -12911");
  plat::knob::set("media.dec.handler", "-12909", 1);
  EXPECT_EQ(errorText(decode(units[3])), "decode -12909");
}

TEST_F(FrameDecoderH264, GarbageParameterSetsAreRefused) {
  plat::Bytes bad = {0, 0, 0, 1, 0x67, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 0, 1, 0x65, 1, 2};
  Decoded d = decode(bad);
  EXPECT_FALSE(d);
  EXPECT_EQ(errorText(d).rfind("format description ", 0), 0u) << errorText(d);
  EXPECT_FALSE(decoder.hasSession());
}

TEST_F(FrameDecoderH264, JpegThroughTheSessionResetsH264) {
  ASSERT_TRUE(decode(units[0]));
  ASSERT_TRUE(decoder.decode(header(Wire::codecMJPEG), jpeg(JpegForm::baseline420)));
  EXPECT_EQ(errorText(decode(units[1])), "waiting for SPS/PPS and a keyframe");
  // An image-decoder JPEG leaves the H.264 session open.
  ASSERT_TRUE(decode(units[0]));
  ASSERT_TRUE(decoder.decode(header(Wire::codecMJPEG), jpeg(JpegForm::s444)));
  EXPECT_TRUE(decode(units[1]));
  decoder.reset();
  EXPECT_EQ(decoder.lastPath(), FrameDecoder::kPathSession);
  EXPECT_EQ(errorText(decode(units[2])), "waiting for SPS/PPS and a keyframe");
}

}  // namespace
}  // namespace pelio::camera
