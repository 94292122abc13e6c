// The bitrate self-test: stripe encoders for a 3840 × 2160 picture encode a
// desktop switch between two synthetic desktops for 3 s at each asked rate,
// one frame at a time, and report the rate each run achieved in total and
// per stripe, measured against 60-fps media time.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/json_output.h"
#include "agent/log.h"
#include "agent/time_base.h"
#include "platform/media/pixel_buffer_pool.h"
#include "platform/runtime/group.h"
#include "selftest/bitrate_run.h"
#include "selftest/frame.h"
#include "selftest/locked_pixels.h"
#include "selftest/render_desktop.h"
#include "selftest/self_test_end.h"
#include "selftest/self_test_text.h"
#include "selftest/self_tests.h"
#include "stream/pts_clock.h"
#include "stream/stream_pipeline.h"
#include "stream/stripe_spec.h"
#include "stream/stripe_encoders.h"

namespace pelio {

namespace {

namespace media = plat::media;

constexpr std::string_view kName = "bitrate selftest";
constexpr double kSlotSeconds = 3;
// The pause after each frame leaves the encoders' threads idle for a moment,
// as a 60-Hz source would; the rates follow media time either way.
constexpr double kPauseSeconds = 0.012;
constexpr uint64_t kFrameNs = 16'666'667;
// Both outputs of a frame come within milliseconds; this only keeps a
// wedged encoder from hanging the test for ever.
constexpr double kOutputSeconds = 30;

// The stream's own cut of a 2160-row picture: 1088 rows, then 1072.
const std::vector<StripeSpec> kStripes = streamStripes({}, kFrameHeight);

std::string failure(const std::string& what) { return std::string(kName) + ": " + what; }

// Encoded bytes per stripe of the current run. The output handlers add on
// the sessions' threads; the test reads and resets between runs, when no
// frame is in flight. `lock_` guards bytes_.
class StripeTally {
 public:
  explicit StripeTally(size_t stripes) : bytes_(stripes, 0) {}
  void add(size_t stripe, int64_t n) {
    std::lock_guard hold(lock_);
    bytes_[stripe] += n;
  }
  std::vector<int64_t> take() {
    std::lock_guard hold(lock_);
    std::vector<int64_t> out(bytes_.size(), 0);
    out.swap(bytes_);
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<int64_t> bytes_;
};

struct Encoding {
  StripeEncoders& enc;
  media::PixelBufferPool& pool;
  StripeTally& tally;
  PtsClock clock;
  Frame working;
  int64_t n = 0;  // frames encoded since the test began
};

// Submits both stripes of the locked picture and waits for both outputs.
void encodeStripes(Encoding& e, const media::PixelBuffer& picture, const PtsClock::Times& times) {
  plat::rt::Group group;
  for (size_t j = 0; j < kStripes.size(); ++j) {
    auto wrapped = StreamPipeline::wrapStripe(picture, kStripes[j], size_t(kFrameWidth));
    require(static_cast<bool>(wrapped), failure("stripe " + std::to_string(j) + " not wrapped (status " +
                                                std::to_string(wrapped.status) + ")"));
    group.enter();
    auto session = e.enc.session(j);
    StripeTally* tally = &e.tally;
    const plat::Status status =
        session ? session->encode(wrapped.buffer, times.pts, times.duration, plat::Dict{},
                                  [tally, j, group](plat::Status, uint32_t, media::SampleBufferRef sample) {
                                    if (sample && sample->dataBuffer())
                                      tally->add(j, int64_t(sample->dataBuffer()->dataLength()));
                                    group.leave();
                                  })
                : media::kErrInvalidSession;
    if (status != plat::kStatusOK) group.leave();
  }
  require(group.wait(kOutputSeconds), failure("no encoder output within 30 s"));
}

void encodeFrame(Encoding& e, const Frame& a, const Frame& b) {
  swipe(a, b, bitrateSwipeOffset(e.n), e.working);
  auto taken = e.pool.createBuffer();
  require(static_cast<bool>(taken), failure("no picture from the pool (status " + std::to_string(taken.status) + ")"));
  media::PixelBuffer& picture = *taken.buffer;
  LockedPixels locked(picture, media::kLockReadWrite);
  require(static_cast<bool>(locked), failure("picture not lockable"));
  require(copyFrame(e.working, picture), failure("picture has no planes to copy into"));
  e.n += 1;
  encodeStripes(e, picture, e.clock.next(uint64_t(e.n) * kFrameNs));
}

Frame render(const std::string& wallpaper, const std::vector<std::string>& lines, int64_t variant) {
  const uint64_t started = now();
  auto desktop = renderDesktop(wallpaper, lines, variant);
  require(desktop.has_value(), failure("desktop " + std::to_string(variant) + " not rendered"));
  log(std::string(kName) + ": desktop " + std::to_string(variant) + " rendered in " +
      fixedDecimals(ticksToNs(now() - started) / 1e6, 0) + " ms");
  return std::move(*desktop);
}

}  // namespace

void selfTestBitrate(const std::vector<std::string>& arguments) {
  require(arguments.size() >= 5,
          failure("usage: --selftest-bitrate <codec> <wallpaper A> <wallpaper B> <text file> <Mbit/s,...>"));
  const std::string& codec = arguments[0];
  const std::vector<std::string> lines = textLines(arguments[3]);
  const std::vector<double> rates = askedRates(arguments[4]);
  require(!rates.empty(), failure("no usable rate in \"" + arguments[4] + "\""));

  const Frame a = render(arguments[1], lines, 0);
  const Frame b = render(arguments[2], lines, 1);

  auto enc = StripeEncoders::create(codec, kFrameWidth, kStripes, rates[0] * 1e6, 0, 100000, true, false);
  if (!enc) endSelfTest(1);

  plat::Dict attributes;
  attributes["IOSurfaceProperties"] = plat::Dict{};
  auto pool = media::PixelBufferPool::create(media::kPixelFormat420v, size_t(kFrameWidth), size_t(kFrameHeight), 0,
                                             attributes);
  require(static_cast<bool>(pool), failure("no picture pool (status " + std::to_string(pool.status) + ")"));

  StripeTally tally(kStripes.size());
  Encoding e{*enc, *pool.pool, tally, PtsClock{}, a, 0};
  plat::Array records;
  const uint64_t t0 = now();
  for (size_t k = 0; k < rates.size(); ++k) {
    if (k > 0) enc->setBitrate(rates[k] * 1e6, std::nullopt);
    tally.take();
    const int64_t s = e.n;
    const uint64_t slotEnd = secondsToTicks(double(k + 1) * kSlotSeconds);
    while (now() - t0 < slotEnd) {
      encodeFrame(e, a, b);
      sleepSeconds(kPauseSeconds);
    }
    BitrateRun run{rates[k], tally.take(), e.n - s};
    sayLine(run.line(codec));
    log(std::string(kName) + ": " + run.line(codec));
    records.push_back(run.record());
  }
  enc->finish();
  plat::Dict result;
  result["runs"] = std::move(records);
  sayLine(jsonString(result));
  endSelfTest(0);
}

}  // namespace pelio
