// The compression session's contract: property table, per-frame options,
// sample attachments, output-handler rules, invalidation, and the knobs the
// system's tests drive it with.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/core/knob.h"
#include "tests/platform/media/codecs/codec_test_support.h"

namespace {

using namespace codec_test;
using namespace std::chrono_literals;

// Knobs are set through free functions with no session argument, so a setting is not tied to the
// session or test that made it. Tests of the compression session derive from this fixture so that
// each one starts with no knob left over.
class CompressionTest : public ::testing::Test {
 protected:
  // Clearing belongs here and not at the end of each test body: gtest runs TearDown even after an
  // ASSERT has left the body early, so a knob that was set but not yet used up cannot change the
  // next test.
  void TearDown() override { knob::clearAll(); }
};

// ---- Property table ---------------------------------------------------------

struct SetCase {
  // One row is one setProperty call followed by one copyProperty call on the same key. The status
  // is what the set must return, and readBack is what the table must hold afterwards, whether or
  // not the set was accepted.
  const char* key;
  Value value;
  Status status;
  std::optional<Value> readBack;  // nullopt: nil
};

// The rows run top to bottom against one session, so their order matters. A refused row must read
// back the value left by the last accepted row for that key: AverageBitRate takes 10074074, then
// 5000000, and after "fast" and -1.0 are both refused it still reads 5e6. When adding a row, work
// out its readBack from the rows above it.
TEST_F(CompressionTest, PropertyTableAcceptsRejectsAndReadsBack) {
  const std::vector<SetCase> cases = {
      {"RealTime", true, 0, Value(true)},
      {"RealTime", 1, kErrParameter, Value(true)},  // kinds never convert
      {"AllowFrameReordering", false, 0, Value(false)},
      {"EnableLTR", true, 0, Value(true)},
      {"PrioritizeEncodingSpeedOverQuality", true, 0, Value(true)},
      {"AverageBitRate", 10074074.0, 0, Value(10074074.0)},
      {"AverageBitRate", 5000000, 0, Value(5e6)},  // integers are numbers too
      {"AverageBitRate", "fast", kErrParameter, Value(5e6)},
      {"AverageBitRate", -1.0, kErrParameter, Value(5e6)},
      {"ExpectedFrameRate", 60.0, 0, Value(60.0)},
      {"MaximumRealTimeFrameRate", 120.0, 0, Value(120.0)},
      {"DataRateLimits", Array{1888888, 1.0}, 0, Value(Array{1888888, 1.0})},
      {"DataRateLimits", Array{1888888}, kErrParameter, Value(Array{1888888, 1.0})},
      {"MaxKeyFrameInterval", 100000, 0, Value(100000)},
      {"MaxKeyFrameInterval", 2.5, kErrParameter, Value(100000)},
      {"ProfileLevel", "H264_High_AutoLevel", 0, Value("H264_High_AutoLevel")},
      {"ProfileLevel", "HEVC_Main444_AutoLevel", kErrParameter, Value("H264_High_AutoLevel")},
      {"ColorPrimaries", "ITU_R_709_2", 0, Value("ITU_R_709_2")},
      {"TransferFunction", "ITU_R_709_2", 0, Value("ITU_R_709_2")},
      {"YCbCrMatrix", "ITU_R_709_2", 0, Value("ITU_R_709_2")},
      {"YCbCrMatrix", "ITU_R_601_4", kErrParameter, Value("ITU_R_709_2")},
      {"MaxAllowedFrameQP", 30, 0, Value(30)},
      {"MaxAllowedFrameQP", 0, kErrParameter, Value(30)},
      {"MaxAllowedFrameQP", 52, kErrParameter, Value(30)},
      {"MaxAllowedFrameQP", 63, kErrParameter, Value(30)},
      {"MaxAllowedFrameQP", 51, 0, Value(51)},
      {"MaxAllowedFrameQP", -1, 0, std::nullopt},
      {"MaxAllowedFrameQP", 28, 0, Value(28)},
      {"MaxAllowedFrameQP", nullptr, 0, std::nullopt},
      {"MinAllowedFrameQP", 1, 0, Value(1)},
      {"MinAllowedFrameQP", 63, kErrParameter, Value(1)},
      {"MinAllowedFrameQP", -1, 0, std::nullopt},
      {"Quality", 0.75, 0, Value(0.75)},
      {"Quality", 1.5, kErrParameter, Value(0.75)},
      {"AverageBitRate", nullptr, 0, std::nullopt},
  };
  auto made = CompressionSession::create(640, 360, kCodecH264, {true, true});
  ASSERT_TRUE(made);
  auto& s = *made.session;
  // MaxAllowedFrameQP shows the three outcomes. 30 is stored; 0, 52 and 63 are refused and leave
  // 30 in place; 51 is the highest value taken. Then -1 returns 0 but clears the entry, so it
  // reads nil, and after 28 is stored a null value clears it the same way.
  for (const SetCase& c : cases) {
    // Every row goes through the same two statements, so without this trace a failure would not
    // tell which key and value caused it.
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.description());
    EXPECT_EQ(s.setProperty(c.key, c.value), c.status);
    PropertyValue back = s.copyProperty(c.key);
    // Reading a known key succeeds even when nothing is stored. Nil is reported through the empty
    // value and not through the status, which is why cleared rows also expect 0 here.
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.value, c.readBack);
  }
}

// Separates three cases that are easy to confuse: a key that can be read but not set, a key the
// session does not know, and a known key with no value yet. Both codecs are covered because the
// encoder ID differs between them.
TEST_F(CompressionTest, ReadOnlyAndUnknownKeys) {
  for (FourCC codec : {kCodecH264, kCodecHEVC}) {
    auto made = CompressionSession::create(640, 360, codec, {true, true});
    ASSERT_TRUE(made);
    auto& s = *made.session;
    EXPECT_EQ(s.copyProperty(kPropUsingHardwareAcceleratedVideoEncoder).value, Value(true));
    EXPECT_EQ(s.copyProperty(kPropEncoderID).value,
              Value(codec == kCodecHEVC ? "platform.x265" : "platform.x264"));
    auto cores = s.copyProperty(kPropNumberOfCores);
    // Asserted, not merely expected, because the next line dereferences both the optional value
    // and the optional integer inside it.
    ASSERT_TRUE(cores.value && cores.value->asInt());
    EXPECT_GE(*cores.value->asInt(), 1);
    for (auto key : {kPropUsingHardwareAcceleratedVideoEncoder, kPropEncoderID, kPropNumberOfCores}) {
      // The value true has the wrong kind for the encoder ID and the core count, yet the answer is
      // still the read-only status and not kErrParameter. Being read-only therefore takes
      // precedence over the check of the value's kind.
      EXPECT_EQ(s.setProperty(key, true), kErrPropertyReadOnly) << key;
    }
    // An unknown key gives an error on both set and copy, unlike the known but unset key at the
    // end of the loop, whose copy merely yields nil.
    EXPECT_EQ(s.setProperty("NoSuchKey", true), kErrPropertyNotSupported);
    EXPECT_EQ(s.copyProperty("NoSuchKey").status, kErrPropertyNotSupported);
    EXPECT_EQ(s.copyProperty(kPropEnableLTR).value, std::nullopt);  // unset reads nil
  }
}

// Which profiles are valid depends on the codec the session was created with, so the same string
// can be accepted by one session and refused by the other.
TEST_F(CompressionTest, ProfileLevelIsCodecSpecific) {
  auto hevc = CompressionSession::create(640, 360, kCodecHEVC, {});
  auto h264 = CompressionSession::create(640, 360, kCodecH264, {});
  ASSERT_TRUE(hevc && h264);
  EXPECT_EQ(hevc.session->setProperty(kPropProfileLevel, kProfileHEVCMainAutoLevel), 0);
  EXPECT_EQ(hevc.session->setProperty(kPropProfileLevel, kProfileHEVCMain444AutoLevel), 0);
  EXPECT_EQ(hevc.session->setProperty(kPropProfileLevel, kProfileH264HighAutoLevel), kErrParameter);
  // The H.264 profile was refused just before, so the session must still hold the last accepted
  // one, Main444, and not the earlier Main or nil.
  EXPECT_EQ(hevc.session->copyProperty(kPropProfileLevel).value, Value(kProfileHEVCMain444AutoLevel));
  EXPECT_EQ(h264.session->setProperty(kPropProfileLevel, kProfileHEVCMain444AutoLevel), kErrParameter);
  EXPECT_EQ(h264.session->setProperty(kPropProfileLevel, kProfileHEVCMainAutoLevel), kErrParameter);
}

TEST_F(CompressionTest, EverySetIsLoggedInOrder) {
  // The log is not owned by a session; its entries carry a session id instead. Sets made by
  // earlier tests would be counted without this call. The exact size of 2 checked below also means
  // that creating a session adds no entry.
  clearPropertySetLog();
  auto made = CompressionSession::create(640, 360, kCodecH264, {});
  ASSERT_TRUE(made);
  made.session->setProperty(kPropRealTime, true);
  made.session->setProperty(kPropMaxAllowedFrameQP, 0);
  auto log = propertySetLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].session, made.session->id());
  EXPECT_EQ(log[0].key, "RealTime");
  EXPECT_EQ(log[0].value, Value(true));
  EXPECT_EQ(log[0].status, 0);
  // The refused set is logged as well, with the status the caller received, so the log records
  // attempts and not just changes that took effect.
  EXPECT_EQ(log[1].key, "MaxAllowedFrameQP");
  EXPECT_EQ(log[1].status, kErrParameter);
  EXPECT_LT(log[0].order, log[1].order);
}

// Each call breaks one rule. JPEG has no encoder here and gets the missing-encoder status, while
// an odd width of 641 and a width of zero are parameter errors for a codec that is otherwise
// supported.
TEST_F(CompressionTest, CreateRejectsOtherCodecsAndOddSizes) {
  EXPECT_EQ(CompressionSession::create(640, 360, kCodecJPEG, {}).status, kErrCouldNotFindVideoEncoder);
  EXPECT_EQ(CompressionSession::create(641, 360, kCodecH264, {}).status, kErrParameter);
  EXPECT_EQ(CompressionSession::create(0, 360, kCodecH264, {}).status, kErrParameter);
}

// ---- Knobs at creation and on properties ------------------------------------

TEST_F(CompressionTest, CreationKnobs) {
  // Set without a count, this knob stays in force until cleared. It affects HEVC and leaves H.264
  // creation working, and it must be cleared before the cases that follow.
  knob::set("media.enc.hevc", "unavailable");
  EXPECT_EQ(CompressionSession::create(640, 360, kCodecHEVC, {}).status, kErrCouldNotFindVideoEncoder);
  EXPECT_TRUE(CompressionSession::create(640, 360, kCodecH264, {}));
  knob::clearAll();

  // The last argument limits how often the knob applies. With 1, the next create call returns the
  // given status and the one after it succeeds with no clearing in between.
  knob::set("media.enc.create", "-12345", 1);
  EXPECT_EQ(CompressionSession::create(640, 360, kCodecH264, {}).status, -12345);
  EXPECT_TRUE(CompressionSession::create(640, 360, kCodecH264, {}));

  // Creation can report status 0 and still hand back no session, so a caller that tests the status
  // alone would go on to use a null pointer.
  knob::set("media.enc.create", "nullSession", 1);
  auto null = CompressionSession::create(640, 360, kCodecH264, {});
  EXPECT_EQ(null.status, 0);
  EXPECT_EQ(null.session, nullptr);

  // This one reacts to the second creation flag: {true, true} is refused while {true, false} still
  // succeeds, although the knob has no count and is still set at that point.
  knob::set("media.enc.createLowLatency", "-12908");
  EXPECT_EQ(CompressionSession::create(640, 360, kCodecH264, {true, true}).status, -12908);
  EXPECT_TRUE(CompressionSession::create(640, 360, kCodecH264, {true, false}));
}

TEST_F(CompressionTest, PropertyKnobs) {
  auto made = CompressionSession::create(640, 360, kCodecH264, {});
  ASSERT_TRUE(made);
  auto& s = *made.session;
  // An injected set failure must also keep the value out of the table. The copy that follows reads
  // nil, and the repeated set succeeds because the single use has been spent.
  knob::set("media.enc.set.AverageBitRate", "-12902", 1);
  EXPECT_EQ(s.setProperty(kPropAverageBitRate, 1e6), -12902);
  EXPECT_EQ(s.copyProperty(kPropAverageBitRate).value, std::nullopt);
  EXPECT_EQ(s.setProperty(kPropAverageBitRate, 1e6), 0);

  // The copy knobs distort one read and not the stored value. 1e6 was just stored, yet this read
  // gives nil. The hardware key below likewise fails once and then reads true again.
  knob::set("media.enc.copy.AverageBitRate", "nil", 1);
  EXPECT_EQ(s.copyProperty(kPropAverageBitRate).value, std::nullopt);
  knob::set("media.enc.copy.EncoderID", "wrongKind", 1);
  // The encoder ID is normally a string. Here the value is present but of another kind, so code
  // that reads it has to check the kind as well as the presence.
  auto wrong = s.copyProperty(kPropEncoderID);
  ASSERT_TRUE(wrong.value);
  EXPECT_FALSE(wrong.value->isString());
  knob::set("media.enc.copy.UsingHardwareAcceleratedVideoEncoder", "fail", 1);
  EXPECT_NE(s.copyProperty(kPropUsingHardwareAcceleratedVideoEncoder).status, 0);
  EXPECT_EQ(s.copyProperty(kPropUsingHardwareAcceleratedVideoEncoder).value, Value(true));

  knob::set("media.enc.prepare", "-12911", 1);
  EXPECT_EQ(s.prepare(), -12911);
  EXPECT_EQ(s.prepare(), 0);
}

// ---- Frames, options, attachments -------------------------------------------

class FrameTest : public CompressionTest, public ::testing::WithParamInterface<FourCC> {};

// Runs once per codec. Frame 0 is a key frame because it is the first, and frame 5 because its
// options ask for it; the other six must be marked NotSync. The option travels with one frame, so
// frame 6 goes back to being a dependent frame.
TEST_P(FrameTest, NotSyncOnlyOffKeyFramesAndForceKeyFrameMakesOne) {
  auto session = makeSession(GetParam(), 320, 240);
  ASSERT_TRUE(session);
  Collector got;
  for (int i = 0; i < 8; ++i) {
    Dict options;
    if (i == 5) options[std::string(kFrameOptionForceKeyFrame)] = true;
    ASSERT_EQ(session->encode(movingPicture(kPixelFormat420v, 320, 240, i), ptsOf(i),
                              frameDuration(), options, got.handler(i)),
              0);
  }
  ASSERT_EQ(session->completeFrames(), 0);
  auto outs = got.outputs();
  ASSERT_EQ(outs.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(outs[i].sample);
    bool key = i == 0 || i == 5;
    EXPECT_EQ(notSync(*outs[i].sample), !key) << i;
    if (key) {
      // No NotSync entry at all on key frames.
      const auto* att = outs[i].sample->sampleAttachments();
      EXPECT_TRUE(!att || att->front().find(kSampleAttachmentNotSync) == att->front().end());
    }
    EXPECT_FALSE(ltrToken(*outs[i].sample)) << "no tokens without EnableLTR";
  }
  // Length-prefixed NAL units, no parameter sets in band.
  const Bytes& data = outs[5].sample->dataBuffer()->bytes();
  // Walks the sample unit by unit. Four big-endian bytes give the length n, then n bytes of unit
  // follow. For example, a prefix of 00 00 01 2C means n = 300, so a unit at offset 0 is followed
  // by the next prefix at 304.
  size_t at = 0;
  while (at + 4 <= data.size()) {
    size_t n = (size_t(data[at]) << 24) | (size_t(data[at + 1]) << 16) | (size_t(data[at + 2]) << 8) | data[at + 3];
    // Checked before moving on, since a wrong length, such as start codes read as a prefix, would
    // otherwise send the walk past the end of the buffer.
    ASSERT_LE(at + 4 + n, data.size());
    // HEVC keeps the unit type in six bits above the lowest bit of the first header byte, and
    // H.264 keeps it in the low five bits. So 0x26 gives type 19 for HEVC and 0x65 gives type 5
    // for H.264.
    int type = GetParam() == kCodecHEVC ? (data[at + 4] >> 1) & 0x3f : data[at + 4] & 0x1f;
    // HEVC types 32 to 34 are the VPS, SPS and PPS, and H.264 types 7 and 8 are the SPS and PPS.
    // They belong in the format description, from which a decoder is created.
    if (GetParam() == kCodecHEVC) {
      EXPECT_TRUE(type < 32 || type > 34) << type;
    } else {
      EXPECT_TRUE(type != 7 && type != 8) << type;
    }
    at += 4 + n;
  }
  // The loop also stops when one to three stray bytes remain, too few for a prefix. Only an exact
  // match shows that the units fill the whole buffer.
  EXPECT_EQ(at, data.size());
}

// With an interval of 4, key frames fall on 0 and 4, and the next would be due at 8. The interval
// becomes 0 right before frame 8, and no key frame may appear from there to 11, so 0 turns the
// periodic ones off.
TEST_P(FrameTest, KeyFrameIntervalIsKeptAndChangeable) {
  auto session = makeSession(GetParam(), 320, 240);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->setProperty(kPropMaxKeyFrameInterval, 4), 0);
  Collector got;
  for (int i = 0; i < 12; ++i) {
    if (i == 8) {
      // Drains frames 0 to 7 first, so that they are all finished under the old interval and the
      // change applies cleanly from frame 8.
      ASSERT_EQ(session->completeFrames(), 0);
      ASSERT_EQ(session->setProperty(kPropMaxKeyFrameInterval, 0), 0);
    }
    ASSERT_EQ(session->encode(movingPicture(kPixelFormat420v, 320, 240, i), ptsOf(i),
                              frameDuration(), {}, got.handler(i)),
              0);
  }
  ASSERT_EQ(session->completeFrames(), 0);
  auto outs = got.outputs();
  ASSERT_EQ(outs.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(!notSync(*outs[i].sample), i == 0 || i == 4) << i;
}

TEST_P(FrameTest, LTRTokensRiseRefreshIsDecodableAloneAndAcksAreRecorded) {
  auto session = makeSession(GetParam(), 320, 240);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->setProperty(kPropEnableLTR, true), 0);
  Collector got;
  // The source pictures are kept so that frames 4 and 5 can be compared with what was actually
  // encoded.
  std::vector<PixelBufferRef> sources;
  for (int i = 0; i < 6; ++i) {
    Dict options;
    if (i == 2) options[std::string(kFrameOptionAcknowledgedLTRTokens)] = Array{int64_t{1}, int64_t{2}};
    if (i == 4) options[std::string(kFrameOptionForceLTRRefresh)] = true;
    sources.push_back(movingPicture(kPixelFormat420v, 320, 240, i));
    ASSERT_EQ(session->encode(sources.back(), ptsOf(i), frameDuration(), options, got.handler(i)), 0);
  }
  ASSERT_EQ(session->completeFrames(), 0);
  auto outs = got.outputs();
  ASSERT_EQ(outs.size(), 6u);
  // Starting from 0 makes the first token at least 1, and the strict comparison in the loop rules
  // out repeats. Gaps between tokens are allowed.
  int64_t last = 0;
  for (const auto& o : outs) {
    auto token = ltrToken(*o.sample);
    ASSERT_TRUE(token);
    EXPECT_GT(*token, last);
    last = *token;
  }
  // The tokens were passed as an option on frame 2. The session must record them in the order
  // given, even though that frame's output is otherwise an ordinary one.
  EXPECT_EQ(session->acknowledgedTokens(), (std::vector<int64_t>{1, 2}));
  // The refresh frame is a P-frame for the link (NotSync) and yet depends on
  // nothing before it: a fresh decoder that never saw frames 0..3 decodes it
  // and the frame after it.
  EXPECT_TRUE(notSync(*outs[4].sample));
  // The decoder is built from frame 4's own format description and is fed nothing earlier. If the
  // refresh still referred to frames 0 to 3, decoding would fail or the PSNR would fall below the
  // limit.
  auto dec = DecompressionSession::create(outs[4].sample->formatDescription());
  ASSERT_TRUE(dec);
  for (int i = 4; i < 6; ++i) {
    Status st = -1;
    auto image = decodeOne(*dec.session, *outs[i].sample, &st);
    ASSERT_EQ(st, 0) << i;
    ASSERT_TRUE(image) << i;
    EXPECT_GT(lumaPSNR(*image, *sources[i]), 30.0) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, FrameTest, ::testing::Values(kCodecH264, kCodecHEVC),
                         [](const auto& info) { return info.param == kCodecHEVC ? "hevc" : "h264"; });

// One fault at a time: a height of 242 for a 240-line session, a 4:4:4 picture for a session that
// takes 4:2:0, and a null picture. Each is refused by the return value of encode itself.
TEST_F(CompressionTest, WrongPicturesAreRefusedWithoutHandler) {
  auto session = makeSession(kCodecH264, 320, 240);
  ASSERT_TRUE(session);
  Collector got;
  EXPECT_EQ(session->encode(movingPicture(kPixelFormat420v, 320, 242, 0), ptsOf(0), frameDuration(),
                            {}, got.handler(0)),
            kErrParameter);
  EXPECT_EQ(session->encode(movingPicture(kPixelFormat444v, 320, 240, 0), ptsOf(0), frameDuration(),
                            {}, got.handler(0)),
            kErrParameter);
  EXPECT_EQ(session->encode(nullptr, ptsOf(0), frameDuration(), {}, got.handler(0)), kErrParameter);
  // Draining the session makes the empty check below meaningful: a handler that had been queued by
  // mistake would have run by now. The refusals also leave the session usable.
  EXPECT_EQ(session->completeFrames(), 0);
  EXPECT_TRUE(got.outputs().empty());
}

// ---- Output handler rules ----------------------------------------------------

TEST_F(CompressionTest, HandlersRunOnceInOrderOnOneOutputThread) {
  auto session = makeSession(kCodecH264, 320, 240);
  ASSERT_TRUE(session);
  Collector got;
  constexpr int kFrames = 30;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(session->encode(movingPicture(kPixelFormat420v, 320, 240, i), ptsOf(i),
                              frameDuration(), {}, got.handler(i)),
              0);
  }
  ASSERT_EQ(session->completeFrames(), 0);
  auto outs = got.outputs();
  ASSERT_EQ(outs.size(), size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    // Outputs are listed as they arrive, while order is the index given to got.handler(i), so
    // equality means frames come back in submission order. The timestamp check then shows that
    // each handler received its own frame's sample.
    EXPECT_EQ(outs[i].order, i);
    EXPECT_EQ(outs[i].sample->presentationTime(), ptsOf(i));
  }
  auto threads = got.threads();
  for (auto id : threads) {
    // A single thread for all 30 calls means handlers of one session never overlap. It must also
    // differ from the submitting thread, so state shared between a handler and the caller needs
    // synchronisation.
    EXPECT_EQ(id, threads[0]);
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

// The caller learns about a frame from exactly one place: an error returned by encode, or the
// handler. Code that cleans up on both paths would do so twice if a refused frame also reached its
// handler.
TEST_F(CompressionTest, FailedSubmissionNeverCallsTheHandler) {
  auto session = makeSession(kCodecH264, 320, 240);
  ASSERT_TRUE(session);
  Collector got;
  knob::set("media.enc.submit", "-12911", 1);
  EXPECT_EQ(session->encode(movingPicture(kPixelFormat420v, 320, 240, 0), ptsOf(0), frameDuration(),
                            {}, got.handler(0)),
            -12911);
  EXPECT_EQ(session->encode(movingPicture(kPixelFormat420v, 320, 240, 1), ptsOf(1), frameDuration(),
                            {}, got.handler(1)),
            0);
  ASSERT_EQ(session->completeFrames(), 0);
  auto outs = got.outputs();
  ASSERT_EQ(outs.size(), 1u);
  // The single output carries index 1, so it belongs to the accepted frame and not to the refused
  // one.
  EXPECT_EQ(outs[0].order, 1);
}

TEST_F(CompressionTest, OutputKnobsShapeOneFrameEach) {
  auto session = makeSession(kCodecH264, 320, 240);
  ASSERT_TRUE(session);
  Collector got;
  auto submit = [&](int i) {
    ASSERT_EQ(session->encode(movingPicture(kPixelFormat420v, 320, 240, i), ptsOf(i),
                              frameDuration(), {}, got.handler(i)),
              0);
  };
  submit(0);
  // Nothing waits between submissions, so frame 0 may still be in progress when this knob is set.
  // The expected results rely on each one-use knob being claimed by the next submitted frame, not
  // by the next frame to reach the output thread.
  knob::set("media.enc.outStatus", "-12912", 1);
  submit(1);
  knob::set("media.enc.dropped", "1", 1);
  submit(2);
  knob::set("media.enc.noSample", "1", 1);
  submit(3);
  knob::set("media.enc.emptyData", "1", 1);
  submit(4);
  submit(5);
  ASSERT_EQ(session->completeFrames(), 0);
  auto outs = got.outputs();
  ASSERT_EQ(outs.size(), 6u);
  EXPECT_TRUE(outs[0].sample);
  EXPECT_EQ(outs[1].status, -12912);
  EXPECT_FALSE(outs[1].sample);
  EXPECT_EQ(outs[2].status, 0);
  // Masked before comparing, so that other info flags may be set without upsetting the check.
  EXPECT_EQ(outs[2].flags & kEncodeInfoFrameDropped, kEncodeInfoFrameDropped);
  EXPECT_FALSE(outs[2].sample);
  // Status 0 with no sample is a case of its own. A handler cannot take success as proof that
  // there is data, and frame 4 shows that even a sample may hold zero bytes.
  EXPECT_EQ(outs[3].status, 0);
  EXPECT_FALSE(outs[3].sample);
  ASSERT_TRUE(outs[4].sample);
  EXPECT_EQ(outs[4].sample->dataBuffer()->dataLength(), 0u);
  ASSERT_TRUE(outs[5].sample);
  EXPECT_GT(outs[5].sample->dataBuffer()->dataLength(), 0u);
}

TEST_F(CompressionTest, CompleteFramesWaitsForSlowHandlers) {
  auto session = makeSession(kCodecH264, 320, 240);
  ASSERT_TRUE(session);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(session->encode(movingPicture(kPixelFormat420v, 320, 240, i), ptsOf(i),
                              frameDuration(), {},
                              [&](Status, uint32_t, SampleBufferRef) {
                                std::this_thread::sleep_for(30ms);
                                // Counted after the sleep, so a total of 3 shows that
                                // completeFrames waits for handlers to return and not merely for
                                // them to start.
                                done.fetch_add(1);
                              }),
              0);
  }
  ASSERT_EQ(session->completeFrames(), 0);
  EXPECT_EQ(done.load(), 3);
}

TEST_F(CompressionTest, LatencyAndFinishKnobsSlowThingsDown) {
  auto session = makeSession(kCodecH264, 320, 240);
  ASSERT_TRUE(session);
  Collector got;
  knob::set("media.enc.latencyMs", "80");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(session->encode(movingPicture(kPixelFormat420v, 320, 240, 0), ptsOf(0), frameDuration(),
                            {}, got.handler(0)),
            0);
  // Waiting for the frame here also leaves completeFrames with nothing to do later, so the 100 ms
  // measured below comes from the finish knob and not from encoding.
  ASSERT_TRUE(got.waitFor(1));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 80ms);
  knob::clear("media.enc.latencyMs");
  knob::set("media.enc.finishSlowMs", "100", 1);
  t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(session->completeFrames(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST_F(CompressionTest, StallHoldsOutputsAndInvalidateDropsThem) {
  auto session = makeSession(kCodecH264, 320, 240);
  ASSERT_TRUE(session);
  Collector got;
  knob::set("media.enc.stall", "1");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(session->encode(movingPicture(kPixelFormat420v, 320, 240, i), ptsOf(i),
                              frameDuration(), {}, got.handler(i)),
              0);
  }
  // Submission succeeds during a stall; only delivery is held back. The wait must run its full 100
  // ms and report that no output arrived.
  EXPECT_FALSE(got.waitFor(1, 100));
  // Invalidation has to come before the stall is lifted. In the other order the held frames could
  // be delivered in between, and the test would no longer show that they are dropped.
  session->invalidate();
  knob::clear("media.enc.stall");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(got.outputs().empty());
}

TEST_F(CompressionTest, StallReleasedDeliversEverything) {
  auto session = makeSession(kCodecH264, 320, 240);
  ASSERT_TRUE(session);
  Collector got;
  knob::set("media.enc.stall", "1");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(session->encode(movingPicture(kPixelFormat420v, 320, 240, i), ptsOf(i),
                              frameDuration(), {}, got.handler(i)),
              0);
  }
  EXPECT_FALSE(got.waitFor(1, 50));
  knob::clear("media.enc.stall");
  // With the stall lifted, completeFrames has to deliver all three held frames before it returns,
  // so no further wait is needed.
  ASSERT_EQ(session->completeFrames(), 0);
  EXPECT_EQ(got.outputs().size(), 3u);
}

TEST_F(CompressionTest, InvalidateIsIdempotentAndLaterCallsFail) {
  auto session = makeSession(kCodecH264, 320, 240);
  ASSERT_TRUE(session);
  Collector got;
  ASSERT_EQ(session->encode(movingPicture(kPixelFormat420v, 320, 240, 0), ptsOf(0), frameDuration(),
                            {}, got.handler(0)),
            0);
  session->invalidate();
  // Frame 0 may or may not have been delivered before invalidation, so the count is 0 or 1. It is
  // noted here and compared later instead of being assumed.
  size_t seen = got.outputs().size();
  session->invalidate();
  EXPECT_FALSE(session->isValid());
  EXPECT_EQ(session->encode(movingPicture(kPixelFormat420v, 320, 240, 1), ptsOf(1), frameDuration(),
                            {}, got.handler(1)),
            kErrInvalidSession);
  EXPECT_EQ(session->setProperty(kPropRealTime, true), kErrInvalidSession);
  EXPECT_EQ(session->copyProperty(kPropRealTime).status, kErrInvalidSession);
  EXPECT_EQ(session->completeFrames(), kErrInvalidSession);
  EXPECT_EQ(session->prepare(), kErrInvalidSession);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(got.outputs().size(), seen) << "no handler after invalidate()";
}

TEST_F(CompressionTest, NoHandlerRunsAfterInvalidateReturnsUnderLoad) {
  auto session = makeSession(kCodecH264, 320, 240);
  ASSERT_TRUE(session);
  std::atomic<bool> invalidated{false};
  std::atomic<int> late{0};
  for (int i = 0; i < 20; ++i) {
    session->encode(movingPicture(kPixelFormat420v, 320, 240, i), ptsOf(i), frameDuration(), {},
                    [&](Status, uint32_t, SampleBufferRef) {
                      // The flag is raised only after invalidate() has returned, so a handler that
                      // sees it set has started too late. Reading it before the sleep keeps a
                      // handler that was already running from being counted.
                      if (invalidated.load()) late.fetch_add(1);
                      std::this_thread::sleep_for(2ms);
                    });
  }
  std::this_thread::sleep_for(5ms);
  session->invalidate();
  invalidated.store(true);
  // Twenty handlers of at least 2 ms each need about 40 ms. Waiting 60 ms gives any that were
  // wrongly left in the queue time to start and be counted.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(late.load(), 0);
}

TEST_F(CompressionTest, HandlerMayInvalidateAndDropTheLastReference) {
  auto made = CompressionSession::create(320, 240, kCodecH264, {});
  ASSERT_TRUE(made);
  // Each handler owns the holder, the holder owns the session, and the session keeps pending
  // handlers, which makes a cycle. Emptying the holder breaks it.
  auto holder = std::make_shared<CompressionSessionRef>(made.session);
  std::atomic<int> calls{0};
  // Watches for the session's destruction without prolonging its life. The direct reference in
  // made is dropped next, which leaves the holder as the test's remaining owner.
  std::weak_ptr<CompressionSession> weak = made.session;
  made.session.reset();
  for (int i = 0; i < 3; ++i) {
    (*holder)->encode(movingPicture(kPixelFormat420v, 320, 240, i), ptsOf(i), frameDuration(), {},
                      [holder, &calls](Status, uint32_t, SampleBufferRef) {
                        calls.fetch_add(1);
                        if (*holder) {
                          (*holder)->invalidate();
                          // Drops the last outside reference from inside a handler, on the
                          // session's own output thread. The session has to cope with being
                          // released there while the call is still in progress.
                          holder->reset();
                        }
                      });
  }
  // The first handler invalidates; the other two frames are discarded and
  // their handlers (which own the holder) released.
  for (int i = 0; i < 100 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls.load(), 1);
  holder.reset();
  for (int i = 0; i < 100 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
}

// ---- The fake encoder ---------------------------------------------------------

TEST_F(CompressionTest, FakeEncoderIsDeterministic) {
  // Set before the sessions are made and without a count, so both passes of the loop get the fake
  // encoder, as its ID confirms.
  knob::set("media.enc.fake", "1");
  for (FourCC codec : {kCodecH264, kCodecHEVC}) {
    auto session = makeSession(codec, 640, 360);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->copyProperty(kPropEncoderID).value, Value("platform.fake"));
    Collector got;
    for (int i = 0; i < 4; ++i) {
      Dict options;
      if (i == 2) options[std::string(kFrameOptionForceKeyFrame)] = true;
      ASSERT_EQ(session->encode(movingPicture(kPixelFormat420v, 640, 360, i), ptsOf(i),
                                frameDuration(), options, got.handler(i)),
                0);
    }
    ASSERT_EQ(session->completeFrames(), 0);
    auto outs = got.outputs();
    ASSERT_EQ(outs.size(), 4u);
    // For 640 by 360 this gives 4 + 28800 = 28804 bytes for a key frame and 4 + 3600 = 3604 for a
    // dependent one. Frame 2 is forced, so the sizes alternate: key, delta, key, delta.
    const size_t key = 4 + 640 * 360 / 8, delta = 4 + 640 * 360 / 64;
    EXPECT_EQ(outs[0].sample->totalSampleSize(), key);
    EXPECT_EQ(outs[1].sample->totalSampleSize(), delta);
    EXPECT_EQ(outs[2].sample->totalSampleSize(), key);
    EXPECT_EQ(outs[3].sample->totalSampleSize(), delta);
    EXPECT_FALSE(notSync(*outs[2].sample));
    EXPECT_TRUE(notSync(*outs[3].sample));
    auto format = outs[0].sample->formatDescription();
    EXPECT_EQ(format->dimensions(), (VideoDimensions{640, 360}));
    // HEVC carries a VPS besides the SPS and PPS that H.264 has, hence three sets against two.
    EXPECT_EQ(format->parameterSetCount(), codec == kCodecHEVC ? 3u : 2u);
  }
}

}  // namespace

namespace {

using namespace codec_test;

// Checks the levels after a full round trip, once through H.264 and once through HEVC 4:4:4,
// because the picture is converted before encoding in both cases.
TEST(CompressionBGRA, BGRAPicturesAreConvertedToVideoRangeFirst) {
  for (bool main444 : {false, true}) {
    FourCC codec = main444 ? kCodecHEVC : kCodecH264;
    auto session = makeSession(codec, 320, 240, 4e6, main444);
    ASSERT_TRUE(session);
    auto bgra = PixelBuffer::create(kPixelFormatBGRA, 320, 240);
    ASSERT_TRUE(bgra);
    for (size_t y = 0; y < 240; ++y) {
      uint8_t* row = bgra.buffer->baseAddress() + y * bgra.buffer->bytesPerRow();
      for (size_t x = 0; x < 320; ++x) {
        uint8_t v = x < 160 ? 255 : 0;  // white left half, black right half
        // Blue, green and red are equal, so the luma result depends on the range conversion and
        // not on colour weights or channel order.
        row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = v;
        row[4 * x + 3] = 255;
      }
    }
    Collector got;
    ASSERT_EQ(session->encode(bgra.buffer, ptsOf(0), frameDuration(), {}, got.handler(0)), 0);
    ASSERT_EQ(session->completeFrames(), 0);
    ASSERT_TRUE(got.outputs().at(0).sample);
    auto dec = DecompressionSession::create(got.outputs()[0].sample->formatDescription());
    ASSERT_TRUE(dec);
    auto image = decodeOne(*dec.session, *got.outputs()[0].sample);
    ASSERT_TRUE(image);
    // Row 120 is halfway down, and columns 40 and 280 are each 120 pixels from the edge at 160, so
    // blurring around that edge cannot disturb the two readings.
    const uint8_t* row = image->baseAddressOfPlane(0) + 120 * image->bytesPerRowOfPlane(0);
    // Video range maps 255 to 16 + 219 = 235 and 0 to 16. Levels passed through unconverted would
    // read 255 and 0, well outside the tolerance of 4.
    EXPECT_NEAR(row[40], 235, 4) << "white is video-range 235";
    EXPECT_NEAR(row[280], 16, 4) << "black is video-range 16";
  }
}

}  // namespace
