// Format descriptions: sizes from parameter sets (with cropping), refusals
// of broken sets, parameter-set access and its knob.

#include <gtest/gtest.h>

#include "platform/core/knob.h"
#include "platform/media/format_description.h"
#include "platform/media/nal_bits.h"
#include "tests/platform/media/codecs/codec_test_support.h"

namespace {

using namespace codec_test;

// The header bytes go out as given and the payload alone passes through escapeRBSP, so a caller
// must put the whole NAL header in the list and none of it in the writer.
Bytes nal(std::initializer_list<uint8_t> header, const BitWriter& w) {
  Bytes out(header);
  Bytes body = escapeRBSP(w.bytes());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// An H.264 SPS with the given coded size in macroblocks and crop offsets;
// high profile when chroma is given, so chroma format and cropping units vary.
Bytes h264SPS(uint32_t mbsW, uint32_t mbsH, uint32_t cl, uint32_t cr, uint32_t ct, uint32_t cb,
              int chroma = -1, bool frameMbsOnly = true) {
  BitWriter w;
  // Profile 66 is baseline and 100 is high. The choice decides which fields may follow, because a
  // reader expects the chroma block below for profile 100 and not for 66.
  w.bits(chroma < 0 ? 66 : 100, 8);
  w.bits(0, 8);
  w.bits(40, 8);
  w.ue(0);
  // In syntax order: chroma format, the separate planes flag that exists for 4:4:4 alone, two bit
  // depths stored minus 8, the transform bypass flag and the scaling matrix flag. A field left out
  // or added here would shift every later one, the sizes included.
  if (chroma >= 0) {
    w.ue(uint32_t(chroma));
    if (chroma == 3) w.flag(false);
    w.ue(0);
    w.ue(0);
    w.flag(false);
    w.flag(false);
  }
  w.ue(0);
  w.ue(0);  // poc type 0
  w.ue(2);
  w.ue(1);
  w.flag(false);
  // Sizes are stored minus one, so 120 macroblocks are written as 119. Both counts must be at
  // least 1, since 0 would wrap around as unsigned.
  w.ue(mbsW - 1);
  w.ue(mbsH - 1);
  w.flag(frameMbsOnly);
  // With field coding allowed, one more flag follows, and mbsH then counts pairs of macroblock
  // rows rather than single rows.
  if (!frameMbsOnly) w.flag(false);
  w.flag(true);
  // The four offsets are present in the stream only if the crop flag is set, so with no cropping
  // they are left out instead of being written as zeros.
  bool crop = cl || cr || ct || cb;
  w.flag(crop);
  if (crop) {
    w.ue(cl);
    w.ue(cr);
    w.ue(ct);
    w.ue(cb);
  }
  w.flag(false);
  w.trailing();
  return nal({0x67}, w);
}

const Bytes kPPS = {0x68, 0xce, 0x38, 0x80};

struct SizeCase {
  const char* name;
  Bytes sps;
  VideoDimensions dims;
};

TEST(FormatDescription, H264SizesComeFromTheSPSWithCropping) {
  // Size is macroblocks × 16 minus crop offsets × crop unit. For 1080p that is 68 × 16 = 1088 rows
  // less 4 × 2 = 1080. For field coding the 34 map units stand for 68 rows, again 1088, but the
  // vertical unit doubles to 4, so 4 × 4 = 16 rows go and 1072 remain.
  const std::vector<SizeCase> cases = {
      {"1080p: 68 rows of macroblocks cropped by 8", h264SPS(120, 68, 0, 0, 0, 4), {1920, 1080}},
      {"720p uncropped", h264SPS(80, 45, 0, 0, 0, 0), {1280, 720}},
      {"4:2:0 crop units are 2 pixels", h264SPS(2, 2, 1, 2, 0, 3), {26, 26}},
      {"4:4:4 crops single pixels: odd sizes", h264SPS(2, 2, 0, 1, 1, 2, 3), {31, 29}},
      {"4:2:2 crops 2 columns, 1 row", h264SPS(2, 2, 0, 1, 0, 1, 2), {30, 31}},
      {"monochrome crops single pixels", h264SPS(2, 2, 0, 3, 0, 1, 0), {29, 31}},
      {"field coding doubles the map units", h264SPS(120, 34, 0, 0, 0, 4, -1, false), {1920, 1072}},
  };
  for (const auto& c : cases) {
    auto made = FormatDescription::fromH264ParameterSets({c.sps, kPPS}, 4);
    ASSERT_TRUE(made) << c.name << " status " << made.status;
    EXPECT_EQ(made.format->dimensions(), c.dims) << c.name;
    EXPECT_EQ(made.format->codec(), kCodecH264);
    EXPECT_EQ(made.format->nalUnitHeaderLength(), 4);
  }
}

TEST(FormatDescription, EncoderParameterSetsParseToTheSessionSize) {
  // Real sets from both libraries, including rows that need cropping.
  for (FourCC codec : {kCodecH264, kCodecHEVC}) {
    // None of these heights is a multiple of 16, and neither is the width 322, so an H.264 encoder
    // has to code a larger picture and crop it. A parser that ignored cropping would report 1088
    // for 1080.
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3024, 930}, std::pair{322, 242}}) {
      auto session = makeSession(codec, w, h);
      ASSERT_TRUE(session);
      Collector got;
      ASSERT_EQ(session->encode(movingPicture(kPixelFormat420v, w, h, 0), ptsOf(0), frameDuration(),
                                {}, got.handler(0)),
                0);
      // The sample reaches the collector through the handler, so the frames are completed before
      // outputs() is read.
      ASSERT_EQ(session->completeFrames(), 0);
      auto format = got.outputs().at(0).sample->formatDescription();
      ASSERT_TRUE(format);
      EXPECT_EQ(format->dimensions(), (VideoDimensions{w, h})) << w << "x" << h;
      // Rebuilding from the sets it carries gives the same description.
      auto again = codec == kCodecHEVC ? FormatDescription::fromHEVCParameterSets(format->parameterSets())
                                       : FormatDescription::fromH264ParameterSets(format->parameterSets());
      ASSERT_TRUE(again);
      EXPECT_TRUE(again.format->sameParameters(*format));
    }
  }
}

TEST(FormatDescription, BrokenParameterSetsAreRefused) {
  Bytes good = h264SPS(120, 68, 0, 0, 0, 4);
  // Five bytes hold the NAL header, the profile, constraint and level bytes and one byte of coded
  // fields. The set ends before its width and height.
  Bytes truncated(good.begin(), good.begin() + 5);
  Bytes wrongType = good;
  // The low five bits of the first byte are the NAL type: 7 in 0x67 is an SPS, 8 in 0x68 is a PPS.
  // The payload stays a valid SPS, so the type alone must cause the refusal.
  wrongType[0] = 0x68;
  Bytes forbidden = good;
  forbidden[0] |= 0x80;
  // 16 units of 2 pixels are 32, exactly the coded width of 2 macroblocks, which leaves a width of
  // 0.
  Bytes cropAll = h264SPS(2, 2, 0, 16, 0, 0);  // crops away the whole width
  Bytes huge = h264SPS(2000, 10, 0, 0, 0, 0);  // 32000 pixels wide
  Bytes garbage(40, 0xff);
  garbage[0] = 0x67;
  const std::vector<std::pair<const char*, std::vector<Bytes>>> cases = {
      {"truncated SPS", {truncated, kPPS}},
      {"PPS in the SPS slot", {wrongType, kPPS}},
      {"forbidden bit", {forbidden, kPPS}},
      {"cropped to nothing", {cropAll, kPPS}},
      {"implausible width", {huge, kPPS}},
      {"all ones", {garbage, kPPS}},
      {"SPS only", {good}},
      {"empty SPS", {Bytes{}, kPPS}},
      {"empty PPS", {good, Bytes{}}},
      {"SPS where the PPS goes", {good, good}},
  };
  for (const auto& [name, sets] : cases) {
    auto made = FormatDescription::fromH264ParameterSets(sets, 4);
    EXPECT_EQ(made.status, kErrFormatInvalidParameter) << name;
    EXPECT_FALSE(made.format) << name;
  }
  // Here the sets are good and the NAL length size is the fault: H.264 allows 1, 2 or 4 bytes, not
  // 3. The HEVC calls then get three sets of the wrong codec, and none at all.
  EXPECT_EQ(FormatDescription::fromH264ParameterSets({good, kPPS}, 3).status, kErrFormatInvalidParameter);
  EXPECT_EQ(FormatDescription::fromHEVCParameterSets({good, kPPS, kPPS}).status, kErrFormatInvalidParameter);
  EXPECT_EQ(FormatDescription::fromHEVCParameterSets({}).status, kErrFormatInvalidParameter);
}

TEST(FormatDescription, GarbageNeverCrashesTheParsers) {
  // A fixed seed and a plain generator give the same 2000 buffers on every run, so a failure can
  // be repeated. Lengths run from 0 to 63 bytes.
  uint32_t seed = 7;
  for (int n = 0; n < 2000; ++n) {
    Bytes b(size_t(n % 64));
    for (auto& v : b) {
      seed = seed * 1103515245u + 12345u;
      v = uint8_t(seed >> 16);
    }
    // Random first bytes would mostly be turned away at the header check. Odd rounds therefore
    // start like an H.264 SPS and even ones like an HEVC SPS (0x42, 0x01: type 33), so the parsers
    // get as far as the random payload.
    if (!b.empty()) b[0] = n % 2 ? 0x67 : 0x42;
    if (b.size() > 1 && n % 2 == 0) b[1] = 0x01;
    auto h = parseH264SPS(b);
    auto e = parseHEVCSPS(b);
    // Random bytes may happen to parse, so success is allowed; what must hold is that a status of
    // 0 comes with a positive width and height.
    EXPECT_TRUE(h.status != 0 || (h.dims.width > 0 && h.dims.height > 0));
    EXPECT_TRUE(e.status != 0 || (e.dims.width > 0 && e.dims.height > 0));
  }
}

TEST(FormatDescription, ParameterSetsByIndexAndTheFailureKnob) {
  Bytes sps = h264SPS(80, 45, 0, 0, 0, 0);
  auto made = FormatDescription::fromH264ParameterSets({sps, kPPS}, 4);
  ASSERT_TRUE(made);
  const auto& f = *made.format;
  auto first = f.parameterSet(0);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.count, 2u);
  EXPECT_EQ(first.bytes, sps);
  EXPECT_EQ(f.parameterSet(1).bytes, kPPS);
  // The count is filled in even when the index is out of range, so a caller can learn how many
  // sets there are from a failed call.
  auto beyond = f.parameterSet(2);
  EXPECT_NE(beyond.status, 0);
  EXPECT_EQ(beyond.count, 2u);

  // The knob's value is the index that fails: set 0 still works and set 1 fails on repeated calls,
  // until the knobs are cleared.
  knob::set("media.fd.psetFailAt", "1");
  EXPECT_EQ(f.parameterSet(0).status, 0);
  EXPECT_EQ(f.parameterSet(1).status, kErrFormatValueNotAvailable);
  EXPECT_EQ(f.parameterSet(1).status, kErrFormatValueNotAvailable);
  knob::clearAll();
  EXPECT_EQ(f.parameterSet(1).status, 0);
}

TEST(FormatDescription, VideoDescriptionsAndComparison) {
  EXPECT_TRUE(FormatDescription::video(kCodecJPEG, 1280, 720));
  for (auto [w, h] : {std::pair{0, 720}, std::pair{1280, 0}, std::pair{-4, 720}, std::pair{70000, 720}}) {
    EXPECT_EQ(FormatDescription::video(kCodecJPEG, w, h).status, kErrFormatInvalidParameter) << w << "x" << h;
  }
  EXPECT_EQ(FormatDescription::video(fourCharCode("mp4v"), 64, 64).status, kErrFormatInvalidParameter);

  auto a = FormatDescription::fromH264ParameterSets({h264SPS(80, 45, 0, 0, 0, 0), kPPS});
  auto b = FormatDescription::fromH264ParameterSets({h264SPS(80, 45, 0, 0, 0, 0), kPPS});
  // This differs from kPPS in one byte and the SPS is the same, so a and c agree in codec and
  // size. Comparing those alone would wrongly call them equal.
  Bytes otherPPS = {0x68, 0xce, 0x3c, 0x80};
  auto c = FormatDescription::fromH264ParameterSets({h264SPS(80, 45, 0, 0, 0, 0), otherPPS});
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a.format->sameParameters(*b.format));
  EXPECT_FALSE(a.format->sameParameters(*c.format));
  auto j = FormatDescription::video(kCodecJPEG, 1280, 720);
  EXPECT_FALSE(a.format->sameParameters(*j.format));

  auto pb = PixelBuffer::create(kPixelFormatBGRA, 33, 17);
  ASSERT_TRUE(pb);
  auto img = FormatDescription::forImageBuffer(*pb.buffer);
  ASSERT_TRUE(img);
  EXPECT_EQ(img.format->codec(), kPixelFormatBGRA);
  EXPECT_EQ(img.format->dimensions(), (VideoDimensions{33, 17}));
  EXPECT_EQ(img.format->parameterSetCount(), 0u);
}

}  // namespace
