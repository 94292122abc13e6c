// The configuration pass: the wanted mode checked, stripes, encoders and
// pipeline made, the configuration message sent, the capture started; and
// the one retry after a resize, which puts the display back as it was before
// the request and runs the pass once more.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "agent/build_id.h"
#include "agent/number_text.h"
#include "platform/desktop/displays.h"
#include "session/session_config.h"
#include "session/session_state.h"
#include "stream/capture_start_failure.h"
#include "stream/capture_start_settings.h"
#include "stream/link_msg.h"
#include "stream/sharpen_plan.h"
#include "stream/stripe_spec.h"

namespace pelio {

namespace {

constexpr int64_t kLogRows = 8192;
constexpr int64_t kResizeMaxHz = 240;
// Without a refresh rate the guard expects 120 Hz and the pipeline paces
// repeats at 60 Hz.
constexpr double kGuardFallbackHz = 120;
constexpr double kFrameFallbackHz = 60;

enum class Pass { started, ended, encodersFailed, startFailed };

// Pixels per point; a mode without a point size counts as one (a ratio of
// infinity would reach the sender as a number JSON cannot carry).
double scaleOf(const plat::desk::Mode& mode) {
  if (mode.pointWidth == 0) return 1;
  return static_cast<double>(mode.pixelWidth) / static_cast<double>(mode.pointWidth);
}

std::vector<StripeSpec> stripesFor(const SessionState& s, int64_t height) {
  std::optional<std::vector<int64_t>> heights = s.args.integers("stripeHeights");
  if (heights && heights->size() == 1) return {StripeSpec{0, height}};
  return streamStripes(s.args.dict(), height);
}

std::optional<SharpenPlan> sharpenFor(const SessionState& s) {
  if (s.stillSlot || s.chroma444) return std::nullopt;
  return SharpenPlan::parse(s.args.text("sharpen").value_or(std::string(defaultSharpen)));
}

void configurePipeline(SessionState& s, const plat::desk::Mode& mode) {
  StreamPipeline& p = *s.pipeline;
  p.log_().setWraps(true);
  p.setReadCode(false);
  p.setGuardEnabled(s.args.boolean("halfRateGuard", SessionDefaults::halfRateGuard));
  double guardHz = mode.refreshHz > 0 ? mode.refreshHz : kGuardFallbackHz;
  p.configureHalfRate([guardHz](HalfRateGuard& g) { g.periodNs = 1e9 / guardHz; });
  p.setFrameIntervalS(1.0 / (mode.refreshHz > 0 ? mode.refreshHz : kFrameFallbackHz));
  p.setStillSlot(s.stillSlot);
  p.setStillRevision(s.stillRevision);
  p.setChroma444(s.chroma444);
  p.setSharpen(sharpenFor(s));
  p.setSharpenDelayMs(s.args.floating("sharpenDelayMs", SessionDefaults::sharpenDelayMs));
  p.setSplitByContent(s.args.boolean("splitByContent", SessionDefaults::splitByContent));
}

SessionConfig configMessage(const SessionState& s, const plat::desk::Mode& mode) {
  std::optional<SharpenPlan> plan = sharpenFor(s);
  return SessionConfig{
      .codec = s.args.text("codec", SessionDefaults::codec),
      .width = mode.pixelWidth,
      .height = mode.pixelHeight,
      .stripes = s.encoders->stripes(),
      .bitrateMbps = s.args.floating("bitrateMbps", SessionDefaults::bitrateMbps),
      .session = s.id,
      .build = buildID(),
      .showsCursor = s.args.boolean("showsCursor", SessionDefaults::showsCursor),
      .hz = mode.refreshHz,
      .pointsWidth = mode.pointWidth,
      .pointsHeight = mode.pointHeight,
      .resizeMaxHz = s.vd ? kResizeMaxHz : 0,
      .scale = scaleOf(mode),
      .vendor = plat::desk::vendorNumber(s.displayId),
      .model = plat::desk::modelNumber(s.displayId),
      .serial = plat::desk::serialNumber(s.displayId),
      .virtualDisplayIsMain = s.displayId == plat::desk::mainDisplay(),
      .sharpen = plan ? plan->description() : "off",
      .stillBuf = s.args.text("stillBuf").has_value(),
      .chroma444 = s.chroma444,
      .splitByContent = s.args.boolean("splitByContent", SessionDefaults::splitByContent),
      .dataRateLimits = s.encoders->dataRateLimits(),
  };
}

// One pass; a failure that may be retried is handed back with its text.
Pass onePass(SessionState& s, std::string& startError) {
  std::optional<plat::desk::Mode> mode;
  if (!s.vd || s.vd->wantedModeApplied()) mode = plat::desk::currentMode(s.displayId);
  if (!mode) {
    endWith(s, SessionText::kNoMode, true, SessionText::kFailureDisplayMode);
    return Pass::ended;
  }
  s.mode = mode;
  s.stage("mode applied " + std::to_string(mode->pixelWidth) + "x" + std::to_string(mode->pixelHeight) + " @" +
          numberText(mode->refreshHz));
  s.options.width = mode->pixelWidth;
  s.options.height = mode->pixelHeight;
  s.result["mode"] = plat::Dict{{"pixels", plat::Array{mode->pixelWidth, mode->pixelHeight}},
                                {"points", plat::Array{mode->pointWidth, mode->pointHeight}},
                                {"hz", mode->refreshHz}};

  auto encoders = StripeEncoders::create(
      s.args.text("codec", SessionDefaults::codec), mode->pixelWidth, stripesFor(s, mode->pixelHeight),
      s.totalBitrate, s.args.floating("expectedFps", SessionDefaults::expectedFps),
      s.args.integer("maxKeyInterval", SessionDefaults::maxKeyInterval),
      s.args.boolean("dataRateLimits", SessionDefaults::dataRateLimits), s.chroma444);
  if (!encoders) return Pass::encodersFailed;
  s.encoders = std::move(encoders);
  s.result["encoders"] = s.encoders->report();

  s.pipeline = StreamPipeline::create(s.encoders, s.link, mode->pixelWidth, scaleOf(*mode), nullptr, kLogRows);
  configurePipeline(s, *mode);

  // Before the capture starts: the sender learns the new layout before the
  // first stripe of this pass, which goes out through the same write queue.
  s.stripeCount = static_cast<int64_t>(s.encoders->stripes().size());
  s.link->send(LinkMsg::config, configMessage(s, *mode).body());

  double timeout = s.firstStart ? std::max(s.seconds - s.elapsed(), 0.0) : CaptureStartSettings::seconds();
  try {
    s.pipeline->start(s.displayId, s.options, timeout, s.cancelled, s.stage);
  } catch (...) {
    startError = describe(std::current_exception());
    return Pass::startFailed;
  }
  return Pass::started;
}

// The conditions of a retry, in order; the last one puts the display back
// to the configuration it had before the resize request.
bool mayRetry(SessionState& s) {
  if (!s.vd || !s.storedConfig) return false;
  if (s.host.parentHasExited && s.host.parentHasExited()) return false;
  if (s.stop->isSet()) return false;
  std::error_code ec;
  if (std::filesystem::exists(s.cancelFile, ec)) return false;
  return s.vd->resize(*s.storedConfig);
}

// The display resettled after mayRetry's resize; the capture paced at twice
// the restored rate.
void resettle(SessionState& s) {
  s.vd->settle(CaptureStartSettings::settleSeconds, s.cancelled);
  s.options.minFrameInterval = 1.0 / (2 * s.storedConfig->wantHz);
}

}  // namespace

bool runConfigurationPass(SessionState& s) {
  for (;;) {
    std::string error;
    Pass pass = onePass(s, error);
    if (pass == Pass::started) return true;
    if (pass == Pass::ended) return false;

    const bool encodersFailed = pass == Pass::encodersFailed;
    auto fail = [&] {
      if (encodersFailed)
        endWith(s, SessionText::kEncoders, true);
      else
        endWith(s, SessionText::kCaptureStart + error, true, SessionText::kFailureCaptureStart);
      return false;
    };
    if (!mayRetry(s)) return fail();
    resettle(s);
    if (!s.vd->wantedModeApplied()) return fail();
    if (!encodersFailed) {
      // The failed pass's pipeline and encoders go; the next pass makes new ones.
      s.encoders->finish();
      s.pipeline.reset();
      s.encoders.reset();
      s.mode.reset();
    }
    if (s.cancelled()) {
      endWith(s, SessionText::kCancelled, true);
      return false;
    }
    s.storedConfig.reset();
  }
}

}  // namespace pelio
