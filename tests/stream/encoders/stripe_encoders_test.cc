/*
 * Exercises StripeEncoders on the platform's fake encoder: which inputs it refuses, how it splits
 * and changes bitrates, how it configures sessions, and how it fails and shuts down. Most tests
 * build encoders, sometimes with a knob forcing a status, and then read the outcome from the log
 * of property settings, the report, readBack() or captured stderr. The property log is shared by
 * all sessions, so a test clears it right before the step it wants to measure. Session threads end
 * a little after finish(), so thread counts are awaited rather than read once.
 */
#include "stream/stripe_encoders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "agent/json_output.h"
#include "platform/core/knob.h"
#include "tests/stream/encoders/encoder_test_support.h"
#include "tests/stream/encoders/knob_after.h"

namespace pelio {
namespace {

namespace media = plat::media;
using plat::Value;
using Stripes = std::vector<StripeSpec>;

// Two even heights that touch and add up to 1080; the expected rates below follow from the shares
// 544/1080 and 536/1080.
const Stripes k1080 = {{0, 544}, {544, 536}};

// Holds the encoders made last, so that they are finished even when an assertion leaves the test
// early.
class StripeEncodersTest : public test::FakeEncoderTest {
 protected:
  void TearDown() override {
    // The pointer is null after a create that was meant to fail. Encoders the test already
    // finished may be finished again, and this has to happen before the base class takes down its
    // own setup.
    if (enc_) enc_->finish();
    test::FakeEncoderTest::TearDown();
  }
  std::shared_ptr<StripeEncoders> make(const std::string& codec = "h264", Stripes stripes = k1080,
                                       double bitrate = 20e6, double fps = 60, bool limits = true,
                                       bool chroma444 = false) {
    // Each call replaces the previous encoders, so a test that calls this repeatedly finishes the
    // old ones itself. The 600 comes out as MaxKeyFrameInterval.
    enc_ = StripeEncoders::create(codec, 1920, std::move(stripes), bitrate, fps, 600, limits, chroma444);
    return enc_;
  }
  std::shared_ptr<StripeEncoders> enc_;
};

TEST_F(StripeEncodersTest, RefusesBadLayoutsAndBitratesWithoutAMessage) {
  struct Case {
    std::string name;
    int64_t width;
    Stripes stripes;
    double bitrate;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each case breaks one rule and keeps the others where it can: 541 + 539 still touch and add up
  // to 1080, and three stripes of 360 are even and touch, so oddness and the count are what get
  // them refused.
  const std::vector<Case> cases = {
      {"odd width", 1921, k1080, 20e6},
      {"odd stripe", 1920, {{0, 541}, {541, 539}}, 20e6},
      {"stripe not where the last ends", 1920, {{0, 544}, {546, 536}}, 20e6},
      {"three stripes", 1920, {{0, 360}, {360, 360}, {720, 360}}, 20e6},
      {"no stripes", 1920, {}, 20e6},
      {"heights overflowing their sum", 1920, {{0, INT64_MAX}, {INT64_MAX, INT64_MAX}}, 20e6},
      {"bitrate 999,999", 1920, k1080, 999'999},
      {"bitrate 1,000,000,001", 1920, k1080, 1'000'000'001},
      {"bitrate NaN", 1920, k1080, nan},
      {"bitrate infinite", 1920, k1080, inf},
  };
  // One capture spans all the cases, since a refused argument must print nothing, unlike a session
  // that fails later.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    EXPECT_EQ(StripeEncoders::create("h264", c.width, c.stripes, c.bitrate, 60, 600, true, false), nullptr)
        << c.name;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(media::propertySetLog().empty()) << "no session may be made";

  // Both ends of the range are accepted, the counterpart of 999,999 and 1,000,000,001 above.
  for (double bitrate : {1'000'000.0, 1'000'000'000.0}) {
    auto enc = StripeEncoders::create("h264", 1920, k1080, bitrate, 60, 600, true, false);
    ASSERT_NE(enc, nullptr) << bitrate;
    enc->finish();
  }
}

TEST_F(StripeEncodersTest, SplitsTheBitrateByRows) {
  auto enc = make();
  ASSERT_NE(enc, nullptr);
  EXPECT_FALSE(enc->hevc());
  EXPECT_EQ(enc->stripes(), k1080);
  // 20,000,000 * 544 / 1080 is 10,074,074.07 and the other share 9,925,925.93; each is rounded to
  // a whole bit/s, and here they still add up to the total.
  EXPECT_EQ(enc->stripeBitrates(), (std::vector<double>{10'074'074, 9'925'926}));
  EXPECT_EQ(enc->weights(), (std::vector<double>{544.0 / 1080, 536.0 / 1080}));
  EXPECT_EQ(enc->totalBitrate(), 20e6);
  ASSERT_EQ(enc->sessionCount(), 2u);
  EXPECT_EQ(enc->session(0)->height(), 544);
  EXPECT_EQ(enc->session(1)->height(), 536);
  EXPECT_EQ(enc->session(1)->width(), 1920);
  EXPECT_EQ(enc->session(0)->codec(), media::kCodecH264);
  // An index past the last stripe gives null, so callers can probe without checking the count
  // first.
  EXPECT_EQ(enc->session(2), nullptr);
  EXPECT_EQ(readBack(media::kPropAverageBitRate, *enc->session(1)), "9925926");
}

TEST_F(StripeEncodersTest, CodecTextSelectsHevcOnlyWhenExactlyHevc) {
  // Any other text, the upper-case one and the empty one included, falls back to H.264 instead of
  // being refused.
  for (auto [codec, hevc] : std::vector<std::pair<std::string, bool>>{
           {"hevc", true}, {"h264", false}, {"HEVC", false}, {"", false}}) {
    auto enc = StripeEncoders::create(codec, 1280, {{0, 720}}, 8e6, 60, 600, false, false);
    ASSERT_NE(enc, nullptr) << codec;
    EXPECT_EQ(enc->hevc(), hevc) << codec;
    EXPECT_EQ(enc->session(0)->codec(), hevc ? media::kCodecHEVC : media::kCodecH264) << codec;
    enc->finish();
  }
}

TEST_F(StripeEncodersTest, SetsThePropertiesInTheirOrder) {
  struct Case {
    std::string name;
    std::string codec;
    double fps;
    bool limits, chroma444;
    std::vector<std::string> keys;
  };
  // The second case turns off three inputs and loses three of the eleven keys: DataRateLimits
  // without limits, ExpectedFrameRate at 0 fps and ProfileLevel for 4:2:0. The order of the rest
  // stays the same.
  const std::vector<Case> cases = {
      {"everything", "hevc", 60, true, true,
       {"RealTime", "AllowFrameReordering", "AverageBitRate", "DataRateLimits", "EnableLTR", "ProfileLevel",
        "MaxKeyFrameInterval", "ExpectedFrameRate", "ColorPrimaries", "TransferFunction", "YCbCrMatrix"}},
      {"no limits, no frame rate, 4:2:0", "h264", 0, false, false,
       {"RealTime", "AllowFrameReordering", "AverageBitRate", "EnableLTR", "MaxKeyFrameInterval",
        "ColorPrimaries", "TransferFunction", "YCbCrMatrix"}},
  };
  for (const auto& c : cases) {
    media::clearPropertySetLog();
    auto enc = make(c.codec, k1080, 20e6, c.fps, c.limits, c.chroma444);
    ASSERT_NE(enc, nullptr) << c.name;
    for (size_t i = 0; i < 2; ++i) {
      auto records = test::settingsOf(*enc->session(i));
      EXPECT_EQ(test::keysOf(records), c.keys) << c.name << " stripe " << i;
      for (const auto& r : records) EXPECT_EQ(r.status, 0) << c.name << " " << r.key;
    }
    enc->finish();
  }
  // The values, on the first stripe of the last encoders made with everything.
  media::clearPropertySetLog();
  auto enc = make("hevc", k1080, 20e6, 60, true, true);
  ASSERT_NE(enc, nullptr);
  auto records = test::settingsOf(*enc->session(0));
  // Stops here on a wrong count, as the loop below indexes the records by position.
  ASSERT_EQ(records.size(), 11u);
  // In the order of the keys above. The limit is one and a half times the rate in bytes, over one
  // second: 10,074,074 * 1.5 / 8 = 1,888,888.875, cut to 1,888,888.
  const std::vector<Value> values = {
      Value(true),
      Value(false),
      Value(10'074'074.0),
      Value(plat::Array{Value(int64_t{1'888'888}), Value(1.0)}),
      Value(true),
      Value("HEVC_Main444_AutoLevel"),
      Value(int64_t{600}),
      Value(60.0),
      Value("ITU_R_709_2"),
      Value("ITU_R_709_2"),
      Value("ITU_R_709_2"),
  };
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(records[i].value, values[i]) << records[i].key;
}

TEST_F(StripeEncodersTest, ReportDescribesEverySession) {
  auto enc = make("h264", k1080, 20e6, 60, true, false);
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(enc->report().size(), 2u);
  const Value& row = enc->report()[1];
  EXPECT_EQ(*row.find("y"), Value(544));
  EXPECT_EQ(*row.find("h"), Value(536));
  EXPECT_EQ(*row.find("prepare"), Value(0));
  EXPECT_EQ(*row.find("encoderID"), Value("platform.fake"));
  EXPECT_EQ(*row.find("enableLTR"), Value("1"));
  EXPECT_EQ(*row.find("averageBitRate"), Value("9925926"));
  EXPECT_EQ(*row.find("expectedFrameRate"), Value("60"));
  EXPECT_EQ(*row.find("usingHardware"), Value("1"));
  const std::string* cores = row.find("numberOfCores")->asString();
  ASSERT_NE(cores, nullptr);
  // The number of cores depends on the machine, so only a lower bound can be checked.
  EXPECT_GE(std::stoi(*cores), 1);
  const plat::Dict* statuses = row.find("setProperty")->asDict();
  ASSERT_NE(statuses, nullptr);
  // Ten rather than eleven, because ProfileLevel is not set for 4:2:0.
  EXPECT_EQ(statuses->size(), 10u);
  for (const auto& [key, status] : *statuses) EXPECT_EQ(status, Value(0)) << key;
  EXPECT_EQ(statuses->count("DataRateLimits"), 1u);
  // The session's result carries the report as JSON unchanged.
  EXPECT_NE(jsonString(Value(enc->report())).find("\"averageBitRate\":\"9925926\""), std::string::npos);

  // At 0 fps the frame rate is never set, so reading it back finds no value.
  auto noFps = StripeEncoders::create("h264", 1280, {{0, 720}}, 8e6, 0, 600, false, false);
  ASSERT_NE(noFps, nullptr);
  EXPECT_EQ(*noFps->report()[0].find("expectedFrameRate"), Value("nil"));
  noFps->finish();
}

TEST_F(StripeEncodersTest, ReadBackTexts) {
  // A bare session with just two properties set, so that ExpectedFrameRate has nothing to report
  // and reads as "nil".
  auto made = media::CompressionSession::create(64, 64, media::kCodecH264);
  ASSERT_TRUE(made);
  media::CompressionSession& s = *made.session;
  ASSERT_EQ(s.setProperty(media::kPropAverageBitRate, 1.5e6), 0);
  ASSERT_EQ(s.setProperty(media::kPropEnableLTR, true), 0);
  struct Case {
    std::string knob;  // "" for none
    std::string_view key;
    std::string text;
  };
  // The texts cover the three outcomes of a read: a value, with whole numbers printed without
  // decimals and true as 1; no value, "nil"; and an error with its status.
  const std::vector<Case> cases = {
      {"", media::kPropAverageBitRate, "1500000"},
      {"", media::kPropEnableLTR, "1"},
      {"", media::kPropExpectedFrameRate, "nil"},
      {"", "NoSuchProperty", "err -12900"},
      {"nil", media::kPropEnableLTR, "nil"},
      {"-12345", media::kPropEnableLTR, "err -12345"},
      {"fail", media::kPropEncoderID, "err -12900"},
  };
  for (const auto& c : cases) {
    // Good for one read, so the forced result is used up by this case and does not reach the next
    // one.
    if (!c.knob.empty()) plat::knob::set("media.enc.copy." + std::string(c.key), c.knob, 1);
    EXPECT_EQ(readBack(c.key, s), c.text) << c.key << " " << c.knob;
  }
  s.invalidate();
  // An invalidated session answers with an error status, which also ends up as text.
  EXPECT_EQ(readBack(media::kPropEnableLTR, s), "err -12903");
}

TEST_F(StripeEncodersTest, FailedSessionsGiveNoEncodersAndOneLogLine) {
  struct Case {
    std::string knob, value;
    std::string logged;  // the whole line's text after the time stamp and pid
  };
  // Creation failures log their status; "nullSession" logs 0, as the call succeeds but yields no
  // session. Configuration failures log the session's report, so the status is looked for behind
  // the property's name.
  const std::vector<Case> cases = {
      {"media.enc.create", "-12904", "stripe session create failed -12904"},
      {"media.enc.create", "nullSession", "stripe session create failed 0"},
      {"media.enc.h264", "unavailable", "stripe session create failed -12908"},
      {"media.enc.set.RealTime", "-12900", "\"RealTime\":-12900"},
      {"media.enc.set.AllowFrameReordering", "-12902", "\"AllowFrameReordering\":-12902"},
      {"media.enc.set.AverageBitRate", "-12902", "\"AverageBitRate\":-12902"},
      {"media.enc.prepare", "-12912", "\"prepare\":-12912"},
  };
  for (const auto& c : cases) {
    plat::knob::set(c.knob, c.value);
    testing::internal::CaptureStderr();
    EXPECT_EQ(make(), nullptr) << c.knob;
    std::string err = testing::internal::GetCapturedStderr();
    plat::knob::clear(c.knob);
    EXPECT_NE(err.find(c.logged), std::string::npos) << c.knob << ": " << err;
    size_t lines = std::count(err.begin(), err.end(), '\n');
    // One line although there are two stripes: the first failure ends the attempt.
    EXPECT_EQ(lines, 1u) << c.knob << ": " << err;
    // An expected text that starts with a quote marks the configuration failures, whose line must
    // also carry the report as JSON.
    if (c.logged.front() == '"') {
      EXPECT_NE(err.find("] stripe session configuration failed: {\"averageBitRate\":"), std::string::npos)
          << err;
    }
    EXPECT_EQ(test::awaitEncoderThreads(0), 0) << c.knob;
  }
}

TEST_F(StripeEncodersTest, OptionalPropertiesMayFail) {
  // Unlike RealTime, AllowFrameReordering and AverageBitRate, a refusal of these is recorded in
  // the report and the encoders are still made.
  for (const char* key : {"DataRateLimits", "EnableLTR", "MaxKeyFrameInterval", "ExpectedFrameRate",
                          "ColorPrimaries", "TransferFunction", "YCbCrMatrix"}) {
    plat::knob::set(std::string("media.enc.set.") + key, "-12900");
    auto enc = make();
    plat::knob::clear(std::string("media.enc.set.") + key);
    ASSERT_NE(enc, nullptr) << key;
    EXPECT_EQ(*enc->report()[0].find("setProperty")->find(key), Value(-12900)) << key;
    enc->finish();
  }
}

// The second stripe's failure must not leave the first stripe's session
// running: its output thread goes once the encoders give up.
TEST_F(StripeEncodersTest, SecondStripeFailureEndsTheFirstStripesSession) {
  for (const char* knob : {"media.enc.prepare", "media.enc.create"}) {
    media::clearPropertySetLog();
    // Skips one consuming read: the first stripe's read finds nothing and the second stripe's gets
    // -12904.
    test::setKnobAfter(knob, "-12904", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(make(), nullptr) << knob;
    std::string err = testing::internal::GetCapturedStderr();
    // The entry has no limit on its uses and would otherwise also fail the make() after the loop.
    plat::knob::clear(knob);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The first stripe's session was made and fully configured.
    auto realTime = test::settingsOfKey(media::kPropRealTime);
    // Only a lower bound, since with a failing create the second stripe has no session to
    // configure, while with a failing prepare it does have one.
    ASSERT_GE(realTime.size(), 1u) << knob;
    EXPECT_EQ(test::awaitEncoderThreads(0), 0) << knob;
  }
  // The same check sees the threads of encoders that live.
  auto enc = make();
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(test::awaitEncoderThreads(2), 2);
  enc->finish();
  EXPECT_EQ(test::awaitEncoderThreads(0), 0);
}

TEST_F(StripeEncodersTest, FourFourFourNeedsHevc) {
  testing::internal::CaptureStderr();
  // Here a refused ProfileLevel is fatal: H.264 has no profile the encoder accepts for this, and
  // streaming 4:2:0 instead would not be what was asked for.
  EXPECT_EQ(make("h264", k1080, 20e6, 60, true, true), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("stripe session configuration failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("\"ProfileLevel\":-12902"), std::string::npos) << err;

  auto enc = make("hevc", k1080, 20e6, 60, true, true);
  ASSERT_NE(enc, nullptr);
  auto picture = media::PixelBuffer::create(media::kPixelFormat444v, 1920, 544);
  ASSERT_TRUE(picture);
  // The handler runs on the session's thread and writes to this local; waiting on the future below
  // keeps it alive until then.
  std::promise<plat::Status> out;
  ASSERT_EQ(enc->session(0)->encode(picture.buffer, plat::clock::TimeValue::make(1, 60),
                                     plat::clock::TimeValue::make(1, 60), {},
                                     [&](plat::Status s, uint32_t, media::SampleBufferRef) { out.set_value(s); }),
            0);
  EXPECT_EQ(out.get_future().get(), 0);
}

TEST_F(StripeEncodersTest, DataRateLimits) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double bitrate;
    int64_t bytes;
  };
  // 20,000,000 * 1.5 / 8 is 3,750,000 bytes, and 1 bit/s gives 0.1875, cut to 0. NaN becomes 0,
  // and results outside int64_t are clamped. The long literal is 2^63 as a double, so that case
  // lands at the very edge, where a plain cast would already be undefined.
  const std::vector<Case> cases = {
      {20e6, 3'750'000},
      {10'074'074, 1'888'888},
      {1, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {inf, INT64_MAX},
      {1e300, INT64_MAX},
      {9223372036854775807.0 / 1.5 * 8, INT64_MAX},
      {-inf, INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripeEncoders::limits(c.bitrate), (plat::Array{Value(c.bytes), Value(1.0)})) << c.bitrate;
  }
}

TEST_F(StripeEncodersTest, SetBitrate) {
  auto enc = make();
  ASSERT_NE(enc, nullptr);
  struct Step {
    std::string name;
    std::optional<double> total;
    std::optional<std::vector<double>> weights;
    std::vector<double> rates;  // afterwards
    size_t settings;            // AverageBitRate settings it makes
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double big = std::numeric_limits<double>::max();
  // The steps build on each other: each starts from the total, weights and rates the one before it
  // left.
  const std::vector<Step> steps = {
      {"total below the range", 500'000, std::nullopt, {10'074'074, 9'925'926}, 0},
      {"total above the range", 1'000'000'001, std::nullopt, {10'074'074, 9'925'926}, 0},
      {"nothing at all", std::nullopt, std::nullopt, {10'074'074, 9'925'926}, 0},
      {"new weights", std::nullopt, std::vector<double>{0.6, 0.4}, {12'000'000, 8'000'000}, 2},
      {"a zero weight", std::nullopt, std::vector<double>{1, 0}, {12'000'000, 8'000'000}, 0},
      {"a NaN weight", std::nullopt, std::vector<double>{nan, 1}, {12'000'000, 8'000'000}, 0},
      {"one weight too few", std::nullopt, std::vector<double>{1}, {12'000'000, 8'000'000}, 0},
      {"weights summing to infinity", std::nullopt, std::vector<double>{big, big}, {12'000'000, 8'000'000}, 0},
      {"the same split unnormalised", std::nullopt, std::vector<double>{3, 2}, {12'000'000, 8'000'000}, 0},
      {"a new total", 30e6, std::nullopt, {18'000'000, 12'000'000}, 2},
      {"a new split of a new total", 30'000'002, std::vector<double>{1, 1}, {15'000'001, 15'000'001}, 2},
      {"a move of 1 bit/s is none", 30'000'004, std::nullopt, {15'000'001, 15'000'001}, 0},
      {"a move of 2 bit/s", 30'000'006, std::nullopt, {15'000'003, 15'000'003}, 2},
      {"halves round away from zero", 1'000'001, std::nullopt, {500'001, 500'001}, 2},
  };
  int64_t calls = 0;
  for (const auto& s : steps) {
    media::clearPropertySetLog();
    enc->setBitrate(s.total, s.weights);
    ++calls;
    EXPECT_EQ(enc->stripeBitrates(), s.rates) << s.name;
    // Every call counts as a change, also those that are refused or alter no rate.
    EXPECT_EQ(enc->bitrateChanges(), calls) << s.name;
    auto settings = test::settingsOfKey(media::kPropAverageBitRate);
    EXPECT_EQ(settings.size(), s.settings) << s.name;
    // A rate and its limit are written together, so a session never keeps the limit of an older
    // rate.
    EXPECT_EQ(test::settingsOfKey(media::kPropDataRateLimits).size(), s.settings) << s.name;
  }
  // Each changed session gets its own rate and limit.
  media::clearPropertySetLog();
  // The first stripe gets 60 % of 20,000,000, and its limit is 12,000,000 * 1.5 / 8 = 2,250,000
  // bytes.
  enc->setBitrate(20e6, std::vector<double>{0.6, 0.4});
  auto first = test::settingsOf(*enc->session(0));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].value, Value(12'000'000.0));
  EXPECT_EQ(first[1].value, Value(plat::Array{Value(int64_t{2'250'000}), Value(1.0)}));

  // Finished encoders keep their books but touch no session.
  enc->finish();
  media::clearPropertySetLog();
  enc->setBitrate(40e6, std::vector<double>{1, 3});
  EXPECT_EQ(enc->totalBitrate(), 40e6);
  // Weights are stored normalised: 1 and 3 become a quarter and three quarters.
  EXPECT_EQ(enc->weights(), (std::vector<double>{0.25, 0.75}));
  // These are the rates last given to live sessions, so they stay even though the total and the
  // weights have moved on.
  EXPECT_EQ(enc->stripeBitrates(), (std::vector<double>{12'000'000, 8'000'000}));
  // Two more calls since the loop, one before finish() and one after it.
  EXPECT_EQ(enc->bitrateChanges(), calls + 2);
  EXPECT_TRUE(media::propertySetLog().empty());
}

TEST_F(StripeEncodersTest, BudgetAndRatesAsJson) {
  auto enc = make();
  ASSERT_NE(enc, nullptr);
  // Bit/s times seconds over 8 gives bytes, about 20,988 for the first stripe at 60 fps.
  EXPECT_DOUBLE_EQ(enc->frameBudget(0, 1.0 / 60), 10'074'074.0 / 60 / 8);
  EXPECT_DOUBLE_EQ(enc->frameBudget(1, 0.5), 9'925'926.0 * 0.5 / 8);
  // The index is signed, and one outside the stripes gives a budget of 0, below as well as above.
  EXPECT_EQ(enc->frameBudget(2, 1.0), 0);
  EXPECT_EQ(enc->frameBudget(-1, 1.0), 0);
  EXPECT_EQ(jsonString(Value(enc->bitrateJSON())), "{\"changes\":0,\"stripeMbps\":[10.1,9.9],\"totalMbps\":20}");
  enc->setBitrate(25'050'000, std::nullopt);
  plat::Dict json = enc->bitrateJSON();
  // The total keeps its second decimal, whereas the stripes' figures are rounded to one.
  EXPECT_EQ(json["totalMbps"], Value(25.05));
  // 12,617,778 and 12,432,222 bit/s: one decimal of Mbit/s, rounded.
  EXPECT_EQ(json["stripeMbps"], Value(plat::Array{Value(12.6), Value(12.4)}));
  EXPECT_EQ(json["changes"], Value(int64_t{1}));
}

TEST_F(StripeEncodersTest, SharpenSettingsRaiseRatesAndSetTheCapOnce) {
  auto enc = make();
  ASSERT_NE(enc, nullptr);
  struct Step {
    std::string name;
    std::optional<SharpenPlan> plan;
    std::vector<double> rates;          // AverageBitRate settings, stripe order
    std::vector<int64_t> limitBytes;    // DataRateLimits settings' bytes
    std::optional<int64_t> qp;          // MaxAllowedFrameQP written to both, or none
    bool sharpQP;
  };
  // The plan's factor multiplies the normal rate, 10,074,074 * 6 = 60,444,444, and the limit
  // follows it, 60,444,444 * 1.5 / 8 = 11,333,333. A cap is lifted by writing -1, and only if one
  // is in force, which is why the third step writes no QP and the last one does.
  const std::vector<Step> steps = {
      {"a burst with a cap", SharpenPlan{false, 6, 30, 8}, {60'444'444, 59'555'556},
       {11'333'333, 11'166'666}, 30, true},
      {"a burst without cap lifts it", SharpenPlan{false, 6, 0, 8}, {60'444'444, 59'555'556},
       {11'333'333, 11'166'666}, -1, false},
      {"back to normal leaves the cap alone", std::nullopt, {10'074'074, 9'925'926},
       {1'888'888, 1'861'111}, std::nullopt, false},
      {"a cap again", SharpenPlan{true, 2.5, 28, 1}, {25'185'185, 24'814'815}, {4'722'222, 4'652'777}, 28, true},
      {"back to normal lifts it", std::nullopt, {10'074'074, 9'925'926}, {1'888'888, 1'861'111}, -1, false},
  };
  for (const auto& s : steps) {
    media::clearPropertySetLog();
    enc->sharpenSettings(s.plan);
    // Tells whether a cap is in force, not whether a burst is: the second step raises the rates
    // and still reads false.
    EXPECT_EQ(enc->sharpQP(), s.sharpQP) << s.name;
    for (size_t i = 0; i < 2; ++i) {
      auto records = test::settingsOf(*enc->session(i));
      std::vector<std::string> keys = {"AverageBitRate", "DataRateLimits"};
      // The QP comes last and is absent from the log when the step has nothing to change about it.
      if (s.qp) keys.push_back("MaxAllowedFrameQP");
      ASSERT_EQ(test::keysOf(records), keys) << s.name;
      EXPECT_EQ(records[0].value, Value(s.rates[i])) << s.name;
      EXPECT_EQ(records[1].value, Value(plat::Array{Value(s.limitBytes[i]), Value(1.0)})) << s.name;
      if (s.qp) {
        EXPECT_EQ(records[2].value, Value(*s.qp)) << s.name;
      }
    }
    // The normal rates stay the books' rates throughout.
    EXPECT_EQ(enc->stripeBitrates(), (std::vector<double>{10'074'074, 9'925'926})) << s.name;
  }
}

// Only an absurd factor reaches these; the sessions refuse the rate and the
// limit is clamped instead of overflowing.
TEST_F(StripeEncodersTest, SharpenSettingsWithExtremeFactors) {
  auto enc = make();
  ASSERT_NE(enc, nullptr);
  for (double factor : {1e300, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), -3.0}) {
    media::clearPropertySetLog();
    enc->sharpenSettings(SharpenPlan{false, factor, 0, 8});
    auto limits = test::settingsOfKey(media::kPropDataRateLimits);
    // One limit for each stripe is still written, so a refused rate does not stop the settings
    // that follow it.
    ASSERT_EQ(limits.size(), 2u) << factor;
  }
  // The normal rates must come back whatever the factors were; they are taken from the books,
  // which bursts leave untouched.
  enc->sharpenSettings(std::nullopt);
  EXPECT_EQ(readBack(media::kPropAverageBitRate, *enc->session(0)), "10074074");
}

TEST_F(StripeEncodersTest, SharpenSettingsAfterFinishOnlyKeepTheBooks) {
  auto enc = make();
  ASSERT_NE(enc, nullptr);
  enc->finish();
  media::clearPropertySetLog();
  enc->sharpenSettings(SharpenPlan{true, 6, 30, 4});
  // The cap is tracked from the plan alone, so it turns on and off again with no session to write
  // to.
  EXPECT_TRUE(enc->sharpQP());
  enc->sharpenSettings(std::nullopt);
  EXPECT_FALSE(enc->sharpQP());
  EXPECT_TRUE(media::propertySetLog().empty());
}

media::PixelBufferRef picture(int32_t height) {
  return media::PixelBuffer::create(media::kPixelFormat420v, 1920, static_cast<size_t>(height)).buffer;
}

TEST_F(StripeEncodersTest, FinishCompletesPendingFramesAndEmptiesTheSessions) {
  // The delay keeps frames pending when finish() is called; without it they might all be done by
  // then and the test would show nothing.
  plat::knob::set("media.enc.latencyMs", "20");
  auto enc = make();
  ASSERT_NE(enc, nullptr);
  // The two sessions deliver on threads of their own, so the counter must be atomic.
  std::atomic<int> outputs{0};
  int submitted = 0;
  for (int frame = 0; frame < 3; ++frame) {
    for (size_t i = 0; i < 2; ++i) {
      auto pts = plat::clock::TimeValue::make(frame, 60);
      ASSERT_EQ(enc->session(i)->encode(picture(static_cast<int32_t>(enc->stripes()[i].h)), pts,
                                        plat::clock::TimeValue::make(1, 60), {},
                                        [&](plat::Status, uint32_t, media::SampleBufferRef) { ++outputs; }),
                0);
      ++submitted;
    }
  }
  // Taken beforehand because session(0) is null after finish(); holding it lets the test see that
  // the session was invalidated and not merely dropped.
  auto first = enc->session(0);
  enc->finish();
  // All 3 * 2 = 6 frames must have reached their handlers by the time finish() returns.
  EXPECT_EQ(outputs.load(), submitted);
  EXPECT_EQ(enc->sessionCount(), 0u);
  EXPECT_EQ(enc->session(0), nullptr);
  EXPECT_FALSE(first->isValid());
  enc->finish();  // nothing left to do
  EXPECT_EQ(test::awaitEncoderThreads(0), 0);
}

// An output handler may be where the owner learns it must stop; finishing
// there must not wait for the handler itself.
TEST_F(StripeEncodersTest, FinishFromAnOutputHandlerDoesNotDeadlock) {
  auto enc = make();
  ASSERT_NE(enc, nullptr);
  std::promise<void> finished;
  auto done = finished.get_future();
  ASSERT_EQ(enc->session(1)->encode(picture(536), plat::clock::TimeValue::make(0, 60),
                                    plat::clock::TimeValue::make(1, 60), {},
                                    [&](plat::Status, uint32_t, media::SampleBufferRef) {
                                      // Called on the output thread of the session being finished.
                                      // The promise is set after it, so the future becomes ready
                                      // only if finish() returned.
                                      enc->finish();
                                      finished.set_value();
                                    }),
            0);
  // Generous: the output of one fake frame takes microseconds.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(enc->sessionCount(), 0u);
  EXPECT_EQ(test::awaitEncoderThreads(0), 0);
}

}  // namespace
}  // namespace pelio
