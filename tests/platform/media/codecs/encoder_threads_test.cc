// How many threads an encoder gets: the rule as a table over machines and
// live sessions, and the process-wide count the sessions feed it with, as
// the stream opens its stripes one after the other.

#include <gtest/gtest.h>

#include "platform/media/encoder_threads.h"
#include "tests/platform/media/codecs/codec_test_support.h"

namespace {

using namespace codec_test;

struct ThreadCase {
  int cores;
  int sessions;
  int threads;
};

TEST(EncoderThreads, RuleSharesTheMachineBetweenLiveSessions) {
  const std::vector<ThreadCase> cases = {
      {15, 1, 7}, {15, 2, 6}, {15, 3, 4}, {15, 4, 3},  // this project's machine
      {8, 1, 4},  {8, 2, 2},  {8, 3, 1},               // the smallest one
      {16, 1, 8}, {16, 2, 6}, {32, 1, 8}, {32, 2, 8},  // sliced threads stop paying at 8
      {4, 1, 1},  {4, 2, 1},  {2, 1, 1},  {1, 1, 1},   // never none
      {15, 0, 7}, {0, 1, 1},  {-3, -1, 1},             // nonsense counts as the least
  };
  for (const ThreadCase& c : cases) {
    EXPECT_EQ(encoderThreadsFor(c.cores, c.sessions), c.threads)
        << c.cores << " cores, " << c.sessions << " sessions";
  }
  for (int cores = 2; cores <= 64; ++cores) {
    for (int sessions = 1; sessions <= 4; ++sessions) {
      int threads = encoderThreadsFor(cores, sessions);
      EXPECT_LE(threads, cores / 2) << cores << " cores, " << sessions << " sessions";
      EXPECT_LE(threads, encoderThreadsFor(cores, sessions - 1 > 0 ? sessions - 1 : 1));
    }
  }
}

// The stream prepares stripe 1 before stripe 2 exists: stripe 1 opens as the
// only live session, and takes the two-stripe share at its first key frame.
TEST(EncoderThreads, SessionsFollowTheNumberOfLiveRealTimeSessions) {
  const int cores = machineCores();
  const int one = encoderThreadsFor(cores, 1);
  const int two = encoderThreadsFor(cores, 2);
  auto cores_of = [](CompressionSession& s) { return *s.copyProperty(kPropNumberOfCores).value->asInt(); };
  // 768 rows are enough slices and wavefront rows for 8 threads.
  constexpr int kW = 1280, kH = 768;
  for (FourCC codec : {kCodecH264, kCodecHEVC}) {
    SCOPED_TRACE(codec == kCodecHEVC ? "hevc" : "h264");
    ASSERT_EQ(LiveEncoder::count(), 0);
    auto first = makeSession(codec, kW, kH);
    ASSERT_TRUE(first);
    EXPECT_EQ(LiveEncoder::count(), 1);
    EXPECT_EQ(cores_of(*first), one);

    // A session that is not real-time shares the machine but is not counted.
    auto batch = CompressionSession::create(kW, kH, codec, {});
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch.session->prepare(), 0);
    EXPECT_EQ(LiveEncoder::count(), 1);
    EXPECT_EQ(cores_of(*batch.session), two);
    batch.session->invalidate();

    auto second = makeSession(codec, kW, kH);
    ASSERT_TRUE(second);
    EXPECT_EQ(LiveEncoder::count(), 2);
    EXPECT_EQ(cores_of(*second), two);

    Collector got;
    std::vector<PixelBufferRef> sources;
    auto submit = [&](int i, bool key) {
      Dict options;
      if (key) options[std::string(kFrameOptionForceKeyFrame)] = true;
      sources.push_back(movingPicture(kPixelFormat420v, kW, kH, i));
      ASSERT_EQ(first->encode(sources.back(), ptsOf(i), frameDuration(), options, got.handler(i)), 0);
    };
    submit(0, false);
    submit(1, false);
    ASSERT_EQ(first->completeFrames(), 0);
    EXPECT_EQ(cores_of(*first), two) << "the first key frame opened the encoder anew";

    // Stripe 2 goes; stripe 1 keeps its threads until its next key frame.
    second->invalidate();
    EXPECT_EQ(LiveEncoder::count(), 1);
    submit(2, false);
    ASSERT_EQ(first->completeFrames(), 0);
    EXPECT_EQ(cores_of(*first), two);
    submit(3, true);
    submit(4, false);
    ASSERT_EQ(first->completeFrames(), 0);
    EXPECT_EQ(cores_of(*first), one);

    // One decoder follows the stream across both reopenings.
    auto outs = got.outputs();
    ASSERT_EQ(outs.size(), 5u);
    auto dec = DecompressionSession::create(outs[0].sample->formatDescription());
    ASSERT_TRUE(dec);
    for (size_t i = 0; i < outs.size(); ++i) {
      ASSERT_TRUE(outs[i].sample) << i;
      EXPECT_EQ(notSync(*outs[i].sample), i != 0 && i != 3) << i;
      Status st = -1;
      auto image = decodeOne(*dec.session, *outs[i].sample, &st);
      ASSERT_EQ(st, 0) << i;
      ASSERT_TRUE(image) << i;
      EXPECT_GT(lumaPSNR(*image, *sources[i]), 30.0) << i;
    }
    first->invalidate();
    EXPECT_EQ(LiveEncoder::count(), 0);
  }
}

}  // namespace
