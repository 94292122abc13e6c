/*
 * Feeds generated JPEG and H.264 data to FrameDecoder, first directly and then through a whole
 * camera session. The direct tests judge a decode by its picture or error text, by lastPath for
 * the route taken, and by sessionsOpened for whether the session was kept. Faults are injected
 * through plat::knob::set just before the decode or transfer they should hit. The CameraSession
 * tests send frames from the host peer and compare the luma the client sees and the engine's
 * counters, which they poll because the work finishes some time after the send.
 */
#include "camera/frame_decoder.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "camera/jpeg.h"
#include "peers/host/pictures.h"
#include "tests/camera/session_fixture.h"
#include "platform/core/knob.h"
#include "platform/media/pixel_buffer.h"
#include "platform/oslog/logger.h"

namespace pelio::camera {
namespace {

using peers::JpegForm;
namespace media = plat::media;

// Width and height default to 0, so the tests that check a picture's size show that it comes from
// the coded data and not from this header.
FrameHeader header(uint8_t codec, int w = 0, int h = 0) { return FrameHeader{codec, false, w, h, 0}; }

// Different values of n give different pictures of the same size, which lets a test change the
// content without changing the format.
plat::Bytes jpeg(JpegForm form, int w = 160, int h = 96, int n = 0) {
  return peers::encodeJpeg(peers::movingPicture(w, h, n), w, h, form);
}

// Gives an empty string on success, so it can be streamed into any assertion message without
// checking for an error first.
std::string errorText(const Decoded& d) { return d.error ? d.error->text() : ""; }

// Baseline 4:2:0 takes the session and yields Y420; progressive, 4:2:2, 4:4:4 and grey files take
// the image decoder and yield BGRA. Files without Huffman tables are common in MJPEG, where the
// standard tables are implied, and must still take the session.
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
    // A fresh decoder for each case keeps lastPath from being left over from the case before.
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
  // Counts are compared with this reading and not with a fixed number: a second picture of 160x96
  // must leave it unchanged, and one of 320x192 must not.
  int first = decoder.sessionsOpened();
  ASSERT_TRUE(decoder.decode(header(Wire::codecMJPEG), jpeg(JpegForm::baseline420, 160, 96, 1)));
  EXPECT_EQ(decoder.sessionsOpened(), first);
  ASSERT_TRUE(decoder.decode(header(Wire::codecMJPEG), jpeg(JpegForm::baseline420, 320, 192, 2)));
  EXPECT_NE(decoder.sessionsOpened(), first);
}

TEST(FrameDecoderJpeg, SubsamplingChangesAreLoggedEachTime) {
  plat::oslog::CaptureSink log;
  FrameDecoder decoder;
  // The line is logged on a change and not on each frame: frames 1, 3 and 4 differ from what came
  // before them, and frame 2 does not. That makes two 4:2:0 lines and one 4:2:2 line.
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
  // The fault makes the session's decode fail, and the same file then goes to the image decoder.
  // The caller sees no error, only BGRA in place of Y420.
  plat::knob::set("media.dec.decode", "-12909", 1);
  Decoded d = decoder.decode(header(Wire::codecMJPEG), jpeg(JpegForm::baseline420));
  ASSERT_TRUE(d) << errorText(d);
  EXPECT_EQ(decoder.lastPath(), FrameDecoder::kPathImage);
  EXPECT_EQ(d.picture->pixelFormat(), media::kPixelFormatBGRA);
}

TEST(FrameDecoderJpeg, BadFilesFailWithTheImageDecodersText) {
  plat::Bytes garbage(3000);
  // The pattern starts with 0 and 97, so the file lacks even the marker that opens a JPEG.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 97);
  plat::Bytes truncated = jpeg(JpegForm::baseline420);
  // Keeps the headers' end of the file and cuts off the rest, so the picture data runs out early.
  truncated.resize(truncated.size() / 3);
  // A tiny 4:2:0 file that declares a giant picture.
  plat::Bytes giant = jpeg(JpegForm::baseline420);
  // FF C0 marks the baseline frame header. Two length bytes and one precision byte follow it, then
  // height at i + 5 and width at i + 7, two bytes each. Setting all four to 0xEA declares 60138 x
  // 60138 pixels. The loop bound keeps i + 8 inside the file.
  for (size_t i = 2; i + 9 < giant.size(); ++i) {
    if (giant[i] == 0xFF && giant[i + 1] == 0xC0) {
      giant[i + 5] = giant[i + 6] = giant[i + 7] = giant[i + 8] = 0xEA;
      break;
    }
  }
  plat::Bytes giantProgressive = jpeg(JpegForm::s444);
  // The same search in a 4:4:4 file, which belongs to the image decoder's route. Only the high
  // bytes change: height 96 (0x0060) becomes 0xFF60 = 65376 and width 160 (0x00A0) becomes 0xFFA0
  // = 65440.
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
    // The truncated file only has to fail; its text is left open, while the other three must give
    // the image decoder's text.
    if (f != &truncated) {
      EXPECT_EQ(errorText(d), FrameDecoder::kImageFailure);
    }
  }
  FrameDecoder decoder;
  // An empty body ends in the same error text as a damaged file.
  EXPECT_EQ(errorText(decoder.decode(header(Wire::codecMJPEG), {})), FrameDecoder::kImageFailure);
}

TEST(FrameDecoder, UnknownCodecLeavesTheSessionAlone) {
  FrameDecoder decoder;
  ASSERT_TRUE(decoder.decode(header(Wire::codecMJPEG), jpeg(JpegForm::baseline420)));
  int session = decoder.sessionsOpened();
  // The data is a good JPEG, so the codec number alone causes the refusal, and it must do so
  // without touching the open session.
  Decoded d = decoder.decode(header(3), jpeg(JpegForm::baseline420));
  EXPECT_EQ(errorText(d), "unknown codec 3");
  EXPECT_EQ(decoder.sessionsOpened(), session);
}

// Prepares four access units from one encoder, in order. Only the first is requested as a
// keyframe, so the others can be decoded only once a session has been set up from the first.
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
  // Asked twice to show that a refused slice leaves nothing behind that would change the next
  // answer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errorText(decode(units[1])), "waiting for SPS/PPS and a keyframe");
  }
  // Empty input and bytes without a start code get the same waiting text here; once a session is
  // open, such input is reported as having no picture instead.
  EXPECT_EQ(errorText(decode({})), "waiting for SPS/PPS and a keyframe");
  EXPECT_EQ(errorText(decode({1, 2, 3, 4, 5, 6})), "waiting for SPS/PPS and a keyframe");
  EXPECT_FALSE(decoder.hasSession());
}

TEST_F(FrameDecoderH264, KeyframeOpensTheSessionAndLaterSlicesUseIt) {
  Decoded d = decode(units[0]);
  ASSERT_TRUE(d) << errorText(d);
  EXPECT_EQ(d.picture->pixelFormat(), media::kPixelFormatI420);
  EXPECT_EQ(d.picture->width(), size_t(kW));
  // H.264 codes whole 16-row macroblocks, so 108 rows are coded as 112 and cropped. The check
  // therefore also covers the cropping given in the stream.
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
  // The units go in their encoded order, since later ones may refer to earlier pictures; only the
  // start code length varies.
  EXPECT_TRUE(decode(peers::withStartCodes(units[0], 3)));
  EXPECT_TRUE(decode(peers::withStartCodes(units[1], 4)));
  EXPECT_TRUE(decode(peers::withStartCodes(units[2], 3)));
}

TEST_F(FrameDecoderH264, ParameterSetsWithoutPictureAndChangedSets) {
  ASSERT_TRUE(decode(units[0]));
  plat::Bytes setsOnly = {0, 0, 0, 1, 0x09, 0xF0};
  // Drops the slices (types 5 and 1) and the supplemental information (type 6) from the keyframe,
  // leaving its parameter sets without a picture.
  plat::Bytes sets = peers::withoutNalTypes(units[0], {5, 6, 1});
  setsOnly.insert(setsOnly.end(), sets.begin(), sets.end());
  // No slice is an error of its own kind: the session stays, and lastPath still names it.
  EXPECT_EQ(errorText(decode(setsOnly)), FrameDecoder::kNoPicture);
  EXPECT_EQ(errorText(decode({9, 9, 9})), FrameDecoder::kNoPicture);
  EXPECT_EQ(decoder.lastPath(), FrameDecoder::kPathSession);

  // Another stream's parameter sets open a new session of its size.
  int before = decoder.sessionsOpened();
  // The size differs from the fixture's 192x108, so the old session cannot serve this stream.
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
  // This fault acts once. The decode it hits fails and drops the session, so the next slice has to
  // wait even though it is intact, and only the keyframe with its parameter sets starts decoding
  // again.
  plat::knob::set("media.dec.invalid", "1", 1);
  EXPECT_EQ(errorText(decode(units[1])), "decode -12903");
  EXPECT_FALSE(decoder.hasSession());
  EXPECT_EQ(errorText(decode(units[2])), "waiting for SPS/PPS and a keyframe");
  EXPECT_TRUE(decode(units[0]));
}

// Unlike an invalid session, these faults keep the session open: each following slice reports its
// own fault and not the waiting text. A status from the decode call and one from the output
// handler read alike, as "decode" and the number.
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
  // rfind with position 0 matches only at the start, so this is a prefix test; the status number
  // after the prefix is left open and printed on failure.
  EXPECT_EQ(errorText(d).rfind("format description ", 0), 0u) << errorText(d);
  EXPECT_FALSE(decoder.hasSession());
}

TEST_F(FrameDecoderH264, JpegThroughTheSessionResetsH264) {
  ASSERT_TRUE(decode(units[0]));
  // A 4:2:0 JPEG uses the session too and takes it away from H.264, so the next slice waits for a
  // new keyframe.
  ASSERT_TRUE(decoder.decode(header(Wire::codecMJPEG), jpeg(JpegForm::baseline420)));
  EXPECT_EQ(errorText(decode(units[1])), "waiting for SPS/PPS and a keyframe");
  // An image-decoder JPEG leaves the H.264 session open.
  ASSERT_TRUE(decode(units[0]));
  // A 4:4:4 JPEG goes to the image decoder, so the slice after it still finds its session and
  // reference picture.
  ASSERT_TRUE(decoder.decode(header(Wire::codecMJPEG), jpeg(JpegForm::s444)));
  EXPECT_TRUE(decode(units[1]));
  decoder.reset();
  // reset() closes the session but keeps lastPath, which still describes the last decode.
  EXPECT_EQ(decoder.lastPath(), FrameDecoder::kPathSession);
  EXPECT_EQ(errorText(decode(units[2])), "waiting for SPS/PPS and a keyframe");
}

// The colours a picture is tagged with come from the stream's VUI, and
// BT.709 stands in for whatever it leaves unspecified.
TEST(FrameDecoderH264Colors, TagsFollowTheStreamsVUI) {
  using Colors = peers::H264Encoder::Colors;
  struct Case {
    Colors colors;
    std::string_view matrix, primaries, transfer;
  };
  // Only the BT.601 stream differs, in its matrix and primaries; its transfer function is expected
  // to be the BT.709 one, as in the other two rows.
  const Case cases[] = {
      {Colors::bt601, media::kColorITU_R_601_4, media::kColorSMPTE_C, media::kColorITU_R_709_2},
      {Colors::bt709, media::kColorITU_R_709_2, media::kColorITU_R_709_2, media::kColorITU_R_709_2},
      {Colors::unspecified, media::kColorITU_R_709_2, media::kColorITU_R_709_2, media::kColorITU_R_709_2},
  };
  for (const Case& c : cases) {
    peers::H264Encoder encoder(192, 108, 30, 30, {.slices = 4, .colors = c.colors});
    auto au = encoder.encode(peers::movingPicture(192, 108, 0), true);
    ASSERT_TRUE(au);
    FrameDecoder decoder;
    Decoded d = decoder.decode(header(Wire::codecH264), au->annexB);
    ASSERT_TRUE(d) << errorText(d);
    // A missing or non-string attachment reads as "none", so the comparison fails with a readable
    // value instead of dereferencing nothing.
    auto tag = [&](std::string_view key) {
      auto v = d.picture->attachment(key);
      return v && v->asString() ? *v->asString() : std::string("none");
    };
    EXPECT_EQ(tag(media::kAttachmentYCbCrMatrix), c.matrix) << int(c.colors);
    EXPECT_EQ(tag(media::kAttachmentColorPrimaries), c.primaries) << int(c.colors);
    EXPECT_EQ(tag(media::kAttachmentTransferFunction), c.transfer) << int(c.colors);
  }
}

using test::CameraSession;
using test::lumaAt;

// A solid red H.264 picture in each colour form: the client's BT.709
// picture has BT.709's red luma whatever matrix the host encoded with, which
// holds only when the scaling honours the decoded picture's tags.
TEST_F(CameraSession, H264ColoursOfTheStreamReachTheClientAsBT709) {
  startStreaming();
  using Colors = peers::H264Encoder::Colors;
  // In integers, 47 * 255 + 128 = 12113, divided by 256 gives 47, plus 16 is 63. The tolerance of
  // 4 used below accepts 59 to 67, far from the 82 a BT.601 conversion would give.
  const int redLuma709 = 16 + (47 * 255 + 128) / 256;  // 63; BT.601 would be 82
  plat::Bytes red(320 * 180 * 3, 0);
  // Three bytes a pixel with red first, so setting each third byte makes the whole picture pure
  // red.
  for (size_t i = 0; i < red.size(); i += 3) red[i] = 255;
  for (Colors colors : {Colors::bt601, Colors::bt709, Colors::unspecified}) {
    peers::H264Encoder encoder(320, 180, 30, 30, {.slices = 4, .colors = colors});
    auto key = encoder.encode(red, true);
    ASSERT_TRUE(key);
    // A different picture first, so the one under test is a new arrival.
    ASSERT_TRUE(host.sendFrame(Wire::codecMJPEG, true, 320, 180, 1, test::greyJpeg(320, 180, 200)));
    // Without this wait the red left from the round before would satisfy the check below at once,
    // before the new picture had arrived.
    ASSERT_TRUE(waitForPicture([](const auto& s) { return s && lumaAt(s, 640, 360) > 150; }));
    ASSERT_TRUE(host.sendFrame(Wire::codecH264, true, 320, 180, 2, key->annexB));
    int seen = -1;
    bool red709 = waitForPicture([&](const auto& s) {
      // Kept outside the lambda so that a failure can print the last luma read.
      seen = lumaAt(s, 640, 360);
      return s && seen < 120 && std::abs(seen - redLuma709) <= 4;
    });
    EXPECT_TRUE(red709) << "colours " << int(colors) << ": luma " << seen;
  }
}

// At most 12 of the engine's buffers are in use at once: a picture that
// finds the pool at that limit is dropped and counted as dropped, not as a
// decode error, and the camera goes on once buffers come back.
TEST_F(CameraSession, PoolAtItsLimitDropsThePicture) {
  startStreaming();
  std::vector<plat::media::SampleBufferRef> held;
  std::set<const void*> ids;
  int64_t dropped = 0;
  // Ends at the first drop; 20 pictures are more than the limit needs, so a pool without a limit
  // fails the count below instead of looping on.
  for (int n = 0; n < 20 && dropped == 0; ++n) {
    int64_t decodedBefore = intOf(askStats(), "decoded");
    ASSERT_TRUE(host.sendFrame(Wire::codecMJPEG, true, 320, 180, uint64_t(n + 1),
                               test::greyJpeg(320, 180, uint8_t(40 + 8 * n))));
    plat::Value stats;
    // Asks until the decoder has counted this picture, then takes dropped from that same reply.
    // The tries are bounded, so a lost frame cannot hang the test.
    for (int tries = 0; tries < 200; ++tries) {
      stats = askStats();
      if (intOf(stats, "decoded") > decodedBefore) break;
    }
    dropped = intOf(stats, "dropped");
    if (dropped == 0) {
      // Keep every picture the client got, so none of its buffers go back.
      const uint8_t grey = uint8_t(40 + 8 * n);
      ASSERT_TRUE(waitForPicture([&](const auto& s) {
        return s && std::abs(lumaAt(s, 640, 360) - test::videoLuma(grey)) <= 4;
      })) << n;
      auto sample = sink().lastSample();
      // Holding the sample keeps its buffer from going back to the pool, so an address already in
      // the set means the same buffer seen again, which must not be counted twice.
      if (ids.insert(sample->imageBuffer().get()).second) held.push_back(sample);
    }
  }
  // With a limit of 12, pictures n = 0 to 10 leave 11 buffers with the client and one with the
  // engine, so n = 11 is the one dropped.
  EXPECT_EQ(dropped, 1);
  // Held by the client, plus the card's buffer kept by the engine.
  EXPECT_EQ(held.size() + 1, Engine::kPoolThreshold);
  EXPECT_EQ(intOf(askStats(), "decodeErrors"), 0);

  // Releasing the samples gives the buffers back. The next picture must then pass, and the drop
  // count must stay at 1.
  held.clear();
  ASSERT_TRUE(host.sendFrame(Wire::codecMJPEG, true, 320, 180, 99, test::greyJpeg(320, 180, 230)));
  EXPECT_TRUE(waitForPicture([](const auto& s) { return s && lumaAt(s, 640, 360) > 200; }));
  EXPECT_EQ(intOf(askStats(), "dropped"), 1);
}

// A pixel transfer that fails loses that picture as a decode error with the
// transfer's status as the last error; the next picture goes through.
TEST_F(CameraSession, FailedPixelTransferCountsAsADecodeError) {
  startStreaming();
  plat::knob::set("media.xfer.transfer", "fail", 1);
  ASSERT_TRUE(host.sendFrame(Wire::codecMJPEG, true, 320, 180, 1, test::greyJpeg(320, 180, 60)));
  plat::Value stats;
  for (int tries = 0; tries < 200 && intOf(stats, "decodeErrors") < 1; ++tries) stats = askStats();
  EXPECT_EQ(intOf(stats, "decodeErrors"), 1);
  // The decode itself succeeded before the transfer failed, so one picture counts both as decoded
  // and as a decode error, but not as dropped.
  EXPECT_EQ(intOf(stats, "decoded"), 1);
  EXPECT_EQ(intOf(stats, "dropped"), 0);
  const plat::Value* lastError = stats.find("lastError");
  ASSERT_TRUE(lastError && lastError->asString());
  EXPECT_EQ(*lastError->asString(), "pixel transfer " + std::to_string(media::kErrParameter));

  // The fault is used up by the first transfer, so this picture reaches the client and the error
  // count stays at 1.
  ASSERT_TRUE(host.sendFrame(Wire::codecMJPEG, true, 320, 180, 2, test::greyJpeg(320, 180, 220)));
  EXPECT_TRUE(waitForPicture([](const auto& s) { return s && lumaAt(s, 640, 360) > 200; }));
  EXPECT_EQ(intOf(askStats(), "decodeErrors"), 1);
}

}  // namespace
}  // namespace pelio::camera
