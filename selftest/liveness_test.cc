#include "selftest/liveness_test.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/bounded_queue.h"
#include "agent/flag.h"
#include "agent/log.h"
#include "agent/time_base.h"
#include "agent/watchdog.h"
#include "platform/capture/frame_info.h"
#include "platform/runtime/activity.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/semaphore.h"
#include "selftest/locked_pixels.h"
#include "selftest/self_test_end.h"
#include "selftest/self_test_text.h"
#include "selftest/self_tests.h"
#include "selftest/stream_test_picture.h"
#include "session/session_watchdog.h"
#include "stream/stripe_encoders.h"
#include "stream/stripe_spec.h"

namespace pelio {

namespace {

constexpr int64_t kFrameComplete = static_cast<int64_t>(plat::cap::FrameStatus::complete);
constexpr int64_t kFrameIdle = static_cast<int64_t>(plat::cap::FrameStatus::idle);

plat::media::PixelBufferRef greyPicture() {
  plat::Dict attributes;
  attributes["IOSurfaceProperties"] = plat::Dict{};
  auto made = plat::media::PixelBuffer::create(plat::media::kPixelFormat420v, kSyntheticWidth,
                                               2 * kSyntheticStripeHeight, attributes);
  require(static_cast<bool>(made), "synthetic pipeline: picture not created (status " +
                                       std::to_string(made.status) + ")");
  plat::media::PixelBuffer& pb = *made.buffer;
  {
    LockedPixels locked(pb, plat::media::kLockReadWrite);
    require(bool(locked), "synthetic pipeline: picture not lockable");
    fillMidGrey(pb);
  }
  return made.buffer;
}

// The link's count of complete frames, read on its write queue where it
// changes; nullopt when that queue did not answer in time.
std::optional<int64_t> deliveredFrames(const StreamLink& link) {
  const StreamLink* l = &link;
  return boundedQueue<int64_t>(link.wq(), [l] { return l->deliveredFrames(); });
}

double ticksToMs(uint64_t ticks) { return ticksToNs(ticks) / 1e6; }

}  // namespace

SyntheticPipeline syntheticPipeline(const std::string& codec) {
  std::vector<StripeSpec> stripes = {{0, kSyntheticStripeHeight}, {kSyntheticStripeHeight, kSyntheticStripeHeight}};
  auto enc = StripeEncoders::create(codec, kSyntheticWidth, stripes, kSyntheticBitrate, 60, 100'000, false, false);
  if (!enc) failSelfTest("encoder " + codec);
  auto pipeline = StreamPipeline::create(enc, std::make_shared<StreamLink>(), kSyntheticWidth, 2.0, nullptr,
                                         kSyntheticLogRows);
  pipeline->setReadCode(false);
  pipeline->log_().setWraps(true);
  return {pipeline, greyPicture()};
}

void feedFrame(const SyntheticPipeline& fixture) {
  fixture.pipeline->q().async([p = fixture.pipeline, pb = fixture.picture] {
    p->handle(pb, kFrameComplete, now(), std::nullopt);
  });
}

void feedIdleSample(const SyntheticPipeline& fixture) {
  fixture.pipeline->q().async([p = fixture.pipeline] { p->handle(nullptr, kFrameIdle, now(), std::nullopt); });
}

// ---- Idle watchdog ----

namespace {

constexpr double kIdleSeconds = 30.5;
constexpr double kIdleSamplePeriod = 0.05;
constexpr double kRestoreLimitSeconds = 17;

}  // namespace

void selfTestIdleWatchdog() {
  SyntheticPipeline fixture = syntheticPipeline("h264");
  const auto& pipeline = fixture.pipeline;
  auto restored = std::make_shared<Flag>();
  auto watchdog = SessionWatchdog::make(pipeline->livenessRef(), SessionWatchdog::idleSeconds,
                                        [restored] { restored->set(); });

  const uint64_t t0 = now();
  while (now() - t0 < secondsToTicks(kIdleSeconds)) {
    feedIdleSample(fixture);
    require(!watchdog->expired().isSet(),
            "idle watchdog: fired after " + fixedDecimals(ticksToMs(now() - t0) / 1000, 2) +
                " s of idle samples; an idle screen is not a stalled capture");
    sleepSeconds(kIdleSamplePeriod);
  }
  const std::optional<int64_t> delivered = deliveredFrames(*pipeline->link());
  require(delivered.has_value(), "idle watchdog: the link's write queue did not answer within 0.2 s");
  require(*delivered == 0, "idle watchdog: idle samples delivered " + std::to_string(*delivered) + " frames");
  require(!watchdog->expired().isSet(), "idle watchdog: fired during the idle phase");
  sayLine("idle watchdog: 30.5 s of idle-status samples, no frames/input, session stays alive");

  // From here neither a sample nor the heartbeat can mark the liveness.
  plat::rt::Semaphore wedge;
  pipeline->q().async([wedge] { wedge.wait(); });
  const uint64_t t1 = now();
  while (!restored->isSet() && now() - t1 < secondsToTicks(kRestoreLimitSeconds)) sleepSeconds(0.02);
  const double restoredAfterS = ticksToMs(now() - t1) / 1000;
  log("idle watchdog: restoration " + std::string(restored->isSet() ? "came" : "not seen") + " after " +
      fixedDecimals(restoredAfterS, 3) + " s of a blocked queue (limit 17 s)");
  require(watchdog->expired().isSet() && restored->isSet(),
          "idle watchdog: no independent restoration within 17 s of a blocked sample/heartbeat queue");

  // The watchdog's 2 s emergency deadline is armed now: the rest is quick.
  watchdog->cancel();
  wedge.signal();
  require(pipeline->abandonCapture(), "idle watchdog: the freed pipeline queue did not answer within 0.2 s");
  pipeline->enc()->finish();
  sayLine("idle watchdog: blocked sample/heartbeat queue triggered independent restoration within 17 s");
  endSelfTest(0);
}

// ---- Bitrate stress ----

namespace {

constexpr double kStressSeconds = 30.5;
constexpr double kStressWatchdogSeconds = 40;
constexpr char kStressReason[] = "synthetic bitrate stress";
constexpr double kFramePeriod = 1.0 / 60;
constexpr double kBitratePeriod = 0.02;
constexpr double kStallSeconds = 2;
constexpr double kDeliveryReadPeriod = 0.1;
constexpr int64_t kMinUpdates = 1000;
constexpr int64_t kMinDelivered = 500;

// One pipeline of the stress test and what the test watches of it.
struct StressLane {
  std::string codec;
  SyntheticPipeline fixture;
  int64_t delivered = 0;       // last count read on the link's write queue
  uint64_t lastGrowth = 0;     // tick of the read that saw it grow (the start before any)
  uint64_t longestGap = 0;     // ticks between growths, for the log
  uint64_t longestStale = 0;   // the progress mark's greatest age seen, for the log
};

[[noreturn]] void stalled(const StressLane& lane, int64_t updates) {
  sayLine("bitrate stress FAILED: " + lane.codec + " no complete striped frame delivered for 2 s after " +
          std::to_string(updates) + " updates");
  endSelfTest(1);
}

void checkProgress(StressLane& lane, int64_t updates) {
  SessionProgress& progress = lane.fixture.pipeline->link()->progress();
  const uint64_t t = now();
  if (const uint64_t last = progress.last(); t > last) lane.longestStale = std::max(lane.longestStale, t - last);
  if (progress.stale(kStallSeconds, t)) stalled(lane, updates);
}

// The link's progress mark is also renewed by every bitrate update, so it
// alone would pass encoders that stay silent while the rate changes; the
// count of complete frames must grow within every 2 s as well.
void checkDelivery(StressLane& lane, int64_t updates) {
  const uint64_t t = now();
  if (std::optional<int64_t> n = deliveredFrames(*lane.fixture.pipeline->link()); n && *n > lane.delivered) {
    lane.delivered = *n;
    lane.longestGap = std::max(lane.longestGap, t - lane.lastGrowth);
    lane.lastGrowth = t;
  }
  if (now() - lane.lastGrowth >= secondsToTicks(kStallSeconds)) stalled(lane, updates);
}

void finishLane(StressLane& lane, int64_t updates, int64_t submitted) {
  const auto& pipeline = lane.fixture.pipeline;
  const std::string name = "bitrate stress: " + lane.codec;
  uint64_t t = now();
  const bool answered = boundedQueue<bool>(pipeline->q(), 1.0, [] { return true; }).value_or(false);
  log(name + " pipeline queue answered " + std::string(answered ? "" : "not ") + "after " +
      fixedDecimals(ticksToMs(now() - t), 1) + " ms (limit 1000 ms)");
  require(answered, name + " pipeline queue did not answer within 1 s");
  const int64_t delivered = deliveredFrames(*pipeline->link()).value_or(0);
  const uint64_t longestGap = std::max(lane.longestGap, now() - lane.lastGrowth);
  log(name + " longest time without a new complete frame " + fixedDecimals(ticksToMs(longestGap), 1) +
      " ms (read every 100 ms; limit 2000 ms), oldest progress mark " + fixedDecimals(ticksToMs(lane.longestStale), 1) +
      " ms (limit 2000 ms), " + std::to_string(delivered) + " frames delivered (limit > 500)");
  require(updates > kMinUpdates, name + " only " + std::to_string(updates) + " bitrate updates (needs > 1000)");
  require(delivered > kMinDelivered,
          name + " only " + std::to_string(delivered) + " complete two-stripe frames (needs > 500)");
  require(pipeline->abandonCapture(), name + " abandonCapture refused (queue silent for 0.2 s)");
  plat::rt::Semaphore finished;
  plat::rt::globalQueue(plat::rt::Qos::defaultQos).async([enc = pipeline->enc(), finished] {
    enc->finish();
    finished.signal();
  });
  t = now();
  const bool inTime = finished.wait(2.0);
  log(name + " encoders finished " + std::string(inTime ? "" : "not ") + "after " +
      fixedDecimals(ticksToMs(now() - t), 1) + " ms (limit 2000 ms)");
  require(inTime, name + " encoders not finished within 2 s");
  sayLine(name + " 30.5 s, " + std::to_string(updates) + " bitrate updates, " + std::to_string(submitted) +
          " submitted frames, " + std::to_string(delivered) + " complete two-stripe frames, no 2 s stall");
}

}  // namespace

void selfTestBitrateStress() {
  Watchdog watchdog(kStressWatchdogSeconds, kStressReason);
  const plat::rt::ActivityToken activity = plat::rt::beginActivity(
      plat::rt::kActivityUserInitiated | plat::rt::kActivityLatencyCritical, kStressReason);
  std::vector<StressLane> lanes;
  for (const char* codec : {"h264", "hevc"}) lanes.push_back({codec, syntheticPipeline(codec)});

  int64_t submitted = 0;
  int64_t updates = 0;
  const uint64_t start = now();
  for (StressLane& lane : lanes) lane.lastGrowth = start;
  std::optional<uint64_t> lastFrame, lastBitrate, lastRead;
  while (now() - start < secondsToTicks(kStressSeconds)) {
    uint64_t t = now();
    if (!lastFrame || t - *lastFrame >= secondsToTicks(kFramePeriod)) {
      lastFrame = t;
      ++submitted;
      for (const StressLane& lane : lanes) feedFrame(lane.fixture);
    }
    t = now();
    if (!lastBitrate || t - *lastBitrate >= secondsToTicks(kBitratePeriod)) {
      lastBitrate = t;
      ++updates;
      const double total = static_cast<double>(updates % 60 + 10) * 1e6;
      for (const StressLane& lane : lanes) {
        if (auto onBitrate = lane.fixture.pipeline->link()->requests().onBitrate) onBitrate(total);
      }
    }
    for (StressLane& lane : lanes) checkProgress(lane, updates);
    t = now();
    if (!lastRead || t - *lastRead >= secondsToTicks(kDeliveryReadPeriod)) {
      lastRead = t;
      for (StressLane& lane : lanes) checkDelivery(lane, updates);
    }
    sleepSeconds(0.001);
  }

  for (StressLane& lane : lanes) finishLane(lane, updates, submitted);
  plat::rt::endActivity(activity);
  watchdog.cancel();
  endSelfTest(0);
}

}  // namespace pelio
