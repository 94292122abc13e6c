/*
 * Runs one stream from a moving display through stripe encoders and a pipeline to a sender program
 * in its own process, and takes it down again. begin() builds the chain and sends the
 * configuration, start() turns capture on, and end() drains the chain from the display towards the
 * socket before asking for the sender's summary. The knobs are process-wide, so SetUp() and
 * TearDown() both clear them. TearDown() also calls end() for a test that left early.
 */
#include "tests/stream/e2e/e2e_support.h"

#include <algorithm>
#include <chrono>

#include "agent/json_output.h"
#include "platform/capture/recorder.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"
#include "stream/link_msg.h"
#include "tests/support/test_env.h"

namespace pelio::test {

bool slowBuild() {
#ifdef PELIO_E2E_TSAN
  return true;
#else
  return false;
#endif
}

double cueStart() { return slowBuild() ? 2.0 : 1.0; }

std::string cue(const std::string& what, double after) {
  return what + "@" + std::to_string(cueStart() + after);
}

// ---- MovingDisplay ----

void paintTexture(plat::desk::WindowNumber window) {
  auto s = plat::desk::surface(window);
  if (!s) return;
  for (uint32_t y = 0; y < s->height; ++y) {
    // Rows are found by bytesPerRow rather than width * 4, since a surface may pad its rows.
    auto* row = reinterpret_cast<uint32_t*>(s->pixels + size_t(y) * s->bytesPerRow);
    for (uint32_t x = 0; x < s->width; ++x) {
      // 4-pixel checks over slow colour ramps, with a diagonal line every
      // 16 pixels: edges in every macroblock, in luma and in chroma.
      const uint32_t check = ((x >> 2) ^ (y >> 2)) & 1 ? 0x60 : 0;
      // At x = 320 of 640 the ramp gives 127, or 223 on a bright check; at x = 639, 254 + 96 = 350
      // wraps to 94. The mask keeps the carry out of the neighbouring channel.
      const uint32_t b = (x * 255 / std::max(1u, s->width) + check) & 0xFF;
      const uint32_t g = (y * 255 / std::max(1u, s->height) + check) & 0xFF;
      const uint32_t r = ((x + y) % 16 == 0) ? 0xFF : (0x80 + check) & 0xFF;
      row[x] = 0xFF000000u | (r << 16) | (g << 8) | b;
    }
  }
  const plat::desk::RectPx whole[] = {{0, 0, int32_t(s->width), int32_t(s->height)}};
  plat::desk::commit(window, whole);
}

// ---- StreamE2ETest ----

void StreamE2ETest::SetUp() {
  usePrivatePaths();
  // openDesktop() gives a value only when it fails, so an empty result is the good case.
  ASSERT_FALSE(plat::desk::openDesktop().has_value());
  plat::knob::clearAll();
}

void StreamE2ETest::TearDown() {
  // A test that left at a failed ASSERT never reached its own end(), so the stream is stopped
  // here; ended_ keeps a finished one from being stopped twice.
  if (!ended_ && (p_ || link_)) end();
  // The pipeline was created from enc_ and link_, so it is let go before them. The checks for live
  // streams and buffer locks come after all four resets, when the fixture no longer holds what
  // captures or encodes.
  p_.reset();
  enc_.reset();
  link_.reset();
  display_.reset();
  EXPECT_TRUE(waitUntil([] { return plat::cap::recorder().liveStreams().empty(); }));
  EXPECT_EQ(audit_.delta(), 0) << "pixel-buffer locks left outstanding";
  plat::knob::clearAll();
}

void StreamE2ETest::begin(const Setup& setup) {
  setup_ = setup;
  display_ = std::make_unique<peers::MovingDisplay>(setup.width, setup.height,
                                                    peers::MovingDisplay::Names{"Stream e2e", "stream-e2e"}, paintTexture);
  ASSERT_TRUE(display_->ok()) << display_->error();
  sender_ = std::make_unique<SenderProcess>(setup.cues);
  ASSERT_TRUE(sender_->spawned()) << "the sender did not start";
  ASSERT_TRUE(sender_->waitListening()) << sender_->stdErr();
  link_ = StreamLink::connect(sender_->socketPath(), 2.0);
  ASSERT_TRUE(link_) << "no link to " << sender_->socketPath();
  connectedAt_ = std::chrono::steady_clock::now();
  link_->setOnClose([closes = closes_] { closes->fetch_add(1, std::memory_order_acq_rel); });

  std::vector<StripeSpec> stripes = setup.stripes;
  if (stripes.empty()) stripes = streamStripes(plat::Dict{}, setup.height);
  if (setup.fake) {
    plat::knob::set("media.enc.fake", "1");
  } else {
    plat::knob::clear("media.enc.fake");
  }
  // The viewer session's settings: no expected rate, keys only on request,
  // data-rate limits on.
  enc_ = StripeEncoders::create(setup.codec, setup.width, stripes, setup.bitrate, 0, 100000, true, false);
  ASSERT_TRUE(enc_) << "no encoders";
  p_ = StreamPipeline::create(enc_, link_, setup.width, 2.0, nullptr, 8192);
  p_->setReadCode(false);
  // The same 1/120 s that options() asks of capture; keep the two equal.
  p_->setFrameIntervalS(1.0 / 120);
  // Reading starts only once onClose is set and the pipeline exists, so an early request or close
  // from the sender does not come before them.
  link_->startReader();

  plat::Array rows;
  for (const auto& s : stripes) rows.emplace_back(plat::Dict{{"y", plat::Value(s.y)}, {"h", plat::Value(s.h)}});
  const plat::Dict config{{"codec", plat::Value(setup.codec)},
                          {"width", plat::Value(setup.width)},
                          {"height", plat::Value(setup.height)},
                          {"scale", plat::Value(2.0)},
                          {"stripes", plat::Value(std::move(rows))}};
  const std::string text = jsonString(plat::Value(config));
  link_->send(LinkMsg::config, plat::Bytes(text.begin(), text.end()));
}

CaptureOptions StreamE2ETest::options() const {
  CaptureOptions o;
  o.pixelFormat = "420v";
  o.width = setup_.width;
  o.height = setup_.height;
  o.minFrameInterval = 1.0 / 120;
  o.queueDepth = 3;
  return o;
}

// started_ is set only by a start that did not throw, so after a failed attempt the next one still
// counts as the first. Later starts skip the cue check, because a restart in mid-test may well
// come after the cues. With cues in a normal build, a first start done 1.2 s after the connection
// returns the message, since 1.2 >= 1.0.
std::string StreamE2ETest::start(double timeout) {
  try {
    p_->start(display_->id(), options(), timeout);
  } catch (const std::exception& e) {
    return e.what();
  }
  const bool first = !started_;
  started_ = true;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - connectedAt_).count();
  if (first && !setup_.cues.empty() && took >= cueStart()) {
    return "started " + std::to_string(took) + " s after the connection, after the sender's first cue";
  }
  return "";
}

bool StreamE2ETest::waitDelivered(int64_t n, double seconds) const {
  return waitUntil([&] { return link_->deliveredFrames() >= n; }, seconds);
}

// The order matters: each stage is stopped before the one it feeds, so frames under way can still
// reach the link before it finishes. Parts that begin() never made are skipped, which lets
// TearDown() call this after a partial setup.
plat::Value StreamE2ETest::end() {
  ended_ = true;
  if (display_) display_->stopMoving();
  if (p_) {
    EXPECT_TRUE(p_->abandonCapture());
    EXPECT_TRUE(waitIdle(*p_, 10));
  }
  if (enc_) enc_->finish();
  // Stripe completions still queued on q hold their frames.
  if (p_) onQ(*p_, [] {});
  if (link_) link_->finish();
  if (!sender_) return plat::Value();
  auto summary = sender_->summary(15);
  EXPECT_TRUE(summary) << "no summary from the sender; its errors: " << sender_->stdErr();
  return summary.value_or(plat::Value());
}

}  // namespace pelio::test
