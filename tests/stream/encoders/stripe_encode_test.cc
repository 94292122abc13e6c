// Real x264 and x265 stripe encodes: every stripe's key frame turns into an
// Annex B stream that opens with its parameter sets, and every stripe's
// stream decodes again into its part of the picture.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "agent/command_line.h"
#include "platform/media/decompression_session.h"
#include "platform/media/format_description.h"
#include "stream/annex_b.h"
#include "stream/pts_clock.h"
#include "stream/stripe_encoders.h"
#include "tests/support/test_env.h"

namespace pelio {
namespace {

namespace media = plat::media;
using plat::Bytes;

constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 800;  // the smallest height with two stripes: 400 + 400
constexpr int kFrames = 4;

// A smooth picture that moves with the frame number: easy to compress, so
// the decoded picture must come close to it.
media::PixelBufferRef makePicture(media::FourCC format, int frame) {
  auto made = media::PixelBuffer::create(format, kWidth, kHeight);
  EXPECT_TRUE(made);
  media::PixelBuffer& pb = *made.buffer;
  for (size_t y = 0; y < pb.heightOfPlane(0); ++y) {
    uint8_t* row = pb.baseAddressOfPlane(0) + y * pb.bytesPerRowOfPlane(0);
    // Luma stays within 32 to 223, and each frame shifts the pattern by 8 levels, so a frame
    // compared with its neighbour's picture would show a clear difference.
    for (size_t x = 0; x < pb.widthOfPlane(0); ++x) row[x] = uint8_t(32 + (x + y + size_t(frame) * 8) % 192);
  }
  for (size_t y = 0; y < pb.heightOfPlane(1); ++y) {
    uint8_t* row = pb.baseAddressOfPlane(1) + y * pb.bytesPerRowOfPlane(1);
    for (size_t x = 0; x < pb.widthOfPlane(1); ++x) {
      // Plane 1 holds two interleaved chroma bytes for each position, hence the doubled index. The
      // first runs from 96 to 159 across, the second from 160 down to 97.
      row[2 * x] = uint8_t(96 + x % 64);
      row[2 * x + 1] = uint8_t(160 - y % 64);
    }
  }
  return made.buffer;
}

// A stripe of the picture as a buffer of its own over the same memory.
media::PixelBufferRef wrapStripe(const media::PixelBuffer& pb, const StripeSpec& s, bool chroma444) {
  // The chroma plane has half the rows and columns in 4:2:0 and all of them in 4:4:4. For the
  // stripe at y 400 its chroma starts at row 200 or at row 400.
  size_t f = chroma444 ? 1 : 2;
  auto y = static_cast<size_t>(s.y), h = static_cast<size_t>(s.h);
  // The planes are plain pointers into pb, so pb must outlive the wrapper; the test holds on to
  // each picture in its `pictures` list.
  std::vector<media::PlaneSpec> planes = {
      {pb.baseAddressOfPlane(0) + y * pb.bytesPerRowOfPlane(0), pb.width(), h, pb.bytesPerRowOfPlane(0)},
      {pb.baseAddressOfPlane(1) + (y / f) * pb.bytesPerRowOfPlane(1), pb.width() / f, h / f,
       pb.bytesPerRowOfPlane(1)},
  };
  auto wrapped = media::PixelBuffer::createWithPlanarBytes(pb.pixelFormat(), pb.width(), h, planes);
  EXPECT_TRUE(wrapped);
  return wrapped.buffer;
}

// A sample counts as a key frame unless its first attachment says NotSync is true; missing or
// empty attachments, or a missing entry, also mean key frame.
bool isKeyFrame(const media::SampleBuffer& sample) {
  const auto* attachments = sample.sampleAttachments();
  if (!attachments || attachments->empty()) return true;
  auto it = (*attachments)[0].find(media::kSampleAttachmentNotSync);
  return it == (*attachments)[0].end() || it->second != plat::Value(true);
}

// The units of an Annex B stream (the encoders' units never contain
// 00 00 00 01: emulation prevention rules it out).
std::vector<Bytes> units(const Bytes& annexB) {
  std::vector<Bytes> out;
  size_t i = 0;
  auto startAt = [&](size_t p) {
    // The length is tested first, so no byte past the end is read when fewer than four remain.
    return p + 4 <= annexB.size() && annexB[p] == 0 && annexB[p + 1] == 0 && annexB[p + 2] == 0 &&
           annexB[p + 3] == 1;
  };
  EXPECT_TRUE(startAt(0));
  while (i < annexB.size()) {
    // The scan below stops at a start code or at the end, so this can be reached only at the very
    // beginning, when the stream does not open with a start code. The list is then empty.
    if (!startAt(i)) return out;
    size_t begin = i + 4, end = begin;
    while (end < annexB.size() && !startAt(end)) ++end;
    out.emplace_back(annexB.begin() + long(begin), annexB.begin() + long(end));
    i = end;
  }
  return out;
}

// H.264 keeps the type in the low five bits of the first byte, HEVC in the six bits above the
// lowest one: 0x67 gives 7 and 0x40 gives 32. The unit must not be empty.
int nalType(const Bytes& unit, bool hevc) { return hevc ? (unit[0] >> 1) & 0x3f : unit[0] & 0x1f; }

// HEVC uses 32, 33 and 34 for VPS, SPS and PPS; H.264 uses 7 for SPS and 8 for PPS.
bool isParameterSet(int type, bool hevc) { return hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8); }

struct Case {
  std::string name;
  std::string codec;
  bool chroma444;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StripeEncodeTest : public ::testing::TestWithParam<Case> {
 protected:
  // The log directory is set before any encoder exists, so that each test logs into a fresh
  // temporary directory.
  void SetUp() override { setCommandLine({"stripe_encode_test", "--logs", test::makeTempDir("logs").string()}); }
};

// Works in two passes. The first encodes all frames of both stripes and gathers the samples; the
// second, after finish(), converts each stripe's samples to Annex B, checks the units, decodes
// them and compares the luma with the source.
TEST_P(StripeEncodeTest, StripesBecomeDecodableAnnexBStreams) {
  const Case& c = GetParam();
  const bool hevc = c.codec == "hevc";
  auto stripes = streamStripes({}, kHeight);
  // The fixed counts of 2 below, for the sample lists and the loops, rest on this.
  ASSERT_EQ(stripes.size(), 2u);
  auto enc = StripeEncoders::create(c.codec, kWidth, stripes, 8e6, 60, 600, true, c.chroma444);
  ASSERT_NE(enc, nullptr);

  // Output handlers run on the sessions' own threads, so pushes into `samples` need the lock.
  std::mutex lock;
  std::vector<std::vector<media::SampleBufferRef>> samples(2);
  std::vector<media::PixelBufferRef> pictures;
  PtsClock clock;
  const media::FourCC format = c.chroma444 ? media::kPixelFormat444v : media::kPixelFormat420v;
  for (int frame = 0; frame < kFrames; ++frame) {
    pictures.push_back(makePicture(format, frame));
    // The wall time advances by a sixtieth of a second per frame, well within the clock's 1 to 50
    // ms range, so the timestamps are evenly spaced.
    auto [pts, duration] = clock.next(1'000'000'000ull + uint64_t(frame) * 16'666'667);
    for (size_t i = 0; i < 2; ++i) {
      // Options are taken once per stripe and frame, right before that frame is encoded; when
      // there are none, an empty dictionary stands in.
      auto taken = enc->takeOptions(static_cast<int64_t>(i));
      ASSERT_EQ(enc->session(i)->encode(wrapStripe(*pictures.back(), stripes[i], c.chroma444), pts, duration,
                                        taken.options.value_or(plat::Dict{}),
                                        [&, i](plat::Status status, uint32_t, media::SampleBufferRef sample) {
                                          EXPECT_EQ(status, 0);
                                          std::lock_guard g(lock);
                                          samples[i].push_back(std::move(sample));
                                        }),
                0);
    }
  }
  // Must come before the second pass: it completes the pending frames, and after it `samples` can
  // be read without the lock because no handler is left to write.
  enc->finish();

  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("stripe " + std::to_string(i));
    // One sample for each frame is needed because the second pass uses the arrival index as the
    // frame number when it looks up the source picture.
    ASSERT_EQ(samples[i].size(), size_t(kFrames));
    ASSERT_NE(samples[i][0], nullptr);
    ASSERT_TRUE(isKeyFrame(*samples[i][0]));

    std::vector<Bytes> sets;
    media::DecompressionSessionRef decoder;
    for (int frame = 0; frame < kFrames; ++frame) {
      const media::SampleBufferRef& sample = samples[i][size_t(frame)];
      ASSERT_NE(sample, nullptr);
      bool key = isKeyFrame(*sample);
      auto annexB = annexBData(*sample, hevc, key);
      ASSERT_TRUE(annexB);
      auto parts = units(*annexB);
      ASSERT_FALSE(parts.empty());
      if (frame == 0) {
        // 00 00 00 01 SPS 00 00 00 01 PPS (HEVC: VPS, SPS, PPS) and then the picture.
        std::vector<int> expected = hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
        // Strictly greater, since at least one unit of the picture itself must follow the
        // parameter sets.
        ASSERT_GT(parts.size(), expected.size());
        for (size_t k = 0; k < expected.size(); ++k) {
          EXPECT_EQ(nalType(parts[k], hevc), expected[k]);
          sets.push_back(parts[k]);
        }
        // The decoder's format is built from nothing but the sets found in the stream, which shows
        // that a receiver could start from this key frame.
        auto described = hevc ? media::FormatDescription::fromHEVCParameterSets(sets)
                              : media::FormatDescription::fromH264ParameterSets(sets);
        ASSERT_TRUE(described);
        EXPECT_EQ(described.format->dimensions(), (media::VideoDimensions{kWidth, int32_t(stripes[i].h)}));
        // HEVC puts the VPS first, so its SPS is the second set; in H.264 the SPS is the first.
        auto sps = hevc ? media::parseHEVCSPS(sets[1]) : media::parseH264SPS(sets[0]);
        // In both standards chroma format 3 is 4:4:4 and 1 is 4:2:0.
        EXPECT_EQ(sps.chromaFormat, c.chroma444 ? 3 : 1);
        auto made = media::DecompressionSession::create(described.format);
        ASSERT_TRUE(made);
        // Made on frame 0 and kept for the rest, because later frames may refer to pictures this
        // decoder has already decoded.
        decoder = made.session;
      } else if (!key) {
        for (const Bytes& unit : parts) EXPECT_FALSE(isParameterSet(nalType(unit, hevc), hevc));
      }
      // Back into the decoder's form: the picture's units behind lengths.
      Bytes lengthPrefixed;
      for (const Bytes& unit : parts) {
        // The decoder already has the parameter sets from its format description, so only the
        // other units go into the packet.
        if (isParameterSet(nalType(unit, hevc), hevc)) continue;
        auto n = static_cast<uint32_t>(unit.size());
        // The length is written as four bytes, highest first: a unit of 300 bytes is preceded by
        // 00 00 01 2C.
        lengthPrefixed.insert(lengthPrefixed.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        lengthPrefixed.insert(lengthPrefixed.end(), unit.begin(), unit.end());
      }
      auto block = media::BlockBuffer::fromBytes(std::move(lengthPrefixed));
      auto packet = media::SampleBuffer::createReadyWithDataBuffer(block.buffer, decoder->format(), {});
      ASSERT_TRUE(packet);
      media::PixelBufferRef image;
      // The image is checked straight after this call, so the test relies on the handler having
      // run by the time decode() returns.
      ASSERT_EQ(decoder->decode(*packet.sample, 0, [&](plat::Status s, media::PixelBufferRef out) {
        EXPECT_EQ(s, 0);
        image = std::move(out);
      }),
                0);
      ASSERT_NE(image, nullptr) << "frame " << frame;
      ASSERT_EQ(image->width(), size_t(kWidth));
      ASSERT_EQ(image->height(), size_t(stripes[i].h));
      // The decoded luma matches this stripe's rows of the source.
      const media::PixelBuffer& src = *pictures[size_t(frame)];
      double diff = 0;
      for (size_t y = 0; y < image->height(); ++y) {
        const uint8_t* a = image->baseAddressOfPlane(0) + y * image->bytesPerRowOfPlane(0);
        // Row 0 of the second stripe is compared with row 400 of the source.
        const uint8_t* b = src.baseAddressOfPlane(0) + (y + size_t(stripes[i].y)) * src.bytesPerRowOfPlane(0);
        for (size_t x = 0; x < image->width(); ++x) diff += std::abs(int(a[x]) - int(b[x]));
      }
      // The mean difference per luma sample. Reading the wrong stripe would be 400 rows off, a
      // shift of 400 % 192 = 16 levels, and the wrong frame 8 levels, so both would exceed the
      // limit of 6 while ordinary coding loss stays below it.
      diff /= double(image->width() * image->height());
      EXPECT_LT(diff, 6.0) << "frame " << frame;
    }
  }
}

// 4:4:4 is paired with HEVC alone because the encoders refuse it for H.264. The last argument
// names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Codecs, StripeEncodeTest,
                         ::testing::Values(Case{"H264", "h264", false}, Case{"Hevc", "hevc", false},
                                           Case{"HevcMain444", "hevc", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pelio
