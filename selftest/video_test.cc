// The video self-test: the validators a viewer session relies on, then two
// grey frames per codec through a real pipeline with real stripe encoders on
// the socketless link, the reset of first-frame delivery, bounded control
// calls against a blocked pipeline queue, and the order in which the queued
// work runs once the queue is free. Runs on the main thread; the pipeline's
// and the link's queues are entered synchronously from here.

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "agent/bounded_queue.h"
#include "agent/json_output.h"
#include "agent/log.h"
#include "agent/number_text.h"
#include "agent/time_base.h"
#include "display/vd_config.h"
#include "platform/capture/stream_configuration.h"
#include "platform/media/pixel_buffer.h"
#include "selftest/locked_pixels.h"
#include "selftest/self_test_end.h"
#include "selftest/self_test_text.h"
#include "selftest/self_tests.h"
#include "selftest/stream_test_picture.h"
#include "stream/capture_options.h"
#include "stream/stream_link.h"
#include "stream/stream_log.h"
#include "stream/stream_pipeline.h"
#include "stream/stripe_encoders.h"
#include "stream/stripe_spec.h"

namespace pelio {

namespace {

constexpr std::string_view kPrefix = "video selftest: ";
constexpr int64_t kWidth = 1280;
constexpr int64_t kHeight = 800;
// How long a frame may take to reach the socketless link, and how long the
// three bounded control calls against a blocked queue may take together
// (each gives up after 0.2 s).
constexpr double kDeliverySeconds = 3.0;
constexpr double kBlockedCallsSeconds = 1.2;
// The staleness the session's idle watchdog looks for.
constexpr double kStaleSeconds = 15.0;

std::string jsonText(plat::Value value) { return jsonString(value); }

// A new IOSurface-backed 420v picture of the pipeline's size; null when
// none is made.
plat::media::PixelBufferRef newPicture() {
  auto made = plat::media::PixelBuffer::create(plat::media::kPixelFormat420v, kWidth, kHeight,
                                               {{"IOSurfaceProperties", plat::Dict{}}});
  return made ? made.buffer : nullptr;
}

// Counts the passed checks; the first failed one ends the test.
class Checks {
 public:
  void check(bool ok, const std::string& what) {
    require(ok, std::string(kPrefix) + what);
    ++passed_;
  }
  int passed() const { return passed_; }

 private:
  int passed_ = 0;
};

void configurationChecks(Checks& c) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<plat::Dict, bool>> settings = {
      {{{"modes", plat::Array{plat::Array{}}}}, false},
      {{{"modes", plat::Array{plat::Array{-1, 40, 60}}}}, false},
      {{{"maxPixels", plat::Array{1}}}, false},
      {{{"wantPoints", plat::Array{1, -1}}}, false},
      {{{"hiDPI", -1}}, false},
      {{{"wantHz", inf}}, false},
      {{}, true},
  };
  for (const auto& [json, valid] : settings) {
    c.check(VDConfig(json).valid == valid, "display settings " + jsonText(json) + " valid should be " +
                                               (valid ? "true" : "false"));
  }

  const plat::cap::StreamConfiguration config = CaptureOptions{}.configuration();
  c.check(config.colorSpaceName == plat::cap::kColorSpaceSRGB, "capture colour space " + config.colorSpaceName);
  c.check(config.colorMatrix == std::string(plat::cap::kColorMatrixITU_R_709_2),
          "capture YCbCr matrix " + config.colorMatrix.value_or("none"));
  c.check(config.pixelFormat == plat::cap::kFormat420v && !config.capturesAudio,
          "capture pixel format " + plat::media::fourCharText(config.pixelFormat) + " or audio on");

  c.check(validStripeLayout(kWidth, kHeight, {{0, 400}, {400, 400}}), "two 400-row stripes refused");
  const std::vector<plat::Array> unusable = {
      {-2, 802}, {401, 399}, {800, 800}, {}, {400, 200, 200}};
  for (const plat::Array& heights : unusable) {
    const auto stripes = streamStripes(plat::Dict{{"stripeHeights", heights}}, kHeight);
    c.check(validStripeLayout(kWidth, kHeight, stripes),
            "stripeHeights " + jsonText(heights) + " gave no usable default layout");
  }
  c.check(!validStripeLayout(kWidth, kHeight, {{2, 800}}), "a stripe from row 2 accepted");
  c.check(StripeEncoders::create("h264", 640, {{0, -2}}, 3e7, 0, 100, false, false) == nullptr,
          "encoders made for a stripe of height -2");

  auto perFrame = std::make_shared<StreamLog>(2, 2);
  c.check(perFrame->claim() == 0, "a new frame log's first row is not 0");
  std::weak_ptr<StreamLog> weak = perFrame;
  perFrame.reset();
  c.check(weak.expired(), "a dropped frame log is still alive");
}

// Polls the link's first-frame flag every 1 ms until it is set or the
// limit has passed; logs the time it took beside the limit.
bool firstFrameWithin(const StreamLink& link, double seconds, const std::string& what) {
  const uint64_t start = now();
  const uint64_t deadline = start + secondsToTicks(seconds);
  while (!link.firstFrameDelivered().isSet() && now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool set = link.firstFrameDelivered().isSet();
  log(std::string(kPrefix) + what + " delivered after " + fixedDecimals(ticksToNs(now() - start) / 1e6, 1) +
      " ms (limit " + numberText(seconds * 1000) + " ms)");
  return set;
}

// Frame steps 1 to 13: two grey frames, the reset of first-frame delivery
// between them, and a late report of the old generation.
void twoFrames(Checks& c, const std::string& codec, StreamPipeline& p, StreamLink& link) {
  auto a = newPicture();
  c.check(a != nullptr, codec + ": no IOSurface-backed 420v picture A");
  int32_t code = 0;
  {
    LockedPixels locked(*a, plat::media::kLockReadWrite);
    require(bool(locked), std::string(kPrefix) + codec + ": picture A does not lock");
    fillMidGrey(*a);
    code = p.readBigCode(*a);
  }
  c.check(code == -1, codec + ": a grey picture reads frame code " + std::to_string(code));

  p.q().sync([&] { p.handle(a, 0, now(), 0); });
  c.check(firstFrameWithin(link, kDeliverySeconds, codec + " frame 1"), codec + ": frame 1 not delivered in 3 s");

  int64_t g = 0;
  link.wq().sync([&] { g = link.deliveryGeneration(); });
  p.resetFirstFrameDelivery({});
  bool stillClear = false;
  link.wq().sync([&] {
    link.delivered(0, 0, 1, g);
    stillClear = !link.firstFrameDelivered().isSet() && link.deliveryGeneration() == g + 1;
  });
  c.check(stillClear, codec + ": a delivery report of generation " + std::to_string(g) + " set the new first frame");

  auto b = newPicture();
  c.check(b != nullptr, codec + ": no IOSurface-backed 420v picture B");
  {
    LockedPixels locked(*b, plat::media::kLockReadWrite);
    require(bool(locked), std::string(kPrefix) + codec + ": picture B does not lock");
    fillMidGrey(*b);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  p.q().sync([&] { p.handle(b, 0, now(), 0); });
  c.check(firstFrameWithin(link, kDeliverySeconds, codec + " frame 2"), codec + ": frame 2 not delivered in 3 s");
}

// Frame steps 14 to 22: bounded calls give up against a blocked queue, and
// the work they queued runs in order once it is free.
void blockedQueue(Checks& c, const std::string& codec, StreamPipeline& p, StreamLink& link) {
  auto gate = std::make_shared<std::binary_semaphore>(0);
  p.q().async([gate] { gate->acquire(); });

  link.progress().mark(now() - secondsToTicks(20));
  link.requests().onAck(0, 1);
  c.check(link.progress().stale(kStaleSeconds), codec + ": the queued acknowledgement marked progress early");

  const uint64_t t0 = now();
  c.check(!p.abandonCapture(), codec + ": abandonCapture answered through a blocked queue");
  c.check(!p.takeStopError().has_value(), codec + ": takeStopError answered through a blocked queue");
  const double tookS = ticksToNs(now() - t0) / 1e9;
  log(std::string(kPrefix) + codec + " bounded calls on a blocked queue took " + fixedDecimals(tookS * 1000, 1) +
      " ms (limit " + numberText(kBlockedCallsSeconds * 1000) + " ms)");
  c.check(tookS < kBlockedCallsSeconds, codec + ": bounded calls took " + numberText(tookS) + " s");

  gate->release();
  c.check(boundedQueue<bool>(p.q(), 0.2, [] { return true; }).value_or(false),
          codec + ": the pipeline queue did not answer once free");
  c.check(!link.progress().stale(kStaleSeconds), codec + ": the acknowledgement did not mark progress");
}

void codecFrames(Checks& c, const std::string& codec) {
  auto link = std::make_shared<StreamLink>();
  auto enc = StripeEncoders::create(codec, kWidth, {{0, 400}, {400, 400}}, 2e7, 0, 100, false, false);
  if (!enc) failSelfTest("encoder " + codec);
  enc->setBitrate(std::numeric_limits<double>::infinity(), std::nullopt);
  c.check(enc->totalBitrate() == 2e7, codec + ": an infinite total changed the bitrate");
  enc->setBitrate(0, std::nullopt);
  c.check(enc->totalBitrate() == 2e7, codec + ": a total of 0 changed the bitrate");

  auto p = StreamPipeline::create(enc, link, kWidth, 2.0, nullptr, 256);
  twoFrames(c, codec, *p, *link);
  blockedQueue(c, codec, *p, *link);

  enc->finish();
  p->q().sync([] {});
  c.check(p->sentAUs() == 4, codec + ": " + std::to_string(p->sentAUs()) + " stripe AUs sent, not 4");
  c.check(p->submitErrors() == 0 && p->emptyOutputs() == 0,
          codec + ": " + std::to_string(p->submitErrors()) + " submit errors, " + std::to_string(p->emptyOutputs()) +
              " empty outputs");
  sayLine(std::string(kPrefix) + codec + " 2 frames / 4 stripe AUs delivered");
}

}  // namespace

void selfTestVideo() {
  Checks c;
  configurationChecks(c);
  for (const char* codec : {"h264", "hevc"}) codecFrames(c, codec);
  sayLine(std::string(kPrefix) + std::to_string(c.passed()) + " checks passed");
  endSelfTest(0);
}

}  // namespace pelio
