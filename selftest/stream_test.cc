// The stream self-test: a real sender without a display. It announces a
// 3024 × 1890 two-stripe run on the sender's socket and streams synthetic
// frames at 120 per second through a real pipeline and stripe encoders,
// with bursts of moving noise between still periods when asked, so that the
// pipeline's sharpening bursts run. The sender's acknowledgements and
// requests reach the pipeline through the link's reader, as in a session.
// Runs on the main thread; each frame is handed to the pipeline's queue
// synchronously, so at most one frame is in its intake at a time.

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/json_output.h"
#include "agent/log.h"
#include "agent/time_base.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/pixel_buffer_pool.h"
#include "selftest/locked_pixels.h"
#include "selftest/self_test_end.h"
#include "selftest/self_test_text.h"
#include "selftest/self_tests.h"
#include "selftest/stream_test_picture.h"
#include "stream/link_msg.h"
#include "stream/sharpen_plan.h"
#include "stream/stream_link.h"
#include "stream/stream_pipeline.h"
#include "stream/stripe_encoders.h"

namespace pelio {

namespace {

constexpr std::string_view kPrefix = "stream selftest: ";
constexpr std::string_view kUsage =
    "stream selftest: usage: --selftest-stream CODEC SECONDS SOCKET [BURST_PERIOD_S [SHARPEN_PLAN]]";
constexpr std::string_view kNoSender = "no pelio-send at ";
constexpr double kConnectSeconds = 10;
constexpr double kPhaseGapSeconds = 2;
constexpr double kWindDownSeconds = 0.2;
constexpr double kBitrate = 3e7;
constexpr int64_t kMaxKeyInterval = 100'000;
// Rows of the per-frame log: 130 per second of the run (120 frames and the
// pipeline's repeats and sharpening frames), plus a margin.
constexpr double kLogRowsPerSecond = 130;
constexpr int64_t kLogMarginRows = 1000;
// Past this a product is no longer an int64.
constexpr double kIntegerLimit = 9.2e18;
const std::vector<StripeSpec> kStripes = {{0, 960}, {960, 930}};

struct StreamTestArgs {
  std::string codec;
  double seconds = 0;
  std::string socket;
  double burstPeriodS = 0;  // 0: no bursts
  std::string plan = std::string(defaultSharpen);
};

// A duration or period of the command line: a finite number, not negative
// (a negative one would size the frame log below zero).
std::optional<double> lengthOfTime(const std::string& text) {
  auto v = parseNumber(text);
  return v && *v >= 0 ? v : std::nullopt;
}

StreamTestArgs parseArgs(const std::vector<std::string>& arguments) {
  if (arguments.size() < 3) failSelfTest(kUsage);
  StreamTestArgs a;
  a.codec = arguments[0];
  a.socket = arguments[2];
  auto seconds = lengthOfTime(arguments[1]);
  if (!seconds) failSelfTest(std::string(kPrefix) + "duration \"" + arguments[1] + "\" is not a number of seconds");
  a.seconds = *seconds;
  if (arguments.size() > 3) {
    auto period = lengthOfTime(arguments[3]);
    if (!period) {
      failSelfTest(std::string(kPrefix) + "burst period \"" + arguments[3] + "\" is not a number of seconds");
    }
    a.burstPeriodS = *period;
  }
  if (arguments.size() > 4) a.plan = arguments[4];
  return a;
}

// The whole part of seconds × perSecond (+ margin), or the failure line.
int64_t countFor(double seconds, double perSecond, int64_t margin, std::string_view what) {
  const double product = std::trunc(seconds * perSecond);
  if (!std::isfinite(product) || product < 0 || product > kIntegerLimit - static_cast<double>(margin))
    failSelfTest(std::string(kPrefix) + std::string(what) + " for " + std::to_string(seconds) + " s is out of range");
  return static_cast<int64_t>(product) + margin;
}

plat::Bytes configurationBody(const std::string& codec) {
  plat::Array stripes;
  for (const StripeSpec& s : kStripes) stripes.emplace_back(plat::Dict{{"y", s.y}, {"h", s.h}});
  const std::string text = jsonString(plat::Value(plat::Dict{{"codec", codec},
                                                             {"width", kStreamTestWidth},
                                                             {"height", kStreamTestHeight},
                                                             {"stripes", std::move(stripes)},
                                                             {"selftest", true}}));
  return plat::Bytes(text.begin(), text.end());
}

// Sleeps in steps of 200 µs until the host tick count reaches `deadline`.
void waitUntilTick(uint64_t deadline) {
  while (now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

uint64_t frameTick(uint64_t start, uint64_t n) { return start + secondsToTicks(static_cast<double>(n) / kStreamTestFps); }

// Step 10: the frames, paced at 120 per second from the first one's start.
void streamFrames(StreamPipeline& p, plat::media::PixelBufferPool& pool, int64_t frames, const StreamTestArgs& a,
                  const StreamTestNoise* noise) {
  const uint64_t start = now();
  for (int64_t i = 0; i < frames; ++i) {
    const auto n = static_cast<uint64_t>(i);
    if (a.burstPeriodS > 0 && inStillPeriod(n, a.burstPeriodS)) {
      waitUntilTick(frameTick(start, n));
      continue;
    }
    auto made = pool.createBuffer();
    if (!made) failSelfTest(std::string(kPrefix) + "no pixel buffer from the pool for frame " + std::to_string(n));
    const plat::media::PixelBufferRef& pb = made.buffer;
    {
      LockedPixels locked(*pb, plat::media::kLockReadWrite);
      if (!locked)
        failSelfTest(std::string(kPrefix) + "the pixel buffer of frame " + std::to_string(n) + " does not lock");
      drawStreamTestFrame(*pb, n, noise);
    }
    waitUntilTick(frameTick(start, n));
    const uint64_t arrival = now();
    p.q().sync([&] { p.handle(pb, 0, arrival, 0); });
  }
}

[[noreturn]] void run(const StreamTestArgs& a) {
  auto link = StreamLink::connect(a.socket, kConnectSeconds, [] { return false; });
  if (!link) {
    sayLine(std::string(kNoSender) + a.socket);
    endSelfTest(1);
  }
  auto enc = StripeEncoders::create(a.codec, kStreamTestWidth, kStripes, kBitrate, 0, kMaxKeyInterval, false, false);
  if (!enc) endSelfTest(1);

  const int64_t logRows = countFor(a.seconds, kLogRowsPerSecond, kLogMarginRows, "the frame log");
  auto p = StreamPipeline::create(enc, link, kStreamTestWidth, 2.0, nullptr, logRows);
  p->setFrameIntervalS(1.0 / kStreamTestFps);
  const bool bursts = a.burstPeriodS > 0;
  if (bursts) {
    p->setSharpen(SharpenPlan::parse(a.plan));
    p->setSplitByContent(true);
  }
  link->startReader();
  link->send(LinkMsg::config, configurationBody(a.codec));

  auto pool = plat::media::PixelBufferPool::create(plat::media::kPixelFormat420v, kStreamTestWidth, kStreamTestHeight,
                                                   0, {{"IOSurfaceProperties", plat::Dict{}}});
  if (!pool) failSelfTest(std::string(kPrefix) + "no pixel buffer pool (status " + std::to_string(pool.status) + ")");
  p->sendPhase(1);

  std::optional<StreamTestNoise> noise;
  if (bursts) noise = StreamTestNoise::random();
  const int64_t frames = countFor(a.seconds, kStreamTestFps, 0, "the frame count");
  log(std::string(kPrefix) + a.codec + " " + std::to_string(frames) + " frames to " + a.socket);
  streamFrames(*p, *pool.pool, frames, a, noise ? &*noise : nullptr);

  p->sendPhase(3);
  std::this_thread::sleep_for(std::chrono::duration<double>(kPhaseGapSeconds));
  p->sendPhase(4);

  // The stop procedure marks the pipeline stopping on its queue; without a
  // capture stream it only drops a frame still waiting in the mailbox.
  p->abandonCapture();
  p->q().sync([] {});
  std::this_thread::sleep_for(std::chrono::duration<double>(kWindDownSeconds));
  enc->finish();
  link->send(LinkMsg::end, {});
  link->finish();

  sayLine(jsonString(plat::Value(plat::Dict{{"pipeline", p->counters()}, {"encoders", enc->report()}})));
  endSelfTest(0);
}

}  // namespace

void selfTestStream(const std::vector<std::string>& arguments) { run(parseArgs(arguments)); }

}  // namespace pelio
